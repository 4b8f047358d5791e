/*
 * Holds the test-side encoder against the published generator and stored vectors, then runs the
 * driver on pages with chosen bits flipped. The driver tests bring the driver up first and set
 * faults through faults() afterwards, so bring-up runs without them. They then clear the debug
 * text, read, and compare data, sector info and log. Flip positions are counted in code-word bits,
 * which CodeWordBit() turns into raw page bits. The last tests call the BCH and GPMI helpers
 * directly and look at registers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "nand_driver_fixture.h"
#include "src/imx7/ecc.h"

namespace nimbrel::testing {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(ReferenceEncoderTest, DividesByThePublishedGenerator) {
  const BchReference reference;
  ASSERT_TRUE(reference.generator_is_binary());
  std::string hex;
  // The generator has degree 104, so digit runs from 26 down to 0. The top digit covers k = 107 to
  // 104, of which only 104 exists; the range check supplies zeros for the rest and keeps the index
  // in bounds, so that digit is 1.
  for (int digit = BchReference::kParityBits / 4; digit >= 0; --digit) {
    int nibble = 0;
    for (int b = 3; b >= 0; --b) {
      const int k = 4 * digit + b;
      nibble = nibble << 1 | (k <= BchReference::kParityBits && reference.generator()[k] ? 1 : 0);
    }
    hex += "0123456789abcdef"[nibble];
  }
  EXPECT_EQ(hex.substr(hex.find_first_not_of('0')), kGeneratorHex);
}

TEST(ReferenceEncoderTest, AgreesWithThePublishedVectors) {
  std::ifstream file(std::filesystem::path(__FILE__).parent_path() / "bch8-vectors.txt");
  ASSERT_TRUE(file.good());
  std::vector<std::string> lines;
  // Lines come in pairs, message then parity, once blank lines and # comments are dropped. The
  // even count checked below keeps lines[i + 1] in range, and the minimum of two stops an empty
  // file from passing.
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  ASSERT_EQ(lines.size() % 2, 0u);
  ASSERT_GE(lines.size(), 2u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    SCOPED_TRACE(i / 2);
    const std::vector<uint8_t> message = FromHex(lines[i]);
    const auto parity = ReferenceParity(message.data(), message.size());
    EXPECT_EQ(std::vector<uint8_t>(parity.begin(), parity.end()), FromHex(lines[i + 1]));
  }
}

// Where in the page a run of flipped bits starts, and in which direction it goes.
struct FlipSite {
  const char* name;
  int chunk;
  uint32_t firstBit;  // code-word bit of the first flip
  int step;           // code-word bits between flips (negative: towards the start)
};
// Each site has room for nine flips inside its own code word: chunk 2's parity run ends at bit
// 4096 + 8 * 11 = 4184 of 4200, the backward run at 4199 - 8 = 4191. A run that crossed into
// another chunk would no longer test the limit of one code word.
constexpr FlipSite kSites[] = {
    {"metadata", 0, 2 * 8, 3},                 // sector-info bytes of the metadata
    {"data", 1, 165 * 8 + 2, 7},               // inside chunk 1's data
    {"parity", 2, 512 * 8, 11},                // chunk 2's parity
    {"first bit of a chunk", 1, 0, 1},         // from chunk 1's first bit on
    {"last bit of a chunk", 3, 4200 - 1, -1},  // back from chunk 3's last parity bit
};

class EccFlipTest : public NandDriverTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(EccFlipTest, FlipsUpToEightAreCorrectedAndNineAreNot) {
  const auto [flips, siteIndex] = GetParam();
  const FlipSite& site = kSites[siteIndex];
  InitOrDie();
  const uint32_t page = 777;
  const Sector data = PatternSector(flips * 10 + siteIndex);
  const SectorInfo info = MakeInfo(0x0BADF00D, 0xFF, 0xFF);
  ASSERT_TRUE(FMD_WriteSector(page, data.data(), &info, 1));
  // Taken before the flips are queued, so that Flipped() can apply them to the written image and
  // rebuild what the decoder was given.
  const RawPage stored = Raw(page);
  for (int i = 0; i < flips; ++i) {
    faults().flips.push_back(CodeWordBit(page, site.chunk, site.firstBit + i * site.step));
  }
  ClearDebug();
  Sector back(kDataBytes);
  SectorInfo backInfo{};
  const BOOL ok = FMD_ReadSector(page, back.data(), &backInfo, 1);
  // Eight flips are the limit for one code word. Nine have two acceptable outcomes: the read
  // fails, or the decoder settles on a different code word and reports success.
  if (flips <= 8) {
    ASSERT_TRUE(ok) << Narrow(Debug());
    EXPECT_EQ(back, data);
    EXPECT_EQ(std::memcmp(&backInfo, &info, sizeof info), 0);
    EXPECT_EQ(DebugHas("BM_ECC8_STATUS0_CORRECTED\r\n"), flips > 0);
  } else if (ok) {
    // A decoder may only land on another code word within 8 bits of what it read.
    EXPECT_LE(ChunkDistance(ExpectedEccPage(back, backInfo), Flipped(stored, faults().flips), site.chunk), 8);
  } else {
    EXPECT_TRUE(std::regex_search(Narrow(Debug()),
                                  std::regex(R"(ERROR: \.\\src\\imx7\\ecc line \d+: Uncorrectable ECC errors found!\r\n)"
                                             R"(ERROR: \.\\src\\imx7\\cspnand line \d+: Failed Read cs=0, sector=0x309\r\n)")))
        << Narrow(Debug());
  }
}

// Four flip counts at five sites give 20 tests. The range must stay in step with kSites, since its
// values index that array.
INSTANTIATE_TEST_SUITE_P(FlipsBySite, EccFlipTest,
                         ::testing::Combine(::testing::Values(0, 1, 8, 9), ::testing::Range(0, 5)));

using EccTest = NandDriverTest;

TEST_F(EccTest, ErasedPagesReadAllOnes) {
  InitOrDie();
  const Sector data = PatternSector(3);
  ASSERT_TRUE(FMD_WriteSector(50 * 64 + 1, data.data(), nullptr, 1));
  ASSERT_TRUE(FMD_EraseBlock(50));
  // A page written and then erased, its neighbour that was not written, and the last sector of the
  // chip (262143).
  for (const uint32_t sector : {50u * 64 + 1, 50u * 64 + 2, 4095u * 64 + 63}) {
    SCOPED_TRACE(sector);
    Sector back(kDataBytes, 0);
    SectorInfo info{};
    ASSERT_TRUE(FMD_ReadSector(sector, back.data(), &info, 1));
    EXPECT_EQ(back, Sector(kDataBytes, 0xFF));
    EXPECT_EQ(std::memcmp(&info, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), 0);
    EXPECT_TRUE(FMD_IsSectorErased(sector));
  }
}

TEST_F(EccTest, TheDriverSetsTheEraseThresholdToTheCodesStrength) {
  InitOrDie();
  EXPECT_EQ(hw_->ReadRegister(sim::NandHardware::kBchBase + 0x020), 8u);  // HW_BCH_MODE, erase threshold
}

// Erased pages with zero bits in one code word: up to the threshold the
// page reads erased (all 0xFF, the bits counted as corrected), past it the
// read fails. The raw bytes are placed with the test's own page table.
TEST_F(EccTest, AnErasedPageWithAFewZeroBitsReadsErasedAndWithMoreFails) {
  struct Case {
    const char* where;
    int chunk;
    uint32_t firstBit;  // code-word bit of the first zero bit
    uint32_t step;
    int zeros;
  };
  // Chunk 0 starts with 10 metadata bytes, so its data byte 90 is message byte 100. Chunk 3's
  // message starts at raw byte 1585, which makes the marker at raw byte 2048 its byte 463. The run
  // from bit 4090 in steps of 7 puts one bit in the data, which ends at bit 4095, and seven in the
  // parity.
  const Case cases[] = {
      {"one bit in data byte 90 of chunk 0", 0, 100 * 8 + 4, 1, 1},
      {"eight bits of the metadata", 0, 0, 9, 8},
      {"eight bits across data and parity of chunk 2", 2, 4090, 7, 8},
      {"the whole marker byte", 3, (2048 - 1585) * 8, 1, 8},
      {"nine bits of chunk 1", 1, 300, 5, 9},
      {"nine bits of chunk 3's parity", 3, 512 * 8, 11, 9},
  };
  InitOrDie();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const uint32_t sector = 100 * 64 + 5;
    faults().flips.clear();
    // The test does not write this page, so each flip turns an erased one into a zero.
    for (int i = 0; i < c.zeros; ++i) faults().flips.push_back(CodeWordBit(sector, c.chunk, c.firstBit + i * c.step));
    ClearDebug();
    Sector back(kDataBytes, 0);
    SectorInfo info{};
    const BOOL ok = FMD_ReadSector(sector, back.data(), &info, 1);
    if (c.zeros <= 8) {
      ASSERT_TRUE(ok) << Narrow(Debug());
      EXPECT_EQ(back, Sector(kDataBytes, 0xFF));
      EXPECT_EQ(std::memcmp(&info, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), 0);
      EXPECT_EQ(Narrow(Debug()), "BM_ECC8_STATUS0_CORRECTED\r\n");
      EXPECT_TRUE(FMD_IsSectorErased(sector));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(DebugHas("Uncorrectable ECC errors found!\r\n")) << Narrow(Debug());
      EXPECT_FALSE(FMD_IsSectorErased(sector));
    }
    // The failed read is remembered for the whole block until an erase; without that erase the
    // last check of the loop would still see it.
    EXPECT_EQ(FMD_ReadUncorrectable(100), c.zeros > 8 ? TRUE : FALSE);
    if (c.zeros > 8) {
      ASSERT_TRUE(FMD_EraseBlock(100));  // forgets the uncorrectable read
    }
    EXPECT_FALSE(FMD_ReadUncorrectable(100));
  }
  faults().flips.clear();
}

TEST_F(EccTest, CorrectedAndUncorrectableInOnePageLogBothAndFail) {
  InitOrDie();
  const Sector data = PatternSector(5);
  ASSERT_TRUE(FMD_WriteSector(900, data.data(), nullptr, 1));
  faults().flips.push_back(CodeWordBit(900, 0, 100));
  // Twelve flips, at bits 40 to 183, overload chunk 2 while chunk 0 has a single correctable one.
  // One bad chunk fails the whole sector, but the correction is still logged, ahead of the error.
  for (uint32_t i = 0; i < 12; ++i) faults().flips.push_back(CodeWordBit(900, 2, 40 + 13 * i));
  ClearDebug();
  Sector back(kDataBytes);
  EXPECT_FALSE(FMD_ReadSector(900, back.data(), nullptr, 1));
  EXPECT_TRUE(std::regex_match(Narrow(Debug()),
                               std::regex(R"(BM_ECC8_STATUS0_CORRECTED\r\n)"
                                          R"(ERROR: \.\\src\\imx7\\ecc line \d+: Uncorrectable ECC errors found!\r\n)"
                                          R"(ERROR: \.\\src\\imx7\\cspnand line \d+: Failed Read cs=0, sector=0x384\r\n)")))
      << Narrow(Debug());
}

TEST_F(EccTest, MissingCompletionFailsTheReadAfterTheRegisterDump) {
  InitOrDie();
  const Sector data = PatternSector(6);
  ASSERT_TRUE(FMD_WriteSector(901, data.data(), nullptr, 1));
  faults().bch_no_complete = true;
  ClearDebug();
  Sector back(kDataBytes);
  EXPECT_FALSE(FMD_ReadSector(901, back.data(), nullptr, 1));
  auto bch = [this](uint32_t offset) { return hw_->ReadRegister(sim::NandHardware::kBchBase + offset); };
  std::string expected;
  // The first two values are read back after the failure, so the match needs both registers to
  // still hold what the driver logged. The other three are fixed expectations.
  const std::pair<const char*, uint32_t> dump[] = {{"HW_BCH_CTRL_RD", bch(0x000)},
                                                   {"HW_BCH_STATUS0_RD", bch(0x010)},
                                                   {"HW_BCH_FLASH0LAYOUT0_RD", 0x030A2080},
                                                   {"HW_BCH_FLASH0LAYOUT1_RD", 0x08702080},
                                                   {"HW_BCH_LAYOUTSELECT_RD", 0}};
  std::string pattern = R"(ERROR: \.\\src\\imx7\\ecc line \d+: ECC Timeout\r\n)";
  for (const auto& [name, value] : dump) {
    char line[96];
    // This string is a printf format and a regex at once: snprintf fills in %s and %x and passes
    // the regex escapes through unchanged.
    std::snprintf(line, sizeof line, R"(ERROR: \.\\src\\imx7\\ecc line \d+: %s=0x%x\r\n)", name, value);
    pattern += line;
  }
  pattern += R"(ERROR: \.\\src\\imx7\\cspnand line \d+: Failed Read cs=0, sector=0x385\r\n)";
  EXPECT_TRUE(std::regex_match(Narrow(Debug()), std::regex(pattern))) << Narrow(Debug());
}

TEST_F(EccTest, UnsupportedPageFormatLeavesTheLayoutButSelectsLayoutZero) {
  InitOrDie();
  // The register reads 0 after bring-up, so a non-zero value is planted to make the later 0 prove
  // a write.
  hw_->WriteRegister(sim::NandHardware::kBchBase + 0x070, 0x5);
  ClearDebug();
  BCH_SetLayout(4096, 224);
  EXPECT_EQ(Narrow(Debug()), "Unsuppored NAND\r\n");
  EXPECT_EQ(hw_->ReadRegister(sim::NandHardware::kBchBase + 0x070), 0u);
  EXPECT_EQ(hw_->ReadRegister(sim::NandHardware::kBchBase + 0x080), 0x030A2080u);
  EXPECT_EQ(hw_->ReadRegister(sim::NandHardware::kBchBase + 0x090), 0x08702080u);
}

TEST_F(EccTest, GpmiSoftResetGivesUpWhenTheHandshakeNeverFinishes) {
  InitOrDie();
  EXPECT_TRUE(GPMI_SoftReset());
  faults().reset_stuck = true;
  EXPECT_FALSE(GPMI_SoftReset());
  BOOL stuck = FALSE;
  EXPECT_FALSE(GPMI_Init(&stuck));
  EXPECT_TRUE(stuck);
}

TEST_F(EccTest, PollingTheGpmiDebugGivesUpAtItsLimit) {
  InitOrDie();
  const uint32_t debug = hw_->ReadRegister(sim::NandHardware::kGpmiBase + 0x0C0);
  ClearDebug();
  // Bit 0 of ~debug is the opposite of what the register holds, so the wait runs to its limit. The
  // same bit taken from debug itself matches, and the call returns 1.
  EXPECT_EQ(gpmi_poll_debug(0x1, ~debug, 10000), 0u);
  EXPECT_EQ(Narrow(Debug()), "gpmi_poll_debug: no match found; timed out after 10000 ticks\r\n");
  EXPECT_EQ(gpmi_poll_debug(0x1, debug, 10000), 1u);
}

}  // namespace
}  // namespace nimbrel::testing
