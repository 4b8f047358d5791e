// What the factory leaves on a fresh module, by the board's layout, and the
// simulated kernel's reading of it.
//
// i.MX7 on NAND: the layout record in the BSP data area (flash size of the
// chip, empty block lists), the config block in block 28 (ECC pages, as
// the driver reads them). i.MX7 on eMMC: the config block in the boot
// partition where the back end keeps it, naming the user area's size. Either config block is the
// 8208-byte record: the marker "KAVOLINCONFIGBLK", then 8192 bytes that
// begin with the flash-size field -- the tag "FSMB" and a 32-bit
// little-endian size in MiB the kernel reports (a config block without the
// tag, or with size 0, leaves the record's size as it is). The rest is 0xFF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/board.h"
#include "sim/medium.h"
#include "sim/module_config.h"

namespace nimbrel::sim {

class KernelNand;

// The flash-size field of the config-block record: its tag, then the size.
constexpr uint32_t kConfigBlockFlashSizeTagOffset = 16;
constexpr char kConfigBlockFlashSizeTag[] = "FSMB";
constexpr uint32_t kConfigBlockFlashSizeOffset = 20;
// The block the factory writes the NAND config block into.
constexpr uint32_t kFactoryConfigBlock = 28;

// The chip's size in MiB (its blocks of data bytes).
uint32_t ChipFlashSizeMb(const ModuleConfig& config);

// Writes the factory content of the board into the media (by MediumKind;
// null where the board has none). False with *error naming what failed.
bool WriteFactoryContent(const ModuleConfig& config, Medium* const (&media)[kMediumKindCount], std::string* error);

// The flash size the config block on the NAND asks for: the word of the
// first block of 28-32 whose first page starts with the marker; nullopt
// when there is none or it has no size field.
std::optional<uint32_t> NandConfigBlockFlashSizeMb(KernelNand& nand);

}  // namespace nimbrel::sim
