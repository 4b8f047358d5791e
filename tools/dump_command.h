// nimbrel-sim dump DIR SECTION FILE: a section read back into a file the
// tool takes for that section, as the module's loader or kernel reads it.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::tools {

extern const char kDumpHelp[];

// Exit codes: 0 written, 1 the section cannot be read back, 2 bad usage or
// an unreadable module.
int RunDump(const std::vector<std::string>& args);

}  // namespace nimbrel::tools
