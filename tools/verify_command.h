// nimbrel-sim verify DIR SECTION FILE: does the module hold this file's
// content in that section.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::tools {

extern const char kVerifyHelp[];

// Exit codes: 0 the section holds the file's content, 1 it does not, 2 bad
// usage or an unreadable module.
int RunVerify(const std::vector<std::string>& args);

}  // namespace nimbrel::tools
