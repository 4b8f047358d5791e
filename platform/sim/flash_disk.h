// "DSK0:" on an i.MX7 NAND module: the OS flash disk driver, as far as this
// tool meets it. It drives the same NAND controller as the tool's own
// driver, so the tool holds it off with the exclusive-access bracket
// (begin 0x80002004, end 0x80002008): one holder at a time, a second begin
// refused with ERROR_BUSY, an end by anyone but the holder refused with
// ERROR_INVALID_PARAMETER. The holder is the calling thread.
//
// At load the driver reads the layout record the BSP keeps (its flash size
// decides how much of the chip the disk covers: the allocation area, blocks
// 33 to N, storage_manager.h); the device manager's Deactivate()/Activate()
// unload and load it again, so it reads the record anew. While unloaded it
// answers nothing (ERROR_NOT_READY).
//
// The disk: IOCTL_DISK_GETINFO gives its size in 512-byte sectors, the
// size the storage manager gives the "DSK0:" store. Its volume's files are
// kept in a host folder (storage_manager.h), so sector reads and writes are
// not served (ERROR_NOT_SUPPORTED), and the file system's writes into the
// volume are refused (ERROR_BUSY) while the exclusive-access bracket is
// held: the driver leaves the chip to its holder.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/device.h"
#include "sim/medium.h"
#include "sim/module_config.h"

namespace nimbrel::sim {

class FlashDisk : public Device {
 public:
  // Loads the driver: reads the record from the data area, which must
  // outlive the device, for the chip that `config` describes.
  FlashDisk(Medium& data_area, const ModuleConfig& config);

  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                 DWORD* error) override;
  void Deactivate() override;
  void Activate() override;
  DWORD CountVolumeWrite(uint64_t sectors, uint64_t* allowed) override;

  // What tests and the lab observe.
  std::optional<std::thread::id> holder() const;
  bool loaded() const;
  // Times the driver loaded (1 after the module opens) and the flash size
  // the last load read (0 when the record could not be read).
  int loads() const;
  uint32_t flash_size_mb() const;
  uint64_t disk_sectors() const;

 private:
  void Load();

  Medium& data_area_;
  const ModuleConfig config_;
  mutable std::mutex mutex_;
  std::optional<std::thread::id> holder_;
  bool loaded_ = false;
  int loads_ = 0;
  uint32_t flash_size_mb_ = 0;
  uint64_t disk_sectors_ = 0;
};

}  // namespace nimbrel::sim
