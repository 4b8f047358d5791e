// nimbrel-sim on a Vybrid module after the system wrote it: inspect names
// what lies where, nand-page decodes a page as the flash driver does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "run_process.h"
#include "vybrid_flash_fixture.h"

namespace nimbrel::testing {
namespace {

// The words after the magic at the start of a registry block, as the kernel
// writes them.
struct RegistryHeader {
  uint32_t generation, index, count, length;
};

class VybridLabToolsTest : public VybridFlashTest {
 protected:
  // A registry block's first page: the magic, then `header` in
  // little-endian words, then pattern bytes.
  void PutRegistryHeader(uint32_t block, const RegistryHeader& header) {
    Bytes first = PatternBytes(kVyData, block);
    std::memcpy(first.data(), kRegistryMagic, sizeof kRegistryMagic);
    const uint32_t words[4] = {header.generation, header.index, header.count, header.length};
    for (size_t w = 0; w < 4; ++w) {
      for (size_t b = 0; b < 4; ++b) first[16 + 4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    }
    PutPage(block * kVyPagesPerBlock, first);
  }
  std::string Sim(const std::vector<std::string>& args) {
    module_->Close();  // the tools open the module themselves
    std::vector<std::string> argv = {NIMBREL_SIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult run = RunProcess(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    module_->Open();
    driver_ = module_->session().module().flash_driver();
    return run.out;
  }
};

TEST_F(VybridLabToolsTest, InspectShowsTheRegionsAndWhetherListedBlocksDecode) {
  PutConfigBlock(6);
  PutPage(64, PatternBytes(kVyData, 1));
  PutRegistryHeader(100, {.generation = 3, .index = 1, .count = 5, .length = 4000});
  PutPage(128 * kVyPagesPerBlock, PatternBytes(kVyData, 2));
  PutPage(127 * kVyPagesPerBlock, PatternBytes(kVyData, 3));
  driver_->faults().nand.flips.clear();
  VybridNandLayout record = KernelRecord();
  record.imageBlocks[0] = 128;
  record.imageBlocks[1] = 127;
  record.splashBlocks[0] = 120;
  record.badBlocks[0] = 3;
  SetRecord(record);
  // Block 127's first page damaged beyond correction in the stored bytes.
  const uint8_t junk[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_TRUE(driver_->ProgramRaw(127 * kVyPagesPerBlock, 0, junk, sizeof junk));
  const std::string out = Sim({"inspect", module_->dir().string()});
  const std::string regions = out.substr(out.find("record:"));
  EXPECT_EQ(regions,
            "record:             flashSizeMB 16, raw region blocks 0..128, blocks above are the flash driver's\n"
            "bootloader:         blocks with data in 1-9 1; bad none\n"
            "config block:       block 6 (marker KAVOLINCONFIGBLK), 1 pages decode\n"
            "image blocks:       2 of 512: 128 127, 1 decode\n"
            "splash blocks:      1 of 16: 120, 1 decode\n"
            "bad blocks:         1 of 80: 3\n"
            "extra blocks:       0 of 8: none\n"
            "registry blocks:    100 (generation 3, 2 of 5, 4000 bytes)\n"
            // Made when the module started, with the record's 64 MiB: the disk then began at block 513.
            "partition:          DSK0: Part00: sectors 0x0..0x5feff, 0xbfe0000 bytes (196480 KiB), type 0x0b, volume "
            "\\FlashDisk, 0x0 bytes (0 bytes) used\n");
}

TEST_F(VybridLabToolsTest, NandPageGivesEachChunksVerdict) {
  PutPage(5 * kVyPagesPerBlock, PatternBytes(kVyData, 4));
  const uint8_t flipped[1] = {0x00};  // data byte 600: up to 8 bits at 0
  ASSERT_TRUE(driver_->ProgramRaw(5 * kVyPagesPerBlock, 600, flipped, 1));
  ASSERT_TRUE(driver_->ProgramRaw(5 * kVyPagesPerBlock, 1100, std::vector<uint8_t>(4, 0).data(), 4));
  const std::string out = Sim({"nand-page", module_->dir().string(), "320"});
  const Bytes before = PatternBytes(kVyData, 4);
  int bits600 = 0;
  for (uint8_t v = before[600]; v != 0; v &= v - 1) ++bits600;
  int bits1100 = 0;
  for (int i = 0; i < 4; ++i) {
    for (uint8_t v = before[1100 + i]; v != 0; v &= v - 1) ++bits1100;
  }
  const auto verdict = [](int bits) {
    if (bits == 0) return std::string("clean");
    if (bits > 8) return std::string("uncorrectable");
    return std::to_string(bits) + (bits == 1 ? " bit corrected" : " bits corrected");
  };
  EXPECT_EQ(out,
            "page 0x140 (block 5, page 0): flash driver page\n"
            "chunk 0 (data 0-511, parity at spare 12): clean\n"
            "chunk 1 (data 512-1023, parity at spare 25): " +
                verdict(bits600) +
                "\n"
                "chunk 2 (data 1024-1535, parity at spare 38): " +
                verdict(bits1100) +
                "\n"
                "chunk 3 (data 1536-2047, parity at spare 51): clean\n"
                "bad-block mark (spare 0-3): ff ff ff ff\n");
}

}  // namespace
}  // namespace nimbrel::testing
