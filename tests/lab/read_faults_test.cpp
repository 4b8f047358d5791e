// The lab reads the NAND through the chip model with the module's read
// faults, so boot and verify say what the module's loader would read; with
// --no-faults every reading command shows the stored bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lab_tools.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

// `count` flips of bit 3 in bytes 20, 21, ... of raw page `page`: all in
// the page's first code word on both boards (the i.MX7's metadata and data
// bytes 0-521, the Vybrid's data bytes 0-511), whose code corrects 8.
std::string Flips(uint32_t page, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + std::to_string(page) + ":" + std::to_string(20 + i) + ":3";
  return text;
}

class ReadFaultsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sim({"create", module_, "--soc", GetParam()}).exit_code, 0);
    const fs::path images = fs::path(module_) / "files" / "USB HD" / "IMAGES";
    WriteHostFile(images / "boot.img", PatternBootloader());
    WriteHostFile(images / "nk.bin", TwoRecordBin());
    const ProcessResult run =
        Nimbrel(module_, {"/u bootloader,raw,\\USB HD\\IMAGES\\boot.img", "/u os,bin,\\USB HD\\IMAGES\\nk.bin"});
    ASSERT_EQ(run.exit_code, 1) << run.err;
    clean_boot_ = Sim({"boot", module_});
    ASSERT_EQ(clean_boot_.exit_code, 0) << clean_boot_.out;
    ASSERT_EQ(LastLine(clean_boot_.out), "boots (OS image in 40 NAND blocks)");
  }
  bool vybrid() const { return std::string(GetParam()) == "vybrid"; }
  std::string Image(const char* name) const { return (fs::path(module_) / "files" / "USB HD" / "IMAGES" / name).string(); }
  // The first page of the bootloader (of its first copy on the i.MX7).
  uint32_t BootPage() const { return vybrid() ? 64 : 256; }

  TempDir temp_;
  std::string module_ = (temp_.path() / "module").string();
  ProcessResult clean_boot_;
};

INSTANTIATE_TEST_SUITE_P(Boards, ReadFaultsTest, ::testing::Values("imx7", "vybrid"));

TEST_P(ReadFaultsTest, RandomFlipsPastTheCodeStopTheBootAndNoFaultsReadsTheStoredBytes) {
  ASSERT_TRUE(SetModuleKnob(module_, "nand_random_flips", "20"));
  const ProcessResult boot = Sim({"boot", module_});
  EXPECT_EQ(boot.exit_code, 1) << boot.out;
  EXPECT_EQ(LastLine(boot.out),
            vybrid() ? "does not boot (bootloader damaged: block 1 page 0 does not decode)"
                     : "does not boot (bootloader damaged: first copy (blocks 4-15) page 0x100 does not decode; "
                       "second copy (blocks 16-27) page 0x400 does not decode)");
  // The flips start at the module's seed each run: the run repeats.
  EXPECT_EQ(Sim({"boot", module_}).out, boot.out);
  const ProcessResult stored = Sim({"boot", module_, "--no-faults"});
  EXPECT_EQ(stored.exit_code, 0);
  EXPECT_EQ(stored.out, clean_boot_.out);

  const ProcessResult verify = Sim({"verify", module_, "bootloader", Image("boot.img")});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_EQ(LastLine(verify.out), vybrid() ? "differs: bootloader (blocks 1-9): page 64 (block 1) does not decode"
                                           : "differs: first copy (blocks 4-15): page 256 (block 4) does not decode");
  const ProcessResult verify_stored = Sim({"verify", module_, "bootloader", Image("boot.img"), "--no-faults"});
  EXPECT_EQ(verify_stored.exit_code, 0) << verify_stored.out;
  EXPECT_EQ(LastLine(verify_stored.out), "the bootloader section holds " + Image("boot.img"));
  EXPECT_EQ(Sim({"verify", module_, "os", Image("nk.bin")}).exit_code, 1);
  EXPECT_EQ(Sim({"verify", module_, "os", Image("nk.bin"), "--no-faults"}).exit_code, 0);
}

