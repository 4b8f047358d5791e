// Kernel-facing services: KernelIoControl to the BSP, debug output, and the
// two CPU primitives the system reads (CPSR mode, CP15 main ID register).
#pragma once

#include "ce/types.h"

// Device type 0x0101 (HAL), buffered.
constexpr DWORD IOCTL_HAL_REBOOT = 0x0101003C;

// Sends a control code to the BSP. Non-zero on success; *returned (when not
// null) receives the number of output bytes delivered. IOCTL_HAL_REBOOT does
// not return when the BSP accepts it.
BOOL KernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned);

// Debug output with the target's wide-printf conventions: %s wide string,
// %S narrow string, %c wide character, %d %u %x %X %p with flags '-', '0'
// and widths. Written exactly as formatted, no newline added.
void NKDbgPrintfW(LPCWSTR format, ...);

// The CPSR of the calling code. The mode field is bits 0-4 (0x10 User).
DWORD GetCurrentProgramStatus();
// MRC p15, opc1, Rt, crn, crm, opc2. Only privileged code may execute it; a
// user-mode caller takes an undefined-instruction fault, which ends the process.
DWORD ReadCoprocessor15(UINT opc1, UINT crn, UINT crm, UINT opc2);
