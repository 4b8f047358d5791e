// nimbrel-sim inspect DIR [--json]: what a module is and what each region of
// its layout holds.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::tools {

extern const char kInspectHelp[];

// Prints the module in args[0] by its board and layout: one line per fact,
// or one JSON object with --json. A module without flash is refused after
// the board and media are shown. Exit codes as every
// nimbrel-sim command: 0 success, 1 failure, 2 bad usage.
int RunInspect(const std::vector<std::string>& args);

}  // namespace nimbrel::tools
