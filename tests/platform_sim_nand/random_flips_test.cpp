// The random-flip draws: those of the standard 64-bit Mersenne twister seeded
// with the knob's seed, whatever resets come between, and the same again
// after every reseed.
#include "sim/nand/random_flips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace nimbrel::sim {
namespace {

// `count` distinct bits below `bits` as the knob documents them: the
// generator's draws modulo `bits`, repeats passed over.
std::vector<uint32_t> Expected(std::mt19937_64& random, uint32_t bits, uint32_t count) {
  std::vector<uint32_t> chosen;
  while (chosen.size() < std::min(count, bits)) {
    const uint32_t bit = static_cast<uint32_t>(random() % bits);
    if (std::find(chosen.begin(), chosen.end(), bit) == chosen.end()) chosen.push_back(bit);
  }
  return chosen;
}

TEST(RandomFlips, DrawsAreTheSeededTwistersWhateverResetsComeBetween) {
  RandomFlips flips(7);
  for (int i = 0; i < 5; ++i) flips.Reseed(42);  // a chip reset many times before its first read
  std::mt19937_64 reference(42);
  const std::vector<uint32_t> first = flips.Choose(4200, 8);
  EXPECT_EQ(first, Expected(reference, 4200, 8));
  EXPECT_EQ(flips.Choose(4200, 8), Expected(reference, 4200, 8));  // the next draws follow on
  EXPECT_EQ(flips.Choose(3, 5), Expected(reference, 3, 5));        // every bit, when asked for more
  flips.Reseed(42);
  EXPECT_EQ(flips.Choose(4200, 8), first);  // back at the first draw
}

TEST(RandomFlips, TheConstructorsSeedIsTheFirstDrawsSeed) {
  RandomFlips flips(1);
  std::mt19937_64 reference(1);
  EXPECT_EQ(flips.Choose(1000, 4), Expected(reference, 1000, 4));
}

}  // namespace
}  // namespace nimbrel::sim
