// "DSK0:" on an i.MX7 NAND module: the OS flash disk driver, as far as this
// tool meets it. It drives the same NAND controller as the tool's own
// driver, so the tool holds it off with the exclusive-access bracket
// (begin 0x80002004, end 0x80002008): one holder at a time, a second begin
// refused with ERROR_BUSY, an end by anyone but the holder refused with
// ERROR_INVALID_PARAMETER. The holder is the calling thread.
//
// At load the driver reads the layout record the BSP keeps (its flash size
// decides how much of the chip the disk covers); the device manager's
// Deactivate()/Activate() unload and load it again, so it reads the record
// anew. While unloaded it answers nothing (ERROR_NOT_READY).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/device.h"
#include "sim/medium.h"

namespace nimbrel::sim {

class FlashDisk : public Device {
 public:
  // Loads the driver: reads the record from the data area, which must
  // outlive the device.
  explicit FlashDisk(Medium& data_area);

  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                 DWORD* error) override;
  void Deactivate() override;
  void Activate() override;

  // What tests and the lab observe.
  std::optional<std::thread::id> holder() const;
  bool loaded() const;
  // Times the driver loaded (1 after the module opens) and the flash size
  // the last load read (0 when the record could not be read).
  int loads() const;
  uint32_t flash_size_mb() const;

 private:
  void Load();

  Medium& data_area_;
  mutable std::mutex mutex_;
  std::optional<std::thread::id> holder_;
  bool loaded_ = false;
  int loads_ = 0;
  uint32_t flash_size_mb_ = 0;
};

}  // namespace nimbrel::sim
