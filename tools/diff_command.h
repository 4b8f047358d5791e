// nimbrel-sim diff DIR1 DIR2: which regions and which files of two modules
// differ.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::tools {

extern const char kDiffHelp[];

// Exit codes: 0 equal, 1 they differ, 2 bad usage or an unreadable module.
int RunDiff(const std::vector<std::string>& args);

}  // namespace nimbrel::tools
