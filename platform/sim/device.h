// A device a program opens by name with CreateFileW ("DSK1:") and drives
// with DeviceIoControl.
#pragma once

#include <cstdint>
#include <cstring>

#include "ce/disk_io.h"
#include "ce/types.h"

namespace nimbrel::sim {

class Device {
 public:
  virtual ~Device() = default;
  // Handles one control code. On success returns TRUE and sets *returned
  // (never null) to the output bytes delivered; on failure returns FALSE and
  // sets *error to the CE error code. Called from one thread at a time.
  virtual BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                         DWORD* error) = 0;
  // The device manager unloads the driver and loads it again (a driver that
  // caches what it read at load reads it anew).
  virtual void Deactivate() {}
  virtual void Activate() {}
  // A device whose medium holds file-system volumes counts each write into
  // them as a write request of its own, `sectors` long, so its faults reach
  // the volumes too. Sets *allowed to how many of the sectors get written
  // and returns ERROR_SUCCESS, ERROR_WRITE_FAULT (a power cut: fewer, and
  // none from then on) or ERROR_BUSY (refused, none). Devices without faults
  // take them all. Called from one thread at a time, as IoControl is.
  virtual DWORD CountVolumeWrite(uint64_t sectors, uint64_t* allowed) {
    *allowed = sectors;
    return ERROR_SUCCESS;
  }
};

// The answer of a disk driver to IOCTL_DISK_GETINFO: a disk of `sectors`
// 512-byte sectors (no geometry, no flags); ERROR_INSUFFICIENT_BUFFER for
// an output smaller than DISK_INFO, ERROR_INVALID_PARAMETER for a disk
// larger than the 32-bit count holds.
inline DWORD AnswerDiskInfo(uint64_t sectors, void* out, DWORD outSize, DWORD* returned) {
  if (sectors > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  if (out == nullptr || outSize < sizeof(DISK_INFO)) return ERROR_INSUFFICIENT_BUFFER;
  const DISK_INFO info = {static_cast<DWORD>(sectors), kDiskSectorSize, 0, 0, 0, 0};
  std::memcpy(out, &info, sizeof info);
  *returned = sizeof info;
  return ERROR_SUCCESS;
}

}  // namespace nimbrel::sim
