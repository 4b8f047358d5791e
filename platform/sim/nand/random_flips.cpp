/*
 * Draws distinct bit numbers by rejecting repeats, seeding its generator at the first draw after a
 * reseed.
 */
#include "sim/nand/random_flips.h"

#include <algorithm>

namespace nimbrel::sim {

std::vector<uint32_t> RandomFlips::Choose(uint32_t bits, uint32_t count) {
  std::vector<uint32_t> chosen;
  if (!seeded_) {
    random_.seed(seed_);
    seeded_ = true;
  }
  // The cap lets the loop end, and with zero bits it keeps the modulo from running.
  const uint32_t wanted = std::min(count, bits);
  while (chosen.size() < wanted) {
    const uint32_t bit = static_cast<uint32_t>(random_() % bits);
    if (std::find(chosen.begin(), chosen.end(), bit) == chosen.end()) chosen.push_back(bit);
  }
  return chosen;
}

bool RandomFlips::Programmed(const uint8_t* raw, uint32_t bytes) {
  return std::any_of(raw, raw + bytes, [](uint8_t b) { return b != 0xFF; });
}

}  // namespace nimbrel::sim
