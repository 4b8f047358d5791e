// nimbrel-sim nand-page on a Vybrid module: one page decoded as its flash
// driver decodes it (flash_driver.h), from the bytes a read of it gave.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/vybrid/flash_driver.h"

namespace nimbrel::tools {

// Prints the verdicts of `raw`, page `page` of the driver's part as read.
void PrintVybridPage(const sim::VybridFlashDriver& driver, std::vector<uint8_t> raw, uint64_t page);

}  // namespace nimbrel::tools
