// A device a program opens by name with CreateFileW ("DSK1:") and drives
// with DeviceIoControl.
#pragma once

#include <cstdint>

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
  // A device whose medium holds file-system volumes counts what is written
  // into them (in sectors) as its own writes, so its power cut reaches them:
  // returns how many of `sectors` get written. Devices without a cut take
  // them all. Called from one thread at a time, as IoControl is.
  virtual uint64_t CountVolumeWrite(uint64_t sectors) { return sectors; }
};

}  // namespace nimbrel::sim
