// A device a program opens by name with CreateFileW ("DSK1:") and drives
// with DeviceIoControl.
#pragma once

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
};

}  // namespace nimbrel::sim
