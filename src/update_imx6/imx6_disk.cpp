/*
 * Turns sector transfers and private driver codes into synchronous DeviceIoControl calls on a disk
 * handle that the caller opens and closes. Reads and writes share Transfer, and the header-last
 * write is built from three of them. Partition selection is driver state that outlives a call, so
 * Imx6MakeSureOfUserArea has to succeed before user-area sectors are addressed.
 */
#include "src/update_imx6/imx6_disk.h"

#include "ce/windows.h"
#include "src/common/disk_codes.h"
#include "src/update_imx6/imx6_context.h"

namespace {

// The request has one scatter/gather entry, so the buffer is one contiguous block. Its byte length
// travels apart from the sector count, which lets a short buffer stand for whole sectors.
BOOL Transfer(HANDLE disk, DWORD code, DWORD first, DWORD sectors, void* buffer, DWORD bufferBytes) {
  SG_REQ request = {};
  request.sr_start = first;
  request.sr_num_sec = sectors;
  request.sr_num_sg = 1;
  request.sr_status = 0;
  request.sr_callback = nullptr;
  request.sr_sglist[0].sb_buf = static_cast<LPBYTE>(buffer);
  request.sr_sglist[0].sb_len = bufferBytes;
  // DeviceIoControl needs this pointer because no OVERLAPPED is passed, even though the count is
  // not used.
  DWORD returned = 0;
  return DeviceIoControl(disk, code, &request, sizeof(request), nullptr, 0, &returned, nullptr);
}

}  // namespace

HANDLE Imx6OpenDisk() {
  return CreateFileW(u"DSK1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

BOOL Imx6ReadSectors(HANDLE disk, DWORD first, DWORD sectors, void* buffer, DWORD bufferBytes) {
  return Transfer(disk, IOCTL_DISK_READ, first, sectors, buffer, bufferBytes);
}

BOOL Imx6WriteSectors(HANDLE disk, DWORD first, DWORD sectors, const void* buffer, DWORD bufferBytes) {
  // The driver only reads a write request's buffer.
  return Transfer(disk, IOCTL_DISK_WRITE, first, sectors, const_cast<void*>(buffer), bufferBytes);
}

BOOL Imx6WriteSectorsHeaderLast(HANDLE disk, DWORD first, DWORD sectors, const BYTE* buffer, DWORD bufferBytes) {
  if (sectors <= 1) return Imx6WriteSectors(disk, first, sectors, buffer, bufferBytes);
  const BYTE zeros[kDiskSectorSize] = {};
  // With 700 bytes over 2 sectors this is 512, and the middle write gets the other 188 bytes. With
  // under 512 bytes the middle write gets length 0.
  const DWORD headerBytes = bufferBytes < kDiskSectorSize ? bufferBytes : kDiskSectorSize;
  return Imx6WriteSectors(disk, first, 1, zeros, sizeof(zeros)) &&
         Imx6WriteSectors(disk, first + 1, sectors - 1, buffer + headerBytes, bufferBytes - headerBytes) &&
         Imx6WriteSectors(disk, first, 1, buffer, headerBytes);
}

BOOL Imx6LeavePartition(HANDLE disk) {
  // Both results are stored first, as joining the calls with && would skip the second code when
  // the first fails.
  const BOOL userArea = Imx6DiskCode(disk, IOCTL_DISK_SELECT_USER_AREA);
  const BOOL ended = Imx6DiskCode(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS);
  return userArea && ended;
}

BOOL Imx6DiskCode(HANDLE disk, DWORD code) {
  DWORD returned = 0;
  return DeviceIoControl(disk, code, nullptr, 0, nullptr, 0, &returned, nullptr);
}

BOOL WriteFileExactly(HANDLE file, const void* buffer, DWORD bytes) {
  DWORD written = 0;
  return WriteFile(file, buffer, bytes, &written, nullptr) && written == bytes;
}

BOOL Imx6BootPartitionSectors(HANDLE disk, DWORD* sectors) {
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

BOOL Imx6MakeSureOfUserArea(Imx6Context* context, HANDLE disk) {
  if (!context->partitionInDoubt) return TRUE;
  // An access left open by the failed handler refuses this begin; either
  // way the driver is then taken back to the user area and out of it.
  Imx6DiskCode(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS);
  // On failure the flag stays set, so this call returns FALSE and the next one tries again.
  if (Imx6LeavePartition(disk)) context->partitionInDoubt = FALSE;
  return !context->partitionInDoubt;
}
