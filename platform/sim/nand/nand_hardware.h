// The i.MX7 NAND hardware of a module: the chip on CE0, the GPMI controller,
// the BCH engine and the APBH DMA, wired together over the module's `nand`
// medium and its physical memory, with one set of fault knobs.
//
//   APBH DMA  0x33000000 (4 KiB)  walks chains, PIO words -> GPMI
//   GPMI      0x33002000 (4 KiB)  bus cycles -> chip; ECC data -> BCH
//   BCH       0x33004000 (4 KiB)  page encode / decode, memory by address
//
// Register accesses from any thread are serialised here: the models are
// single-threaded state machines. The lock is a spin lock that yields: a
// driver reaches the registers from one thread nearly always, and a page
// takes dozens of accesses, so the uncontended cost is what counts.
//
// The medium gathers writes a NAND block at a time (Medium::GatherWrites):
// a program changes the block in memory, and the image file sees it when
// another block is written or erased, on a flush (a module's save, also the
// one at a power cut) and when the medium closes.
#pragma once

#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>

#include "sim/guest_error_log.h"
#include "sim/nand/apbh.h"
#include "sim/nand/bch_engine.h"
#include "sim/nand/gpmi.h"
#include "sim/nand/nand_chip.h"
#include "sim/nand/nand_faults.h"

namespace nimbrel::sim {

// A BasicLockable for std::lock_guard: an atomic flag, yielding while
// another thread holds it.
class RegisterLock {
 public:
  void lock() {
    while (held_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { held_.clear(std::memory_order_release); }

 private:
  std::atomic_flag held_;
};

class Medium;
class PhysicalMemory;
struct ModuleConfig;

class NandHardware {
 public:
  static constexpr uint32_t kApbhBase = 0x33000000;
  static constexpr uint32_t kGpmiBase = 0x33002000;
  static constexpr uint32_t kBchBase = 0x33004000;
  static constexpr uint32_t kWindowBytes = 0x1000;

  // `nand` must be NandChip::kMediumBytes long. The medium, the memory, the
  // log and `writes` when given (the chip's device writes, nand_chip.h) must
  // outlive the hardware.
  NandHardware(Medium& nand, PhysicalMemory& memory, NandFaults faults, GuestErrorLog& log,
               DeviceWrites* writes = nullptr);
  // The NAND hardware of a module: over its `nand` medium, with the
  // config's fault knobs and the module's device writes, its windows
  // registered with `memory`. Null, with
  // *error saying why, when the config's page geometry is not the part's
  // (64 pages of 2048 + 112 bytes) or a window cannot be registered.
  static std::unique_ptr<NandHardware> Build(Medium& nand, const ModuleConfig& config, PhysicalMemory& memory,
                                             GuestErrorLog& log, DeviceWrites& writes, std::string* error);

  NandHardware(const NandHardware&) = delete;
  NandHardware& operator=(const NandHardware&) = delete;

  // Registers the three windows with the memory (once). False when the
  // memory refuses one (a window already there); the hardware is then not
  // reachable by address.
  bool RegisterWindows();

  // Power-on reset of every model.
  void Reset();

  // Register access by physical address, as a program reaches it through a
  // mapping; an address in no window is a guest error (read 0).
  uint32_t ReadRegister(uint32_t phys);
  void WriteRegister(uint32_t phys, uint32_t value);

  // Runs `work` on the chip with the register lock held: the simulated
  // kernel's own NAND work never lands inside a register access.
  template <typename Work>
  auto WithChip(Work&& work) {
    std::lock_guard lock(lock_);
    return work(chip_);
  }

  // The fault knobs; the models read them on every operation.
  NandFaults& faults() { return faults_; }
  NandChip& chip() { return chip_; }
  Gpmi& gpmi() { return gpmi_; }
  BchEngine& bch() { return bch_; }
  Apbh& apbh() { return apbh_; }

 private:
  PhysicalMemory& memory_;
  GuestErrorLog& log_;
  NandFaults faults_;
  RegisterLock lock_;
  NandChip chip_;
  BchEngine bch_;
  Gpmi gpmi_;
  Apbh apbh_;
};

}  // namespace nimbrel::sim
