// What the factory leaves on a new Vybrid module: the layout record in the
// BSP data area (flashSizeMB a quarter of the part, so the blocks above N
// stay the flash driver's own; no lists), a bootloader from block 1 (with
// the image vector table that gives its length), the
// config block with its marker in block 5, and the registry its OS flushed
// once, as the kernel keeps it (kernel.h): in block N, the top of the raw
// region. Pages are programmed as the flash driver programs them
// (flash_driver.h).
#pragma once

#include <cstdint>
#include <string>

#include "sim/medium.h"
#include "sim/module_config.h"

namespace nimbrel::sim {

constexpr uint32_t kVybridFactoryBootloaderBytes = 96 * 1024;

// The raw region's size in MiB that a new module's record gives.
uint32_t VybridFactoryFlashSizeMB(const ModuleConfig& config);

// False with *error naming the medium when a write fails.
bool WriteVybridFactoryContents(Medium& nand, Medium& data_area, const ModuleConfig& config, std::string* error);

}  // namespace nimbrel::sim
