// nimbrel-sim inspect on an i.MX7 NAND module whose flash the tool's own
// driver and layout code wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nand_driver_fixture.h"
#include "run_process.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::testing {
namespace {

// Drives the flash through the driver inside the test process, then starts the nimbrel-sim binary
// on the same module directory and compares its report with expected text. The fixture tests share
// the driver handle and module of NandDriverTest: InitOrDie comes first, the writes follow, and
// Inspect comes last because it shuts the driver down and closes the module. The fresh-module test
// has no driver session at all and works only through the create and inspect processes.
constexpr uint32_t kPagesPerBlock = 64;

// `bytes` of whole pattern sectors, cut to length.
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> out;
  // Each seed has its own run of 1000 sector seeds: seed 3 uses 3000, 3001 and so on. The loop
  // overshoots to a whole sector, so 262244 bytes take 129 sectors and the resize trims the last.
  for (uint32_t s = 0; out.size() < bytes; ++s) {
    const Sector sector = PatternSector(seed * 1000 + s);
    out.insert(out.end(), sector.begin(), sector.end());
  }
  out.resize(bytes);
  return out;
}

class InspectNandTest : public NandDriverTest {
 protected:
  // Set in the constructor because SetUp builds the module from config_.
  InspectNandTest() { config_.nand_faults.bad_blocks = {5}; }
  // The module as inspect sees it once this process has let it go.
  std::string Inspect(bool json = false) {
    FMD_Deinit(handle_);
    // A null handle keeps TearDown from shutting the driver down a second time.
    handle_ = nullptr;
    const std::string dir = module_->dir().string();
    module_->Close();
    std::vector<std::string> argv = {NIMBREL_SIM_BINARY, "inspect", dir};
    if (json) argv.push_back("--json");
    const ProcessResult run = RunProcess(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const size_t layout = run.out.find("layout:");
    // Drops the output up to the end of the layout line; if there is no such line, all of it comes
    // back.
    return layout == std::string::npos ? run.out : run.out.substr(run.out.find('\n', layout) + 1);
  }
};

TEST_F(InspectNandTest, ShowsWhatTheWritersLeft) {
  InitOrDie();
  // A bootloader of two blocks and a bit: block 5 is bad, so the first copy
  // takes 4, 6 and 7.
  const std::vector<uint8_t> bootloader = Pattern(2 * kPagesPerBlock * kDataBytes + 100, 3);
  // 262244 bytes fill 128 pages and 100 bytes of a 129th, so each copy needs a third block.
  ASSERT_TRUE(WriteBootloader(bootloader.data(), static_cast<DWORD>(bootloader.size())));
  // Listed blocks: 4000 holds a written page, 4001 a page no ECC reads.
  NandLayout record{};
  // Fetched first so that the store below changes three entries and keeps the rest of the record.
  ASSERT_TRUE(FetchNandLayout(&record, sizeof record));
  record.imageBlocks[0] = 4000;
  record.imageBlocks[1] = 4001;
  // Nothing is written to block 3000, yet the report must not list it as failing to decode.
  record.splashBlocks[0] = 3000;
  ASSERT_TRUE(StoreNandLayout(&record, sizeof record));
  const Sector data = PatternSector(9);
  ASSERT_TRUE(FMD_WriteSector(4000 * kPagesPerBlock, data.data(), nullptr, 1));
  std::vector<uint8_t> garbage(300);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 91 + 5);
  // Goes straight to the medium, past the driver, so no parity is made for these bytes. The page
  // is 4001 * 64 + 2 = 256066, the number expected under "pages not decoding".
  PutRaw(4001 * kPagesPerBlock + 2, 0, garbage.data(), garbage.size());

  // The chip, and the bad-block table the driver built at its first start.
  EXPECT_EQ(Inspect(),
            "chip id:            C2 DC 90 95 56 00\n"
            "factory bad blocks: 5\n"
            "bad-block table 1:  block 2, valid, bad blocks: 5\n"
            "bad-block table 2:  block 3, valid, bad blocks: 5\n"
            "bad-block tables:   both valid and equal\n"
            "bootloader copy 1:  blocks 4, 6, 7; bad blocks skipped: 5; 0x40064 bytes (262244 bytes)\n"
            "bootloader copy 2:  blocks 16, 17, 18; bad blocks skipped: none; 0x40064 bytes (262244 bytes)\n"
            "bootloader copies:  equal\n"
            "config block:       block 28, marker KAVOLINCONFIGBLK, 0x2010 bytes (8208 bytes), flash size 512 MiB\n"
            "layout record:      flash size 512 MiB\n"
            "image blocks:       2 blocks: 4000, 4001; not decoding: 4001\n"
            "splash blocks:      1 blocks: 3000; not decoding: none\n"
            "extra blocks:       0 blocks: none; not decoding: none\n"
            "registry blocks:    33 (generation 0, 1 of 1, 712 bytes)\n"
            "pages not decoding: 256066\n"
            "partition:          DSK0: Part00: sectors 0x0..0xfdeff, 0x1fbe0000 bytes (520064 KiB), type 0x0b, volume "
            "\\FlashDisk, 0x0 bytes (0 bytes) used\n");
}

TEST_F(InspectNandTest, JsonNamesTheRegistryBlocksAndTheDifferingCopies) {
  InitOrDie();
  const std::vector<uint8_t> bootloader = Pattern(3000, 4);
  ASSERT_TRUE(WriteBootloader(bootloader.data(), static_cast<DWORD>(bootloader.size())));
  const Sector other = PatternSector(5);
  // 3000 bytes take two pages, so the second copy fits in block 16. NAND pages need an erase
  // before they are programmed anew; one other page then makes the copies differ.
  ASSERT_TRUE(FMD_EraseBlock(16));
  ASSERT_TRUE(FMD_WriteSector(16 * kPagesPerBlock, other.data(), nullptr, 1));
  const std::string out = Inspect(true);
  EXPECT_NE(out.find("\"region\": \"bootloader_copies\", \"equal\": false"), std::string::npos) << out;
  EXPECT_NE(out.find("\"region\": \"registry_blocks\", \"blocks\": [33]"), std::string::npos) << out;
}

}  // namespace
}  // namespace nimbrel::testing

namespace nimbrel::testing {
namespace {

TEST(InspectFreshNand, NoBadBlockTableBeforeTheDriverFirstRuns) {
  TempDir temp;
  const std::string dir = (temp.path() / "m").string();
  ASSERT_EQ(RunProcess({NIMBREL_SIM_BINARY, "create", dir, "--soc", "imx7", "--nand-bad-block", "77",
                        "--nand-id", "ecd35195"})
                .exit_code,
            0);
  const ProcessResult run = RunProcess({NIMBREL_SIM_BINARY, "inspect", dir});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const size_t at = run.out.find("chip id:");
  ASSERT_NE(at, std::string::npos) << run.out;
  // Stops before the first bootloader line, so only the chip and bad-block table lines are
  // compared.
  EXPECT_EQ(run.out.substr(at, run.out.find("bootloader copy 1:") - at),
            "chip id:            EC D3 51 95\n"
            "factory bad blocks: 77\n"
            "bad-block table 1:  block 2, not valid\n"
            "bad-block table 2:  block 3, not valid\n"
            "bad-block tables:   none valid (the driver builds one on first use)\n");
}

}  // namespace
}  // namespace nimbrel::testing
