// The Vybrid NAND regions for nimbrel-sim inspect: the layout record and its
// lists (whether every page of each listed block decodes), the bootloader
// blocks, the config block and the registry blocks, read through the
// module's flash driver model (nand_pages.h).
#pragma once

#include <string>
#include <vector>

#include "sim/module.h"
#include "tools/inspect_report.h"
#include "tools/nand_pages.h"

namespace nimbrel::tools {

bool DescribeVybridLayout(sim::Module& module, ReadFaults faults, std::vector<Line>* lines, std::string* error);

}  // namespace nimbrel::tools
