#include "src/update_imx6/imx6_disk.h"

#include "ce/windows.h"
#include "src/common/disk_codes.h"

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
