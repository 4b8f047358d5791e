// Pages with random bit flips read through the driver, seeded so a run
// repeats. NIMBREL_NAND_RANDOM_PAGES sets how many reads (the full run is
// 100000; ctest runs fewer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

#include "nand_driver_fixture.h"

namespace nimbrel::testing {
namespace {

uint32_t ReadsToRun() {
  const char* text = std::getenv("NIMBREL_NAND_RANDOM_PAGES");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 10000;
}

using RandomFlipsTest = NandDriverTest;

TEST_F(RandomFlipsTest, UpToEightPerChunkComeBackExactAndMoreNeverAsWrongData) {
  InitOrDie();
  std::mt19937 random(20261221);
  constexpr uint32_t kFirstPage = 64 * 64;
  constexpr uint32_t kPages = 64;
  std::vector<Sector> written;
  std::vector<SectorInfo> infos;
  std::vector<RawPage> stored;
  for (uint32_t p = 0; p < kPages; ++p) {
    Sector data(kDataBytes);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    infos.push_back(MakeInfo(random(), 0xFF, 0xFF));
    ASSERT_TRUE(FMD_WriteSector(kFirstPage + p, data.data(), &infos.back(), 1));
    written.push_back(std::move(data));
    stored.push_back(Raw(kFirstPage + p));
  }

  uint32_t corrected = 0;
  uint32_t refused = 0;
  uint32_t otherCodeWord = 0;
  const uint32_t reads = ReadsToRun();
  for (uint32_t n = 0; n < reads; ++n) {
    const uint32_t p = random() % kPages;
    const uint32_t page = kFirstPage + p;
    int counts[4];
    std::vector<sim::NandBitFlip> flips;
    for (int c = 0; c < 4; ++c) {
      // Mostly correctable counts, one chunk in ten past the code's reach.
      counts[c] = random() % 10 == 0 ? 9 + static_cast<int>(random() % 8) : static_cast<int>(random() % 9);
      std::set<uint32_t> bits;
      while (bits.size() < static_cast<size_t>(counts[c])) bits.insert(random() % CodeWordBits(c));
      for (uint32_t k : bits) flips.push_back(CodeWordBit(page, c, k));
    }
    faults().flips = flips;
    ClearDebug();
    Sector back(kDataBytes);
    SectorInfo backInfo{};
    const BOOL ok = FMD_ReadSector(page, back.data(), &backInfo, 1);
    const bool correctable = counts[0] <= 8 && counts[1] <= 8 && counts[2] <= 8 && counts[3] <= 8;
    if (correctable) {
      ASSERT_TRUE(ok) << "read " << n;
      ASSERT_EQ(back, written[p]) << "read " << n;
      ASSERT_EQ(std::memcmp(&backInfo, &infos[p], sizeof backInfo), 0) << "read " << n;
      ++corrected;
      continue;
    }
    if (!ok) {
      ++refused;
      continue;
    }
    // Accepted despite a chunk past the code's reach: every chunk must be a
    // code word within 8 bits of what was read.
    const RawPage received = Flipped(stored[p], flips);
    const RawPage delivered = ExpectedEccPage(back, backInfo);
    for (int c = 0; c < 4; ++c) ASSERT_LE(ChunkDistance(delivered, received, c), 8) << "read " << n << " chunk " << c;
    ++otherCodeWord;
  }
  faults().flips.clear();
  RecordProperty("corrected", static_cast<int>(corrected));
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("other_code_word", static_cast<int>(otherCodeWord));
  std::printf("random flips: %u reads, %u corrected, %u refused, %u other code word\n", reads, corrected, refused,
              otherCodeWord);
}

}  // namespace
}  // namespace nimbrel::testing
