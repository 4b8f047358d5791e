// nimbrel-sim nand-page on a module whose pages were programmed through the
// models and then damaged in the image.
#include <gtest/gtest.h>

#include <string>

#include "nand_fixture.h"
#include "run_process.h"
#include "sim/module.h"

namespace nimbrel::sim {
namespace {

// Reuses the hardware fixture's chains, but on the image of a real module directory, so that the
// command run as a separate process reads what the models programmed.
class NandPageCommandTest : public NandHardwareTest {
 protected:
  // Replaces the base SetUp without calling it, so it has to fill medium_, memory_ and hw_ itself.
  // The hardware is built from the other two and comes last; BringUp then programs the page layout
  // that ECC writes need.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Module::Create(module_dir(), PresetConfig(SocKind::kImx7, StorageKind::kNand), &error)) << error;
    medium_ = FileMedium::Open(module_dir() / "nand.img", NandChip::kMediumBytes, &error);
    ASSERT_NE(medium_, nullptr) << error;
    memory_ = PhysicalMemory::Create(kRamBase, kRamBytes);
    hw_ = std::make_unique<NandHardware>(*medium_, *memory_, NandFaults{}, log_);
    BringUp();
  }
  std::filesystem::path module_dir() const { return dir_ / "m7"; }
  // Flips bit `bit` (0 = most significant) of raw byte `byte` of `page` in the image.
  void Damage(uint32_t page, uint32_t byte, int bit) {
    uint8_t stored = 0;
    const uint64_t at = uint64_t{page} * kPageBytes + byte;
    ASSERT_TRUE(medium_->Read(at, &stored, 1));
    // An exclusive or, so damaging the same bit twice restores it. Bit 0 is mask 0x80, bit 3 is
    // 0x10.
    stored ^= static_cast<uint8_t>(0x80 >> bit);
    ASSERT_TRUE(medium_->Write(at, &stored, 1));
  }
  testing::ProcessResult Page(const std::string& page) {
    // The command opens the image in another process, so pending writes must reach the file first.
    medium_->Flush();
    return testing::RunProcess({NIMBREL_SIM_BINARY, "nand-page", module_dir().string(), page});
  }
};

TEST_F(NandPageCommandTest, EccPageShowsEachChunksVerdictTheSwappedByteAndTheSectorInfo) {
  std::vector<uint8_t> data(2048, 0x11);
  // Bytes 2-5 are little-endian, so 78 56 34 12 prints as 0x12345678. Raw byte 2048 holds data
  // byte 1999, since 10 metadata bytes and three 13-byte parities precede it; it therefore shows
  // the 0x11 fill.
  const std::vector<uint8_t> meta = {0x5A, 0xFF, 0x78, 0x56, 0x34, 0x12, 0xFD, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(memory_->WritePhys(kDataPhys, data.data(), data.size()));
  ASSERT_TRUE(memory_->WritePhys(kAuxPhys, meta.data(), meta.size()));
  ASSERT_TRUE(ProgramPage(300, true));
  // Chunk 1 with its parity covers raw bytes 535 to 1059, so both flips fall in it.
  Damage(300, 600, 0);
  Damage(300, 601, 3);
  // Nine flips in chunk 2, which starts at raw byte 1060: one more than the code can correct.
  for (int i = 0; i < 9; ++i) Damage(300, 1100 + i, 0);
  const testing::ProcessResult run = Page("300");
  EXPECT_EQ(run.err, "");
  // An uncorrectable chunk is a finding to print, not a failure of the command.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            "page 0x12c (block 4, page 44): ECC page\n"
            "chunk 0 (metadata + data 0-511): clean\n"
            "chunk 1 (data 512-1023): 2 bits corrected\n"
            "chunk 2 (data 1024-1535): uncorrectable\n"
            "chunk 3 (data 1536-2047): clean\n"
            "swapped byte: metadata byte 0 = 0x5a (data byte 1999); raw byte 2048 = 0x11 (factory marker position)\n"
            "sector info (metadata bytes 2-9): reserved1 0x12345678, OEM reserved 0xfd, bad block 0xff, "
            "reserved2 0xffff\n");
}

TEST_F(NandPageCommandTest, RawPagesAndErasedPagesAndRefusals) {
  // Page numbers may be hexadecimal: 0x40 is 64, the first page of block 1 at 64 pages a block.
  // Nothing was programmed, so its bytes read 0xff.
  testing::ProcessResult run = Page("0x40");
  EXPECT_EQ(run.out,
            "page 0x40 (block 1, page 0): raw page, no ECC\n"
            "factory marker (raw byte 2048): 0xff\n"
            "sector info (spare bytes 2-9): reserved1 0xffffffff, OEM reserved 0xff, bad block 0xff, reserved2 0xffff\n");
  // The next page of the same block is just as empty, yet is reported by chunk.
  run = Page("65");
  EXPECT_NE(run.out.find("chunk 0 (metadata + data 0-511): erased\n"), std::string::npos) << run.out;
  struct Refusal {
    std::string page;
    int exit_code;
    std::string err;
  };
  // 4096 blocks of 64 pages make 262144 the first number past the end. A number out of range exits
  // with 1, text that is no number with 2.
  const Refusal refusals[] = {
      {"262144", 1, "nimbrel-sim: nand-page: page 262144 is beyond the last page (262143)\n"},
      {"x", 2, "nimbrel-sim: nand-page: 'x' is not a page number (see 'nimbrel-sim nand-page --help')\n"},
  };
  for (const Refusal& r : refusals) {
    run = Page(r.page);
    EXPECT_EQ(run.exit_code, r.exit_code);
    EXPECT_EQ(run.err, r.err);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace nimbrel::sim
