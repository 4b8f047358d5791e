// The NAND power cut: N programs or erases happen, the next is cut short,
// and the chip does nothing more.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "nand_driver_fixture.h"
#include "run_process.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

constexpr uint32_t kPagesPerBlock = 64;

class NandPowerCutTest : public NandDriverTest {
 protected:
  void SetUp() override {
    NandDriverTest::SetUp();
    if (HasFatalFailure()) return;
    Writes().SetPowerCutHandler([this] { ++cuts_; });
    InitOrDie();  // builds the bad-block table: that counts too
    Writes().CutPowerAt(Writes().count() + 3);
  }
  sim::DeviceWrites& Writes() { return hw_->chip().writes(); }
  int cuts_ = 0;
};

RawPage Erased() {
  RawPage page;
  page.fill(0xFF);
  return page;
}

// The first half of `written`, the rest still erased.
RawPage HalfProgrammed(const RawPage& written) {
  RawPage page = Erased();
  std::copy(written.begin(), written.begin() + kRawPageBytes / 2, page.begin());
  return page;
}

TEST_F(NandPowerCutTest, TheThirdProgramIsCutInHalfAndNothingFollows) {
  const uint32_t first = 40 * kPagesPerBlock;
  SectorInfo blank;
  std::memset(&blank, 0xFF, sizeof blank);
  std::vector<Sector> data;
  for (uint32_t i = 0; i < 4; ++i) data.push_back(PatternSector(i + 1));
  EXPECT_TRUE(FMD_WriteSector(first, data[0].data(), nullptr, 1));
  EXPECT_TRUE(FMD_WriteSector(first + 1, data[1].data(), nullptr, 1));
  EXPECT_EQ(cuts_, 0);
  EXPECT_FALSE(FMD_WriteSector(first + 2, data[2].data(), nullptr, 1));  // the cut
  EXPECT_EQ(cuts_, 1);
  EXPECT_FALSE(FMD_WriteSector(first + 3, data[3].data(), nullptr, 1));
  EXPECT_FALSE(FMD_EraseBlock(40));
  EXPECT_EQ(cuts_, 1);
  EXPECT_EQ(Raw(first), ExpectedEccPage(data[0], blank));
  EXPECT_EQ(Raw(first + 1), ExpectedEccPage(data[1], blank));
  EXPECT_EQ(Raw(first + 2), HalfProgrammed(ExpectedEccPage(data[2], blank)));
  EXPECT_EQ(Raw(first + 3), Erased());
}

TEST_F(NandPowerCutTest, AnEraseCutShortErasesTheFirstHalfOfTheBlock) {
  const uint32_t first = 41 * kPagesPerBlock;
  const Sector low = PatternSector(7), high = PatternSector(8);
  ASSERT_TRUE(FMD_WriteSector(first + 31, low.data(), nullptr, 1));
  ASSERT_TRUE(FMD_WriteSector(first + 32, high.data(), nullptr, 1));
  EXPECT_FALSE(FMD_EraseBlock(41));
  EXPECT_EQ(cuts_, 1);
  SectorInfo blank;
  std::memset(&blank, 0xFF, sizeof blank);
  EXPECT_EQ(Raw(first + 31), Erased());
  EXPECT_EQ(Raw(first + 32), ExpectedEccPage(high, blank));
}

// The tool saves the module at the cut (the handler the built tool runs does
// just that, then ends): the image file then holds the pages programmed
// before it, still gathered in memory, and the half page, and nothing after.
TEST_F(NandPowerCutTest, TheSaveAtTheCutPutsWhatTheChipHeldIntoTheImageFile) {
  const uint32_t first = 42 * kPagesPerBlock;
  const auto stored = [this](uint32_t page) {
    std::ifstream image(module_->dir() / "nand.img", std::ios::binary);
    image.seekg(std::streamoff{page} * kRawPageBytes);
    RawPage raw{};
    image.read(reinterpret_cast<char*>(raw.data()), raw.size());
    for (uint8_t& b : raw) b = static_cast<uint8_t>(~b);  // kept inverted
    return raw;
  };
  std::vector<RawPage> atCut;
  Writes().SetPowerCutHandler([&] {
    std::string error;
    EXPECT_TRUE(module_->session().Save(&error)) << error;
    for (uint32_t p = first; p < first + 4; ++p) atCut.push_back(stored(p));
  });
  SectorInfo blank;
  std::memset(&blank, 0xFF, sizeof blank);
  std::vector<Sector> data;
  for (uint32_t i = 0; i < 4; ++i) data.push_back(PatternSector(i + 11));
  EXPECT_TRUE(FMD_WriteSector(first, data[0].data(), nullptr, 1));
  EXPECT_TRUE(FMD_WriteSector(first + 1, data[1].data(), nullptr, 1));
  EXPECT_FALSE(FMD_WriteSector(first + 2, data[2].data(), nullptr, 1));  // the cut
  EXPECT_FALSE(FMD_WriteSector(first + 3, data[3].data(), nullptr, 1));
  ASSERT_EQ(atCut.size(), 4u);
  EXPECT_EQ(atCut[0], ExpectedEccPage(data[0], blank));
  EXPECT_EQ(atCut[1], ExpectedEccPage(data[1], blank));
  EXPECT_EQ(atCut[2], HalfProgrammed(ExpectedEccPage(data[2], blank)));
  EXPECT_EQ(atCut[3], Erased());
  EXPECT_EQ(stored(first + 3), Erased());
}

