// nimbrel-sim splash DIR OUT.png: the stored i.MX6 splash screen as a PNG.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::tools {

extern const char kSplashHelp[];

// Renders the splash screen block of the module in args[0] into the PNG
// file args[1]. Exit codes as every nimbrel-sim command: 0, 1 failure, 2 usage.
int RunSplash(const std::vector<std::string>& args);

}  // namespace nimbrel::tools
