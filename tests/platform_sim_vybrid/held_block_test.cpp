// The block the Vybrid driver model holds while it programs: what it holds
// is written back to the medium on a flush, and a release leaves the medium
// as the only copy, so that bytes put into the medium under the model are
// what it reads next.
#include <gtest/gtest.h>

#include "vybrid_flash_fixture.h"

namespace nimbrel::testing {
namespace {

class VybridHeldBlockTest : public VybridFlashTest {
 protected:
  // The raw page as the medium stores it (inverted), and a page put there.
  Bytes Stored(uint32_t page) {
    Bytes stored(kVyPageBytes);
    EXPECT_TRUE(Nand().Read(uint64_t{page} * kVyPageBytes, stored.data(), stored.size()));
    for (uint8_t& b : stored) b = static_cast<uint8_t>(~b);
    return stored;
  }
  void Store(uint32_t page, const Bytes& raw) {
    Bytes stored = raw;
    for (uint8_t& b : stored) b = static_cast<uint8_t>(~b);
    ASSERT_TRUE(Nand().Write(uint64_t{page} * kVyPageBytes, stored.data(), stored.size()));
  }
  sim::Medium& Nand() { return *module_->session().module().medium(sim::MediumKind::kNand); }
};

TEST_F(VybridHeldBlockTest, AReleaseLeavesTheMediumTheOnlyCopy) {
  const uint32_t page = 40 * kVyPagesPerBlock + 3;
  const Bytes first = ExpectedVybridPage(PatternBytes(kVyData, 1).data(), kVyData);
  const Bytes second = ExpectedVybridPage(PatternBytes(kVyData, 2).data(), kVyData);
  PutPage(page, PatternBytes(kVyData, 1));
  EXPECT_EQ(Raw(page), first);
  ASSERT_TRUE(driver_->Flush());
  EXPECT_EQ(Stored(page), first);
  Store(page, second);
  EXPECT_EQ(Raw(page), first);  // a flush keeps the block held: the medium is not read again
  ASSERT_TRUE(driver_->Release());
  EXPECT_EQ(Raw(page), second);
  EXPECT_TRUE(driver_->Release());  // holding nothing, a release has nothing to do
}

}  // namespace
}  // namespace nimbrel::testing
