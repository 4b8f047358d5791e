// nimbrel-sim nand-page DIR PAGE: one raw NAND page decoded as the BCH
// engine would decode it.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::tools {

extern const char kNandPageHelp[];

// Prints the verdict of each ECC chunk of page args[1] of the module in
// args[0], the swapped marker byte and the sector info. Exit codes as every
// nimbrel-sim command: 0, 1 failure, 2 usage.
int RunNandPage(const std::vector<std::string>& args);

}  // namespace nimbrel::tools
