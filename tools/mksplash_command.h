// nimbrel-sim mksplash IN OUT.kss: the maker's splash bitmap from a PNG or
// an ordinary bitmap.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::tools {

extern const char kMksplashHelp[];

// Converts the picture in args[0] (PNG, or a "BM" bitmap of 24 or 32 bits
// per pixel) into the splash bitmap file args[1]; "--dither" anywhere
// spreads each pixel's rounding error over its neighbours; "--fit WxH"
// scales a picture of any size onto a WxH screen of the "--background"
// colour. Exit codes as
// every nimbrel-sim command: 0, 1 failure, 2 usage.
int RunMksplash(const std::vector<std::string>& args);

}  // namespace nimbrel::tools
