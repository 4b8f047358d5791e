// nimbrel-sim boot DIR: will this module boot after a reset, and into what.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::tools {

extern const char kBootHelp[];

// Exit codes: 0 it boots, 1 it does not, 2 bad usage or an unreadable module.
int RunBoot(const std::vector<std::string>& args);

}  // namespace nimbrel::tools
