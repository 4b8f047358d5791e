/*
 * Reads and writes eMMC sectors and sends control codes through a disk handle that the caller
 * opens with EmmcOpenDisk and passes to each call. Sector reads and writes end in Transfer, which
 * builds one request for the block driver. Sector numbers count from the start of whichever
 * partition is selected on the driver, so the selection must be made before the transfer.
 */
#include "src/common/emmc_disk.h"

#include "ce/windows.h"
#include "src/common/disk_codes.h"

namespace {

// The request has a single buffer entry. Its byte length is passed separately from the sector
// count, so the two may differ.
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
  return DeviceIoControl(disk, code, &request, sizeof(request), nullptr, 0, &returned, nullptr);
}

}  // namespace

HANDLE EmmcOpenDisk() {
  return CreateFileW(u"DSK1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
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
  // Each step runs only if the one before succeeded, so a failed body write leaves the first
  // sector zeroed. With 3 sectors and 1300 bytes, the body write moves 788 bytes into 2 sectors
  // and the last write puts the first 512 bytes in place.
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

BOOL EmmcBootPartitionSectors(HANDLE disk, DWORD* sectors) {
  DWORD size = 0;
  DWORD returned = 0;
  // A short answer is refused as well, and *sectors is left unchanged on either failure.
  if (!DeviceIoControl(disk, IOCTL_DISK_GET_BOOT_PARTITION_SECTORS, nullptr, 0, &size, sizeof(size), &returned,
                       nullptr) ||
      returned < sizeof(size)) {
    return FALSE;
  }
  *sectors = size;
  return TRUE;
}
