#include "src/common/emmc_disk.h"

#include "ce/windows.h"
#include "src/common/disk_codes.h"
#include "src/common/failure_reason.h"

namespace {

BOOL Transfer(HANDLE disk, DWORD code, DWORD first, DWORD sectors, void* buffer, DWORD bufferBytes) {
  SG_REQ request = {};
  request.sr_start = first;
  request.sr_num_sec = sectors;
  request.sr_num_sg = 1;
  request.sr_status = 0;
  request.sr_callback = nullptr;
  request.sr_sglist[0].sb_buf = static_cast<LPBYTE>(buffer);
  request.sr_sglist[0].sb_len = bufferBytes;
  DWORD returned = 0;
  if (DeviceIoControl(disk, code, &request, sizeof(request), nullptr, 0, &returned, nullptr)) return TRUE;
  return SetFailureReason(GetLastError(), u"the eMMC refused to %s %u sectors at sector %u (error %u)",
                          code == IOCTL_DISK_READ ? u"read" : u"write", sectors, first, GetLastError());
}

}  // namespace

HANDLE EmmcOpenDisk() {
  HANDLE disk = CreateFileW(u"DSK1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    SetFailureReason(GetLastError(), u"the eMMC DSK1: cannot be opened (error %u)", GetLastError());
  }
  return disk;
}

BOOL EmmcReadSectors(HANDLE disk, DWORD first, DWORD sectors, void* buffer, DWORD bufferBytes) {
  return Transfer(disk, IOCTL_DISK_READ, first, sectors, buffer, bufferBytes);
}

BOOL EmmcWriteSectors(HANDLE disk, DWORD first, DWORD sectors, const void* buffer, DWORD bufferBytes) {
  // The driver only reads a write request's buffer.
  return Transfer(disk, IOCTL_DISK_WRITE, first, sectors, const_cast<void*>(buffer), bufferBytes);
}

BOOL EmmcWriteSectorsHeaderLast(HANDLE disk, DWORD first, DWORD sectors, const BYTE* buffer, DWORD bufferBytes) {
  if (sectors <= 1) return EmmcWriteSectors(disk, first, sectors, buffer, bufferBytes);
  const BYTE zeros[kDiskSectorSize] = {};
  const DWORD headerBytes = bufferBytes < kDiskSectorSize ? bufferBytes : kDiskSectorSize;
  return EmmcWriteSectors(disk, first, 1, zeros, sizeof(zeros)) &&
         EmmcWriteSectors(disk, first + 1, sectors - 1, buffer + headerBytes, bufferBytes - headerBytes) &&
         EmmcWriteSectors(disk, first, 1, buffer, headerBytes);
}

BOOL EmmcLeavePartition(HANDLE disk) {
  const BOOL userArea = EmmcDiskCode(disk, IOCTL_DISK_SELECT_USER_AREA);
  const BOOL ended = EmmcDiskCode(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS);
  return userArea && ended;
}

BOOL EmmcDiskCode(HANDLE disk, DWORD code) {
  DWORD returned = 0;
  return DeviceIoControl(disk, code, nullptr, 0, nullptr, 0, &returned, nullptr);
}

BOOL EmmcRequireDiskCode(HANDLE disk, DWORD code) {
  return EmmcDiskCode(disk, code) ||
         SetFailureReason(GetLastError(), u"the eMMC refused control code 0x%08X (error %u)", code, GetLastError());
}

BOOL EmmcBootPartitionSectors(HANDLE disk, DWORD* sectors) {
  DWORD size = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(disk, IOCTL_DISK_GET_BOOT_PARTITION_SECTORS, nullptr, 0, &size, sizeof(size), &returned,
                       nullptr) ||
      returned < sizeof(size)) {
    return FALSE;
  }
  *sectors = size;
  return TRUE;
}
