// The register windows of the i.MX7 NAND controller blocks the driver
// programs (APBH DMA, GPMI, BCH) and their fields.
#pragma once

#include "ce/types.h"
#include "src/imx7/apbh_registers.h"
#include "src/imx7/bch_registers.h"
#include "src/imx7/gpmi_registers.h"

constexpr DWORD kApbhPhysicalBase = 0x33000000;
constexpr DWORD kGpmiPhysicalBase = 0x33002000;
constexpr DWORD kBchPhysicalBase = 0x33004000;
constexpr DWORD kRegisterWindowBytes = 0x1000;

constexpr DWORD kSetAlias = 0x4;
constexpr DWORD kClrAlias = 0x8;

// A register of a mapped block.
inline volatile DWORD* Register(volatile DWORD* base, DWORD offset) { return base + offset / sizeof(DWORD); }
