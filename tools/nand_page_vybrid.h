// nimbrel-sim nand-page on a Vybrid module: one page decoded as its flash
// driver decodes it (flash_driver.h), from the bytes as stored.
#pragma once

#include <cstdint>
#include <string>

#include "sim/vybrid/flash_driver.h"

namespace nimbrel::tools {

// Prints the page's verdicts; an empty text on success, else the problem.
std::string PrintVybridPage(sim::Medium& nand, const sim::FlashGeometry& geometry, uint64_t page);

}  // namespace nimbrel::tools
