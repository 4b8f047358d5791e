// The processor of the simulated module, as far as the system can see it: the
// mode it runs in (CPSR) and the main ID register (CP15 c0, c0, 0, 0).
#pragma once

#include <cstdint>

#include "ce/types.h"

namespace nimbrel::sim {

class Cpu {
 public:
  static constexpr DWORD kModeUser = 0x10;
  static constexpr DWORD kModeSupervisor = 0x13;

  // `privileged`: the process itself runs in a privileged mode, as when the
  // tool is built into the kernel image.
  Cpu(uint32_t midr, bool privileged);

  // True when configured privileged, or while the calling thread is inside a
  // KernelModeScope of this Cpu.
  bool InKernelMode() const;
  // The mode field only: kModeSupervisor in kernel mode, kModeUser otherwise.
  DWORD Cpsr() const;
  DWORD Midr() const { return midr_; }

  // Puts the calling thread in kernel mode on `cpu` for the scope's
  // lifetime; scopes nest. The kernel takes one around a process routine it
  // runs on a caller's behalf. Other threads stay in their own mode.
  class KernelModeScope {
   public:
    explicit KernelModeScope(const Cpu& cpu);
    ~KernelModeScope();
    KernelModeScope(const KernelModeScope&) = delete;
    KernelModeScope& operator=(const KernelModeScope&) = delete;

   private:
    const Cpu* previous_;
  };

 private:
  uint32_t midr_;
  bool privileged_;
};

}  // namespace nimbrel::sim