// Blocks erased before the cut whose old pages the image file still held:
// one left erased, one programmed since. The save at the cut shows neither
// the old pages.
TEST_F(NandPowerCutTest, TheSaveAtTheCutLeavesNoOldPagesOfBlocksErasedBefore) {
  const uint32_t left = 43 * kPagesPerBlock, reused = 44 * kPagesPerBlock;
  const auto stored = [this](uint32_t page) {
    std::ifstream image(module_->dir() / "nand.img", std::ios::binary);
    image.seekg(std::streamoff{page} * kRawPageBytes);
    RawPage raw{};
    image.read(reinterpret_cast<char*>(raw.data()), raw.size());
    for (uint8_t& b : raw) b = static_cast<uint8_t>(~b);  // kept inverted
    return raw;
  };
  Writes().Disarm();
  const Sector old = PatternSector(21), fresh = PatternSector(22), cut = PatternSector(23);
  for (uint32_t p : {left, left + 5, reused, reused + 1, reused + 63}) {
    ASSERT_TRUE(FMD_WriteSector(p, old.data(), nullptr, 1)) << p;
  }
  std::string error;
  ASSERT_TRUE(module_->session().Save(&error)) << error;
  Writes().CutPowerAt(Writes().count() + 4);
  std::vector<RawPage> atCut;
  Writes().SetPowerCutHandler([&] {
    EXPECT_TRUE(module_->session().Save(&error)) << error;
    for (uint32_t p : {left, left + 5, reused, reused + 1, reused + 2, reused + 63}) atCut.push_back(stored(p));
  });
  EXPECT_TRUE(FMD_EraseBlock(43));
  EXPECT_TRUE(FMD_EraseBlock(44));
  EXPECT_TRUE(FMD_WriteSector(reused, fresh.data(), nullptr, 1));
  EXPECT_FALSE(FMD_WriteSector(reused + 1, cut.data(), nullptr, 1));  // the cut
  SectorInfo blank;
  std::memset(&blank, 0xFF, sizeof blank);
  ASSERT_EQ(atCut.size(), 6u);
  EXPECT_EQ(atCut[0], Erased());
  EXPECT_EQ(atCut[1], Erased());
  EXPECT_EQ(atCut[2], ExpectedEccPage(fresh, blank));
  EXPECT_EQ(atCut[3], HalfProgrammed(ExpectedEccPage(cut, blank)));
  EXPECT_EQ(atCut[4], Erased());
  EXPECT_EQ(atCut[5], Erased());
}

// In the built tool the cut ends the process at once, as a reset does, with
// the module saved as it stood: the flush that was to follow never happens.
TEST(NandPowerCutProcess, TheToolEndsAtTheCutAndTheModuleKeepsWhatWasThere) {
  TempDir temp;
  const std::string dir = (temp.path() / "m").string();
  const ProcessResult made =
      RunProcess({NIMBREL_SIM_BINARY, "create", dir, "--soc", "imx7", "--nand-power-cut-after", "0"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The driver's first write (its bad-block table) is the one cut.
  const ProcessResult run = RunProcess({NIMBREL_BINARY, "--module", dir, "--ui", "text", "/fu"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1),
            "nimbrel: power cut after 1 device writes\n");
  const ProcessResult inspect = RunProcess({NIMBREL_SIM_BINARY, "inspect", dir});
  EXPECT_NE(inspect.out.find("registry blocks:    33 (generation 0, 1 of 1, "), std::string::npos) << inspect.out;
  EXPECT_NE(inspect.out.find("config block:       block 28,"), std::string::npos) << inspect.out;
}

}  // namespace
}  // namespace nimbrel::testing
