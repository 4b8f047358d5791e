// An i.MX7 boot image as the boot ROM reads it from NAND, built from the
// IVT's published layout: the IVT at byte 0x400 (header D1 00 20 40, entry,
// reserved, DCD, boot data, self, CSF, reserved), the boot data right behind
// it (start, length counted from byte 0, plugin), a pattern around them.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel::testing {

inline std::string Imx7BootImage(uint32_t length, int seed) {
  std::string image(length, '\0');
  for (uint32_t i = 0; i < length; ++i) image[i] = static_cast<char>(i * 7 + i / 256 + seed);
  constexpr uint32_t kSelf = 0x877FF400;
  const uint32_t words[] = {0x402000D1, kSelf + 0x400, 0, 0, kSelf + 0x20, kSelf, 0, 0, kSelf - 0x400, length, 0};
  for (uint32_t w = 0; w < sizeof words / sizeof words[0]; ++w) {
    for (int b = 0; b < 4; ++b) image[0x400 + 4 * w + b] = static_cast<char>(words[w] >> (8 * b));
  }
  return image;
}

}  // namespace nimbrel::testing
