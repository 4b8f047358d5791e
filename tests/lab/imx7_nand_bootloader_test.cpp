// The i.MX7 NAND bootloader copies through the built binaries: a copy that
// fails or is cut while it is written is never the one boot takes, a copy
// the medium cannot prove whole is said to be so, and a config block cut
// while it is written is reported torn by boot, verify and inspect.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lab_tools.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

class Imx7NandBootloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sim({"create", module_, "--soc", "imx7"}).exit_code, 0);
    Put("old.img", Imx7BootImage(256 * 1024, 1));
    Put("new.img", Imx7BootImage(320 * 1024, 2));
  }
  void Put(const std::string& name, const std::string& bytes) {
    WriteHostFile(fs::path(module_) / "files" / "USB HD" / "IMAGES" / name, bytes);
  }
  std::string File(const std::string& name) const {
    return (fs::path(module_) / "files" / "USB HD" / "IMAGES" / name).string();
  }
  ProcessResult Update(const std::string& section, const std::string& name) {
    return Nimbrel(module_, {"/u " + section + ",raw,\\USB HD\\IMAGES\\" + name});
  }
  std::string BootLine(const std::string& step) {
    const std::string out = Sim({"boot", module_}).out;
    const size_t at = out.find(step + ":");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  }

  TempDir temp_;
  std::string module_ = (temp_.path() / "m7").string();
};

const char kOldSecondCopy[] = "second copy (blocks 16-27): 128 pages decode, the 262144 bytes its boot data give";

// A 320 KiB bootloader over a 256 KiB one with every program of block 6
// failing: the first copy fails, the second stands, the update succeeds
// (one copy is enough), and the first copy's first block is left erased,
// so boot takes the second.
TEST_F(Imx7NandBootloaderTest, AFailedFirstCopyIsPassedOver) {
  ASSERT_EQ(Update("bootloader", "old.img").exit_code, 1);
  ASSERT_TRUE(SetModuleKnob(module_, "nand_program_fails", "6"));
  const ProcessResult update = Update("bootloader", "new.img");
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_NE(update.err.find("bootloader updated"), std::string::npos) << update.err;
  ASSERT_TRUE(SetModuleKnob(module_, "nand_program_fails", "none"));
  EXPECT_EQ(BootLine("bootloader"),
            "bootloader:    found    first copy (blocks 4-15) blank; second copy (blocks 16-27): 160 pages decode, "
            "the 327680 bytes its boot data give");
  // The first copy's own blocks: 4 erased, 5 and 6 programmed before it.
  EXPECT_EQ(Sim({"verify", module_, "bootloader", File("new.img")}).out,
            "differs: first copy (blocks 4-15): byte 0 (block 4 page 0) is 0xff, the file has 0x2\n");
}

// The update cut by a power cut at the erase of block 4 (the first
// operation) and at two points further into the first copy: the first copy
// is never taken, the old second copy boots.
TEST_F(Imx7NandBootloaderTest, APowerCutInTheFirstCopyLeavesTheSecondTaken) {
  const struct {
    int write;  // the device write the power is cut at
    const char* first_copy;
  } cases[] = {
      {1, "first copy (blocks 4-15) blank; "},    // the erase of block 4
      {2, "first copy (blocks 4-15) blank; "},    // block 5's
      {3, "first copy (blocks 4-15) blank; "},    // block 6's
      {66, "first copy (blocks 4-15) blank; "},   // inside block 5
      {131, "first copy (blocks 4-15) page 0x11e does not decode; "},  // block 4, page 30
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("power cut at device write " + std::to_string(c.write));
    ASSERT_TRUE(SetModuleKnob(module_, "cut_power_at_write", "none"));
    ASSERT_EQ(Update("bootloader", "old.img").exit_code, 1);
    ASSERT_TRUE(SetModuleKnob(module_, "cut_power_at_write", std::to_string(c.write)));
    const ProcessResult update = Update("bootloader", "new.img");
    EXPECT_NE(update.err.find("nimbrel: power cut after "), std::string::npos) << update.err;
    ASSERT_TRUE(SetModuleKnob(module_, "cut_power_at_write", "none"));
    EXPECT_EQ(BootLine("bootloader"), std::string("bootloader:    found    ") + c.first_copy + kOldSecondCopy);
  }
}

