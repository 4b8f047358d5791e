// Pages of the NAND layout (a 522-byte first chunk, three of 512 bytes) with
// random bit flips, with a fixed seed. A chunk with at most 8 flips must come
// back exactly; one with more must be refused or, rarely, become another code
// word within 8 bits of what was read (for this code about 2e-7 per chunk).
// NIMBREL_BCH_PAGES sets the number of pages (fewer by default under the
// sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "bch_reference.h"
#include "sim/nand/bch_code.h"

namespace nimbrel::sim {
namespace {

// The sanitizer build (unoptimised) decodes some thirtyfold slower.
#if defined(__SANITIZE_ADDRESS__)
#define BCH_PAGES_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BCH_PAGES_SANITIZED
#endif
#endif
#ifdef BCH_PAGES_SANITIZED
constexpr long kDefaultPages = 5000;
#else
constexpr long kDefaultPages = 100000;
#endif

constexpr size_t kChunkBytes[] = {522, 512, 512, 512};
constexpr size_t kParity = Bch8Code::kParityBytes;
constexpr int kMostFlips = 16;

long PageCount() {
  const char* value = std::getenv("NIMBREL_BCH_PAGES");
  return value != nullptr ? std::atol(value) : kDefaultPages;
}

void Flip(uint8_t* word, size_t bit) { word[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8)); }

TEST(BchRandomPagesTest, FlippedChunksAreCorrectedOrRefused) {
  const Bch8Code& code = Bch8Code::Instance();
  const testing::BchReference reference;
  std::mt19937_64 random(20261221);
  const long pages = PageCount();
  long heavy_chunks = 0;
  long miscorrections = 0;
  // A chunk is kept as one word: data then parity.
  std::vector<uint8_t> original;
  std::vector<uint8_t> word;
  for (long page = 0; page < pages; ++page) {
    for (size_t length : kChunkBytes) {
      original.resize(length + kParity);
      for (size_t i = 0; i < length; i += 8) {
        const uint64_t bytes = random();
        std::memcpy(&original[i], &bytes, std::min<size_t>(8, length - i));
      }
      code.Encode(original.data(), length, original.data() + length);
      word = original;
      const int flips = static_cast<int>(random() % (kMostFlips + 1));
      std::set<size_t> bits;
      while (bits.size() < static_cast<size_t>(flips)) bits.insert(random() % (8 * word.size()));
      for (size_t bit : bits) Flip(word.data(), bit);
      const std::vector<uint8_t> received = word;

      const int result = code.Decode(word.data(), length, word.data() + length);
      if (flips <= Bch8Code::kMaxCorrectable) {
        ASSERT_EQ(result, flips) << "page " << page << " chunk of " << length;
        ASSERT_EQ(word, original) << "page " << page;
        continue;
      }
      ++heavy_chunks;
      if (result < 0) {
        ASSERT_EQ(result, -1);
        ASSERT_EQ(word, received) << "page " << page;
        continue;
      }
      ++miscorrections;
      ASSERT_LE(result, Bch8Code::kMaxCorrectable);
      ASSERT_EQ(testing::BitDistance(word.data(), received.data(), word.size()), result);
      ASSERT_TRUE(reference.IsCodeWord(word.data(), length, word.data() + length)) << "page " << page;
    }
  }
  const double rate = heavy_chunks > 0 ? static_cast<double>(miscorrections) / heavy_chunks : 0.0;
  std::printf("%ld pages, %ld chunks with 9 or more flips, %ld miscorrected (%.2g per chunk)\n", pages,
              heavy_chunks, miscorrections, rate);
  RecordProperty("chunks_with_9_or_more_flips", std::to_string(heavy_chunks));
  RecordProperty("miscorrections", std::to_string(miscorrections));
  // About 2e-7 per chunk: a handful more in a run means a decoder that
  // accepts wrong roots.
  EXPECT_LE(miscorrections, 3 + static_cast<long>(heavy_chunks * 2e-7 * 10));
}

}  // namespace
}  // namespace nimbrel::sim
