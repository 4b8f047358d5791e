// KernelIoControl and the two CPU primitives, over the session's BSP and CPU.
#include <cstdio>
#include <cstdlib>

#include "ce/base_api.h"
#include "ce/kernel_api.h"
#include "host/services.h"
#include "sim/bsp.h"
#include "sim/cpu.h"

using nimbrel::host::CurrentServices;

BOOL KernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
  if (returned != nullptr) *returned = 0;
  nimbrel::sim::Bsp* bsp = CurrentServices().bsp;
  if (bsp == nullptr) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  DWORD delivered = 0;
  DWORD error = ERROR_SUCCESS;
  if (!bsp->IoControl(code, in, inSize, out, outSize, &delivered, &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (returned != nullptr) *returned = delivered;
  return TRUE;
}

// Without a CPU the caller is taken for a user-mode process.
DWORD GetCurrentProgramStatus() {
  const nimbrel::sim::Cpu* cpu = CurrentServices().cpu;
  if (cpu == nullptr) {
    SetLastError(ERROR_NOT_READY);
    return nimbrel::sim::Cpu::kModeUser;
  }
  return cpu->Cpsr();
}

// Only the main ID register (c0, c0, opc1 0, opc2 0) is modelled; every other
// CP15 register reads as 0 in kernel mode.
DWORD ReadCoprocessor15(UINT opc1, UINT crn, UINT crm, UINT opc2) {
  const nimbrel::sim::Cpu* cpu = CurrentServices().cpu;
  if (cpu == nullptr) {
    SetLastError(ERROR_NOT_READY);
    return 0;
  }
  if (!cpu->InKernelMode()) {
    std::fprintf(stderr, "undefined instruction fault: MRC p15, %u, c%u, c%u, %u executed in user mode\n", opc1, crn,
                 crm, opc2);
    std::abort();
  }
  return (opc1 == 0 && crn == 0 && crm == 0 && opc2 == 0) ? cpu->Midr() : 0;
}
