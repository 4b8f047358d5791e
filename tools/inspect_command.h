// nimbrel-sim inspect DIR: what each region of an eMMC module holds.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::tools {

extern const char kInspectHelp[];

// Prints one line per region of the module in args[0]. Exit codes as every
// nimbrel-sim command: 0 success, 1 failure, 2 bad usage.
int RunInspect(const std::vector<std::string>& args);

}  // namespace nimbrel::tools
