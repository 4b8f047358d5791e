// nimbrel-sim mksplash IN OUT.kss: the maker's splash bitmap from a PNG or
// an ordinary bitmap.
#pragma once

#include <cstdint>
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

// The splash bitmap file of width x height RGB565 pixels, rows in the order
// the module shows them.
std::vector<uint8_t> SplashBitmapFile(uint32_t width, uint32_t height, const std::vector<uint16_t>& pixels);

}  // namespace nimbrel::tools
