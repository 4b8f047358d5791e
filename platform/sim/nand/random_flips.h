// The random bit flips of the NAND fault knobs (NandFaults::
// random_flips_per_chunk): on every read of a programmed page, that many
// distinct bits of each ECC code word flipped, drawn from one generator
// seeded with random_seed so that a run repeats. Both NAND boards draw them
// here; each maps a code word's bit numbers onto its own page layout.
//
// Seeding the generator costs more than a page read, and a chip is reset
// far more often than it flips a bit, so the seed is only taken at the
// first draw after a reseed: the draws are those of a generator seeded at
// the reseed.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace nimbrel::sim {

class RandomFlips {
 public:
  explicit RandomFlips(uint64_t seed) : seed_(seed) {}

  // Back to the first draw of `seed` (a power-on).
  void Reseed(uint64_t seed) {
    seed_ = seed;
    seeded_ = false;
  }

  // `count` distinct bit numbers below `bits` (all of them when `count` is
  // not below `bits`), in the order drawn.
  std::vector<uint32_t> Choose(uint32_t bits, uint32_t count);

  // Whether a raw page has been programmed: the flips come only on those.
  static bool Programmed(const uint8_t* raw, uint32_t bytes);

 private:
  uint64_t seed_;
  bool seeded_ = false;  // random_ is at seed_'s draws
  std::mt19937_64 random_;
};

}  // namespace nimbrel::sim
