// Register accessors. The system never dereferences a register address
// itself: the host routes an access that falls in a mapped device window to
// the device model, and anything else to plain memory.
#pragma once

#include "ce/types.h"

DWORD INREG32(volatile const DWORD* address);
void OUTREG32(volatile DWORD* address, DWORD value);
// Read-modify-write helpers, as the BSP headers define them.
inline void SETREG32(volatile DWORD* address, DWORD bits) { OUTREG32(address, INREG32(address) | bits); }
inline void CLRREG32(volatile DWORD* address, DWORD bits) { OUTREG32(address, INREG32(address) & ~bits); }