// Up to 8 flipped bits a code word the loader corrects; 9 it cannot.
TEST_P(ReadFaultsTest, FixedFlipsInTheBootloadersFirstPage) {
  const std::string copy_blocks = vybrid() ? "blocks 1 2 3 of 1-9" : "first copy (blocks 4-15)";
  const struct {
    int flips;
    int boot_exit;
    std::string bootloader_line;
    int verify_exit;
  } cases[] = {
      {8, 0, "bootloader:    found    " + copy_blocks + ": 147 pages decode", 0},
      {9, vybrid() ? 1 : 0,
       vybrid() ? "bootloader:    damaged  block 1 page 0 does not decode"
                : "bootloader:    found    first copy (blocks 4-15) page 0x100 does not decode; second copy "
                  "(blocks 16-27): 147 pages decode",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flips);
    ASSERT_TRUE(SetModuleKnob(module_, "nand_flips", Flips(BootPage(), c.flips)));
    const ProcessResult boot = Sim({"boot", module_});
    EXPECT_EQ(boot.exit_code, c.boot_exit) << boot.out;
    EXPECT_EQ(boot.out.substr(0, boot.out.find('\n')), c.bootloader_line);
    EXPECT_EQ(Sim({"boot", module_, "--no-faults"}).out, clean_boot_.out);
    EXPECT_EQ(Sim({"verify", module_, "bootloader", Image("boot.img")}).exit_code, c.verify_exit);
    EXPECT_EQ(Sim({"verify", module_, "bootloader", Image("boot.img"), "--no-faults"}).exit_code, 0);
  }
}

// nand-page and read show the page as a read senses it, or as stored.
TEST_P(ReadFaultsTest, NandPageAndReadShowTheFlipsUnlessTheyAreLeftOut) {
  ASSERT_TRUE(SetModuleKnob(module_, "nand_flips", Flips(BootPage(), 1)));
  const std::string page = std::to_string(BootPage());
  const std::string chunk0 = vybrid() ? "chunk 0 (data 0-511, parity at spare 12): " : "chunk 0 (metadata + data 0-511): ";
  const ProcessResult sensed = Sim({"nand-page", module_, page});
  EXPECT_EQ(sensed.exit_code, 0) << sensed.err;
  EXPECT_NE(sensed.out.find(chunk0 + "1 bit corrected\n"), std::string::npos) << sensed.out;
  const ProcessResult stored = Sim({"nand-page", module_, page, "--no-faults"});
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_NE(stored.out.find(chunk0 + "clean\n"), std::string::npos) << stored.out;

  // Byte 20 of the page: the pattern's byte 20 (0x8c) on the Vybrid, data
  // byte 10 (0x46) after the i.MX7's ten metadata bytes; bit 3 flipped.
  const uint32_t page_bytes = vybrid() ? 2112 : 2160;
  const std::string at = std::to_string(uint64_t{BootPage()} * page_bytes + 20);
  const std::string stored_byte = vybrid() ? "\x8c" : "\x46";
  EXPECT_EQ(Sim({"read", module_, "nand", at, "1", "--no-faults"}).out, stored_byte);
  EXPECT_EQ(Sim({"read", module_, "nand", at, "1"}).out, std::string(1, static_cast<char>(stored_byte[0] ^ 0x08)));
  EXPECT_EQ(Sim({"read", module_, "user", "0", "1", "--no-faults"}).exit_code, 2);
}

// A factory-bad block's mark is stored, not a read fault: every reading has it.
TEST(ReadFaultsMarkTest, TheFactoryMarkStaysWithoutTheReadFaults) {
  TempDir temp;
  const std::string module = (temp.path() / "module").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "imx7", "--nand-bad-block", "7"}).exit_code, 0);
  const std::string marker = std::to_string(7 * 64 * 2160 + 2048);
  for (const char* faults : {"", "--no-faults"}) {
    SCOPED_TRACE(faults);
    std::vector<std::string> args = {"read", module, "nand", marker, "1"};
    if (*faults) args.push_back(faults);
    EXPECT_EQ(Sim(args).out, std::string(1, '\0'));
  }
}

}  // namespace
}  // namespace nimbrel::testing
