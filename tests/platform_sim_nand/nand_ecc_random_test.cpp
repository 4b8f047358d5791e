// The BCH engine's verdicts over 100000 randomly damaged code words (fixed
// seed): up to 8 flipped bits always come back exactly as written; with 9 or
// more the verdict is uncorrectable or, rarely, a different code word within
// 8 bits of what was read, checked with an encoder the model does not use.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <vector>

#include "bch_reference.h"
#include "sim/nand/bch_code.h"
#include "sim/nand/bch_engine.h"
#include "sim/nand/bch_layout.h"

namespace nimbrel::sim {
namespace {

int Distance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int bits = 0;
  for (size_t i = 0; i < a.size(); ++i) bits += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return bits;
}

TEST(NandEccRandomTest, DamagedPagesDecodeExactlyOrAreRefusedOrLandOnANearCodeWord) {
  constexpr int kPages = 25000;  // 100000 code words
  constexpr int kMaxFlips = 12;
  const BchLayout layout = BchLayout::Default();
  const testing::BchReference reference;
  std::mt19937_64 random(20261221);
  uint64_t beyond = 0, refused = 0, miscorrected = 0;
  std::vector<uint8_t> word, damaged;
  for (int page = 0; page < kPages; ++page) {
    for (uint32_t k = 0; k < layout.chunks; ++k) {
      const uint32_t message = layout.MessageBytes(k);
      word.resize(message + BchLayout::kParityBytes);
      for (uint32_t i = 0; i < message; ++i) word[i] = static_cast<uint8_t>(random());
      Bch8Code::Instance().Encode(word.data(), message, word.data() + message);
      const int flips = static_cast<int>(random() % (kMaxFlips + 1));
      damaged = word;
      std::vector<uint32_t> bits;
      while (static_cast<int>(bits.size()) < flips) {
        const uint32_t bit = static_cast<uint32_t>(random() % (word.size() * 8));
        if (std::find(bits.begin(), bits.end(), bit) == bits.end()) bits.push_back(bit);
      }
      for (uint32_t bit : bits) damaged[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
      std::vector<uint8_t> decoded = damaged;
      const uint8_t status = BchEngine::DecodeCodeWord(decoded.data(), message, decoded.data() + message);
      if (flips <= 8) {
        ASSERT_EQ(status, flips) << "page " << page << " chunk " << k;
        ASSERT_EQ(decoded, word) << "page " << page << " chunk " << k;
        continue;
      }
      ++beyond;
      if (status == BchEngine::kChunkUncorrectable) {
        ++refused;
        ASSERT_EQ(decoded, damaged);  // left as read
        continue;
      }
      ++miscorrected;
      ASSERT_GE(status, 1);
      ASSERT_LE(status, 8);
      ASSERT_TRUE(reference.IsCodeWord(decoded.data(), message, decoded.data() + message));
      ASSERT_EQ(Distance(decoded, damaged), status);
    }
  }
  // For this code about 2e-7 of the words beyond its reach decode to another
  // code word; with about 3e4 such words that is well under one.
  std::printf("code words with 9 to %d flips: %llu, refused %llu, miscorrected %llu (expected about %.2f)\n",
              kMaxFlips, static_cast<unsigned long long>(beyond), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(miscorrected), beyond * 2e-7);
  EXPECT_GT(beyond, 25000u);
  EXPECT_LE(miscorrected, 3u);
}

}  // namespace
}  // namespace nimbrel::sim
