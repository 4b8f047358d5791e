// The random-flips knob on the Vybrid flash driver: so many distinct bits of
// every code word of a programmed page flipped on each read the driver
// makes, from a seeded generator. Up to 8 a chunk the corrected read still
// gives the data exactly; at 9 it never gives it as read correctly.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "vybrid_flash_fixture.h"

namespace nimbrel::testing {
namespace {

constexpr uint32_t kFirstPage = 20 * kVyPagesPerBlock;
constexpr uint32_t kPages = 8;
constexpr int kReadsPerPage = 40;

// The bits of code word `chunk` (its 512 data bytes and its parity word at
// spare bytes 12 + 13 * chunk) that differ between two raw pages.
int CodeWordDistance(const Bytes& a, const Bytes& b, uint32_t chunk) {
  int bits = 0;
  for (uint32_t i = 0; i < 512; ++i) bits += std::popcount(static_cast<unsigned>(a[512 * chunk + i] ^ b[512 * chunk + i]));
  const uint32_t parity = kVyData + 12 + 13 * chunk;
  for (uint32_t i = 0; i < 13; ++i) bits += std::popcount(static_cast<unsigned>(a[parity + i] ^ b[parity + i]));
  return bits;
}

class VybridRandomFlipsTest : public VybridFlashTest {
 protected:
  void SetUp() override {
    VybridFlashTest::SetUp();
    for (uint32_t p = 0; p < kPages; ++p) {
      Bytes buffer = PatternBytes(kVyPageBytes, 40 + p);
      std::fill(buffer.begin() + kVyData, buffer.end(), 0xFF);
      ASSERT_TRUE(driver_->ProgramPage(kFirstPage + p, buffer.data()));
      written_.push_back(Bytes(buffer.begin(), buffer.begin() + kVyData));
      stored_.push_back(Raw(kFirstPage + p));
      ASSERT_EQ(stored_.back(), ExpectedVybridPage(written_.back().data(), kVyData));
    }
  }
  // The page as the driver's raw read code delivers it.
  Bytes RawRead(uint32_t page) {
    Bytes raw(kVyPageBytes);
    EXPECT_EQ(ReadFlashBytes(Flash(), page, 0, raw.data(), kVyPageBytes), 0u);
    return raw;
  }

  std::vector<Bytes> written_;
  std::vector<Bytes> stored_;
};

TEST_F(VybridRandomFlipsTest, EachReadFlipsThatManyBitsOfEveryCodeWordAndUpToEightAreCorrected) {
  for (uint32_t flips : {1u, 4u, 8u}) {
    SCOPED_TRACE(flips);
    driver_->faults().nand.random_flips_per_chunk = flips;
    for (uint32_t p = 0; p < kPages; ++p) {
      for (int r = 0; r < kReadsPerPage; ++r) {
        const Bytes raw = RawRead(kFirstPage + p);
        for (uint32_t c = 0; c < 4; ++c) ASSERT_EQ(CodeWordDistance(raw, stored_[p], c), static_cast<int>(flips));
        // Outside the code words (the mark and the free spare bytes) nothing changes.
        ASSERT_TRUE(std::equal(raw.begin() + kVyData, raw.begin() + kVyData + 12, stored_[p].begin() + kVyData));
        Bytes page(kVyPageBytes);
        ASSERT_EQ(ReadFlashPage(Flash(), kFirstPage + p, page.data()), 1u) << "page " << p << " read " << r;
        ASSERT_TRUE(std::equal(written_[p].begin(), written_[p].end(), page.begin())) << "page " << p << " read " << r;
      }
    }
  }
}

TEST_F(VybridRandomFlipsTest, NineAChunkAreNeverReadAsTheData) {
  driver_->faults().nand.random_flips_per_chunk = 9;
  int refused = 0;
  for (uint32_t p = 0; p < kPages; ++p) {
    for (int r = 0; r < kReadsPerPage; ++r) {
      Bytes page(kVyPageBytes);
      if (ReadFlashPage(Flash(), kFirstPage + p, page.data()) != 1u) {
        ++refused;
        continue;
      }
      ASSERT_FALSE(std::equal(written_[p].begin(), written_[p].end(), page.begin())) << "page " << p;
    }
  }
  EXPECT_GT(refused, 0);
}

TEST_F(VybridRandomFlipsTest, ErasedPagesStayErasedAndTheSeedRepeatsARun) {
  driver_->faults().nand.random_flips_per_chunk = 8;
  const uint32_t erased = kFirstPage + kPages;
  EXPECT_EQ(RawRead(erased), Bytes(kVyPageBytes, 0xFF));
  Bytes page(kVyPageBytes);
  EXPECT_TRUE(IsFlashPageErased(Flash(), erased, page.data()));

  // A new driver on the same medium is a power-on: with the same seed it
  // draws the same flips, with another seed others.
  auto reads = [this](uint64_t seed) {
    sim::FlashDriverFaults faults;
    faults.nand.random_flips_per_chunk = 8;
    faults.nand.random_seed = seed;
    EXPECT_TRUE(driver_->Flush());
    sim::VybridFlashDriver fresh(*module_->session().module().medium(sim::MediumKind::kNand), driver_->geometry(),
                                 faults);
    std::vector<Bytes> seen;
    for (uint32_t p = 0; p < kPages; ++p) {
      Bytes buffer(kVyPageBytes);
      EXPECT_TRUE(fresh.ReadPage(kFirstPage + p, buffer.data()));
      EXPECT_TRUE(std::equal(written_[p].begin(), written_[p].end(), buffer.begin()));
      Bytes raw(kVyPageBytes);
      FlashBytesRequest request{kFirstPage + p, 0, raw.data(), kVyPageBytes};
      DWORD answer = 0xFFFF, returned = 0, error = 0;
      EXPECT_TRUE(fresh.IoControl(IOCTL_FLASH_READ_BYTES, &request, sizeof request, &answer, sizeof answer, &returned,
                                  &error));
      EXPECT_EQ(answer, 0u);
      seen.push_back(raw);
    }
    return seen;
  };
  const std::vector<Bytes> first = reads(77);
  EXPECT_EQ(reads(77), first);
  EXPECT_NE(reads(78), first);
}

}  // namespace
}  // namespace nimbrel::testing
