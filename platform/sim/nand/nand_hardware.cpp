/*
 * Sends each access to a NAND register to the model behind its 4 KiB window, under one lock. Build
 * checks the page geometry, constructs the models and registers the windows with PhysicalMemory;
 * from then on a guest access arrives through those handlers and is split into window base and
 * offset. The models share one set of fault knobs, and each controller is built on what it drives:
 * the APBH on the GPMI, the GPMI on the chip and the BCH.
 */
#include "sim/nand/nand_hardware.h"

#include "sim/module_config.h"
#include "sim/physical_memory.h"

namespace nimbrel::sim {

// Members are initialised in declaration order, so faults_ must stay declared ahead of the models
// that are given it, and the APBH last.
NandHardware::NandHardware(Medium& nand, PhysicalMemory& memory, NandFaults faults, GuestErrorLog& log,
                           DeviceWrites* writes)
    : memory_(memory),
      log_(log),
      faults_(std::move(faults)),
      chip_(nand, faults_, log, writes),
      bch_(memory, faults_, log),
      gpmi_(chip_, bch_, faults_, log),
      apbh_(memory, gpmi_, faults_, log) {
  nand.GatherWrites(NandChip::kBlockBytes);
}

std::unique_ptr<NandHardware> NandHardware::Build(Medium& nand, const ModuleConfig& config, PhysicalMemory& memory,
                                                  GuestErrorLog& log, DeviceWrites& writes,
                                                  std::string* error) {
  if (config.nand_pages_per_block != NandChip::kPagesPerBlock || config.nand_data_bytes != NandChip::kDataBytes ||
      config.nand_spare_bytes != NandChip::kSpareBytes) {
    *error = "the NAND model has blocks of 64 pages of 2048 + 112 bytes; the module has " +
             std::to_string(config.nand_pages_per_block) + " pages of " + std::to_string(config.nand_data_bytes) +
             " + " + std::to_string(config.nand_spare_bytes) + " bytes";
    return nullptr;
  }
  auto hardware = std::make_unique<NandHardware>(nand, memory, config.nand_faults, log, &writes);
  if (!hardware->RegisterWindows()) {
    *error = "the NAND controller's register windows at 0x33000000-0x33004fff cannot be registered";
    return nullptr;
  }
  return hardware;
}

void NandHardware::Reset() {
  // One lock spans all four resets, so no register access meets a half-reset set of models.
  std::lock_guard lock(lock_);
  chip_.Reset();
  bch_.Reset();
  gpmi_.Reset();
  apbh_.Reset();
}

uint32_t NandHardware::ReadRegister(uint32_t phys) {
  std::lock_guard lock(lock_);
  // The window size is a power of two, so masks split the address: 0x33002010 gives base
  // 0x33002000 and offset 0x010.
  const uint32_t offset = phys & (kWindowBytes - 1);
  switch (phys & ~(kWindowBytes - 1)) {
    case kApbhBase:
      return apbh_.Read(offset);
    case kGpmiBase:
      return gpmi_.Read(offset);
    case kBchBase:
      return bch_.Read(offset);
    default:
      log_.Reportf("nand", "register read at 0x%08x, outside the NAND hardware", phys);
      return 0;
  }
}

void NandHardware::WriteRegister(uint32_t phys, uint32_t value) {
  std::lock_guard lock(lock_);
  const uint32_t offset = phys & (kWindowBytes - 1);
  switch (phys & ~(kWindowBytes - 1)) {
    case kApbhBase:
      apbh_.Write(offset, value);
      return;
    case kGpmiBase:
      gpmi_.Write(offset, value);
      return;
    case kBchBase:
      bch_.Write(offset, value);
      return;
    default:
      log_.Reportf("nand", "register write of 0x%08x at 0x%08x, outside the NAND hardware", value, phys);
  }
}

bool NandHardware::RegisterWindows() {
  for (uint32_t base : {kApbhBase, kGpmiBase, kBchBase}) {
    // The handlers keep a bare pointer to this object and windows are never removed, so no access
    // may follow its destruction.
    const bool registered = memory_.RegisterWindow(
        base, kWindowBytes, [this, base](uint32_t offset) { return ReadRegister(base + offset); },
        [this, base](uint32_t offset, uint32_t value) { WriteRegister(base + offset, value); });
    if (!registered) return false;
  }
  return true;
}

}  // namespace nimbrel::sim