// Without a boot header the length of a copy is where its programmed pages
// end; inside the first block a cut cannot be told from a shorter image,
// so boot cannot tell whether the module boots.
TEST_F(Imx7NandBootloaderTest, AHeaderlessCopyInsideItsFirstBlockIsUnsure) {
  std::string headerless(5000, '\x42');
  Put("short.img", headerless);
  Put("nk.bin", TwoRecordBin());
  ASSERT_EQ(Update("bootloader", "short.img").exit_code, 1);
  ASSERT_EQ(Nimbrel(module_, {"/u os,bin,\\USB HD\\IMAGES\\nk.bin"}).exit_code, 1);
  const ProcessResult boot = Sim({"boot", module_});
  EXPECT_EQ(boot.exit_code, 1);
  const std::string line =
      "bootloader unsure: first copy (blocks 4-15): 3 pages decode, no boot header: a cut inside block 4 cannot be "
      "told from a shorter image";
  EXPECT_EQ(LastLine(boot.out), "cannot tell whether it boots (" + line + ")") << boot.out;
  // Three blocks of it are whole: the good block after them is erased.
  Put("long.img", std::string(3 * 64 * 2048, '\x42'));
  ASSERT_EQ(Update("bootloader", "long.img").exit_code, 1);
  EXPECT_EQ(BootLine("bootloader"), "bootloader:    found    first copy (blocks 4-15): 192 pages decode");
  // A shorter one over it: the block after the new copy is erased with it,
  // so the old copy's third block does not carry it on.
  Put("two.img", std::string(2 * 64 * 2048 - 100, '\x24'));
  ASSERT_EQ(Update("bootloader", "two.img").exit_code, 1);
  EXPECT_EQ(BootLine("bootloader"), "bootloader:    found    first copy (blocks 4-15): 128 pages decode");
  EXPECT_EQ(Sim({"verify", module_, "bootloader", File("two.img")}).exit_code, 0);
}

// Boot data the ROM cannot load from: a copy of them is damaged, and the
// other copy, the same file, too.
TEST_F(Imx7NandBootloaderTest, BootDataOutOfPlaceMakeACopyDamaged) {
  const struct {
    size_t at;  // byte of the image changed to `word`
    uint32_t word;
    const char* why;
  } cases[] = {
      {0x410, 0x877FF000, "the IVT's boot data 0x877ff000 lie outside the copy's region"},  // below the IVT
      {0x424, 0x200000, "boot data length 0x200000 is no image length in the copy's 12 good blocks"},
      {0x424, 0x100, "boot data length 0x100 is no image length in the copy's 12 good blocks"},
  };
  for (const auto& c : cases) {
    std::string image = Imx7BootImage(8192, 3);
    for (int b = 0; b < 4; ++b) image[c.at + b] = static_cast<char>(c.word >> (8 * b));
    Put("odd.img", image);
    ASSERT_EQ(Update("bootloader", "odd.img").exit_code, 1);
    EXPECT_EQ(BootLine("bootloader"), std::string("bootloader:    damaged  first copy (blocks 4-15) ") + c.why +
                                          "; second copy (blocks 16-27) " + c.why);
  }
}

// The config block has one place and is programmed page by page: its update
// cut after the erase and two pages leaves the marker and a torn record,
// which boot, verify and inspect report as torn, never as found.
TEST_F(Imx7NandBootloaderTest, AConfigBlockCutWhileWrittenIsTorn) {
  std::string config = "KAVOLINCONFIGBLK";
  for (int i = 0; i < 8192; ++i) config += static_cast<char>(i % 251);
  Put("config.cfg", config);
  ASSERT_EQ(Update("configblock", "config.cfg").exit_code, 1);  // the driver's first run writes its table
  ASSERT_TRUE(SetModuleKnob(module_, "cut_power_at_write", "4"));
  EXPECT_NE(Update("configblock", "config.cfg").err.find("nimbrel: power cut after "), std::string::npos);
  ASSERT_TRUE(SetModuleKnob(module_, "cut_power_at_write", "none"));
  const std::string torn = "block 28: torn, the marker but page 2 of its 8208-byte record does not decode";
  EXPECT_EQ(BootLine("config block"), "config block:  damaged  " + torn + " (the bootloader's defaults)");
  EXPECT_EQ(Sim({"verify", module_, "configblock", File("config.cfg")}).out, "differs: config block: " + torn + "\n");
  const std::string inspect = Sim({"inspect", module_}).out;
  EXPECT_NE(inspect.find("config block:       " + torn + "\n"), std::string::npos) << inspect;
}

}  // namespace
}  // namespace nimbrel::testing
