#include "sim/cpu.h"

namespace nimbrel::sim {

namespace {
// The Cpu this thread is running a kernel routine on, if any.
thread_local const Cpu* kernel_mode_cpu = nullptr;
}  // namespace

Cpu::Cpu(uint32_t midr, bool privileged) : midr_(midr), privileged_(privileged) {}

bool Cpu::InKernelMode() const { return privileged_ || kernel_mode_cpu == this; }

DWORD Cpu::Cpsr() const { return InKernelMode() ? kModeSupervisor : kModeUser; }

Cpu::KernelModeScope::KernelModeScope(const Cpu& cpu) : previous_(kernel_mode_cpu) { kernel_mode_cpu = &cpu; }

Cpu::KernelModeScope::~KernelModeScope() { kernel_mode_cpu = previous_; }

}  // namespace nimbrel::sim
