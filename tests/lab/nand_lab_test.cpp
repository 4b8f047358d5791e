// boot and verify on the raw-NAND boards through the built binaries: a fresh
// module, one flashed whole by nimbrel, and (Vybrid) the OS image writer cut
// by a power cut at points through its work.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lab_tools.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

// A NAND config-block file: the marker and 8192 bytes of data.
std::string ConfigBlockFile() {
  std::string bytes = "KAVOLINCONFIGBLK";
  for (int i = 0; i < 8192; ++i) bytes += static_cast<char>(i % 251);
  return bytes;
}

// The maker's bitmap of 2 x 1 pixels: "KV", pixel offset 138, a 124-byte
// header of width, height, 16 bits a pixel and bit fields.
std::string KvBitmap() {
  std::string bmp(138, '\0');
  auto put = [&bmp](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp[at + i] = static_cast<char>(v >> (8 * i));
  };
  bmp[0] = 'K';
  bmp[1] = 'V';
  put(2, 138 + 4, 4);
  put(10, 138, 4);
  put(14, 124, 4);
  put(18, 2, 4);
  put(22, 1, 4);
  put(26, 1, 2);
  put(28, 16, 2);
  put(30, 3, 4);
  return bmp + std::string("\x1f\x00\xe0\x07", 4);
}

class NandLabTest : public ::testing::TestWithParam<const char*> {
 protected:
  void Create(const std::string& module, const char* soc) {
    ASSERT_EQ(Sim({"create", module, "--soc", soc}).exit_code, 0);
    const fs::path images = fs::path(module) / "files" / "USB HD" / "IMAGES";
    WriteHostFile(images / "boot.img", PatternBootloader());
    WriteHostFile(images / "config.cfg", ConfigBlockFile());
    WriteHostFile(images / "nk.bin", TwoRecordBin());
    WriteHostFile(images / "logo.kss", vybrid() ? std::string(5000, '\x5a') : KvBitmap());
  }
  bool vybrid() const { return std::string(GetParam()) == "vybrid"; }
  // Bootloader, config block, OS image and splash screen through the tool.
  void FlashAll(const std::string& module) {
    const ProcessResult run = Nimbrel(module, {"/u bootloader,raw,\\USB HD\\IMAGES\\boot.img",
                                               "/u configblock,raw,\\USB HD\\IMAGES\\config.cfg",
                                               "/u os,bin,\\USB HD\\IMAGES\\nk.bin",
                                               "/u splashscreen,raw,\\USB HD\\IMAGES\\logo.kss"});
    ASSERT_EQ(run.exit_code, 1) << run.err;
  }
  std::string Image(const std::string& module, const char* name) const {
    return (fs::path(module) / "files" / "USB HD" / "IMAGES" / name).string();
  }

  TempDir temp_;
  std::string module_ = (temp_.path() / "module").string();
};

INSTANTIATE_TEST_SUITE_P(Boards, NandLabTest, ::testing::Values("imx7", "vybrid"));

TEST_P(NandLabTest, BootsAfterAFullFlashThroughTheTool) {
  Create(module_, GetParam());
  FlashAll(module_);
  const ProcessResult run = Sim({"boot", module_});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out,
            vybrid() ? "bootloader:    found    blocks 1 2 3 of 1-9: 147 pages decode\n"
                       "config block:  found    block 5: marker KAVOLINCONFIGBLK\n"
                       "registry:      found    1 registry blocks, the highest 512\n"
                       "os image:      found    40 listed blocks, 2560 pages decode (first block 511)\n"
                       "splash screen: found    1 listed blocks, 3 pages decode (first block 471)\n"
                       "boots (OS image in 40 NAND blocks)\n"
                     : "bootloader:    found    first copy (blocks 4-15): 147 pages decode\n"
                       "config block:  found    block 28: marker KAVOLINCONFIGBLK\n"
                       "registry:      found    1 registry blocks, the highest 33\n"
                       "os image:      found    40 listed blocks, 2560 pages decode (first block 4095)\n"
                       "splash screen: found    1 listed blocks, 1 pages decode (first block 4055)\n"
                       "boots (OS image in 40 NAND blocks)\n");
}

// Each file is held in its section; a file of other content is not, and the
// first difference is named by its block and page.
TEST_P(NandLabTest, VerifyNamesTheFirstDifference) {
  Create(module_, GetParam());
  FlashAll(module_);
  WriteHostFile(temp_.path() / "other.bin",
                BinImage(0x80000000, 0x200, {{0x80000000, "abcd"}, {0x80000100, "efghijkL"}}));
  WriteHostFile(temp_.path() / "two-windows.bin",
                BinImage(0x80000000, 0x600000, {{0x80000000, "abcd"}, {0x80500000, "efgh"}}));
  std::string other_boot = PatternBootloader();
  other_boot[2048 * 64 + 5] ^= 1;  // byte 131077, 0x23: in the first page of the second block
  WriteHostFile(temp_.path() / "other.img", other_boot);
  std::string other_config = ConfigBlockFile();
  other_config[8207] ^= 0x40;  // 8191 % 251 = 0x9f, in the fifth page
  WriteHostFile(temp_.path() / "other.cfg", other_config);
  const std::string image_block = vybrid() ? "511" : "4095";
  const std::string boot_block = vybrid() ? "2" : "5";
  const std::string config_block = vybrid() ? "5" : "28";
  const struct {
    const char* section;
    std::string file;
    int exit_code;
    std::string last_line;
  } cases[] = {
      {"os", Image(module_, "nk.bin"), 0, "the os section holds " + Image(module_, "nk.bin")},
      {"splashscreen", Image(module_, "logo.kss"), 0, "the splashscreen section holds " + Image(module_, "logo.kss")},
      {"bootloader", Image(module_, "boot.img"), 0, "the bootloader section holds " + Image(module_, "boot.img")},
      {"configblock", Image(module_, "config.cfg"), 0, "the configblock section holds " + Image(module_, "config.cfg")},
      {"os", (temp_.path() / "other.bin").string(), 1,
       "differs: record 2 at 0x80000100: byte 7 (block " + image_block + " page 0) is 0x6c, the file has 0x4c"},
      {"os", (temp_.path() / "two-windows.bin").string(), 1,
       "differs: layout record: 40 image blocks listed, the image's 2 windows takes 80"},
      {"bootloader", (temp_.path() / "other.img").string(), 1,
       std::string("differs: ") + (vybrid() ? "bootloader (blocks 1-9)" : "first copy (blocks 4-15)") + ": byte 131077 (block " +
           boot_block + " page 0) is 0x23, the file has 0x22"},
      {"configblock", (temp_.path() / "other.cfg").string(), 1,
       "differs: config block (block " + config_block + "): byte 8207 (block " + config_block +
           " page 4) is 0x9f, the file has 0xdf"},
      {"configblock", Image(module_, "nk.bin"), 1, "differs: the file is shorter than a config block (8208 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.file);
    const ProcessResult run = Sim({"verify", module_, c.section, c.file});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(LastLine(run.out), c.last_line);
  }
  EXPECT_EQ(Sim({"verify", module_, "spl", Image(module_, "nk.bin")}).exit_code, 2);
  const ProcessResult json = Sim({"verify", module_, "os", (temp_.path() / "other.bin").string(), "--json"});
  EXPECT_EQ(json.out, "{\"section\":\"os\",\"equal\":false,\"difference\":\"record 2 at 0x80000100: byte 7 (block " +
                          image_block + " page 0) is 0x6c, the file has 0x4c\"}\n");
}

TEST(VybridBootTest, FreshModuleHasNoOsImage) {
  TempDir temp;
  const std::string module = (temp.path() / "v").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "vybrid"}).exit_code, 0);
  const ProcessResult run = Sim({"boot", module});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out,
            "bootloader:    found    block 1 of 1-9: 48 pages decode (boot header: 98304 bytes)\n"
            "config block:  found    block 5: marker KAVOLINCONFIGBLK\n"
            "registry:      found    1 registry blocks, the highest 512\n"
            "os image:      missing  the layout record lists no block\n"
            "splash screen: missing  the layout record lists no block\n"
            "does not boot (os image missing: the layout record lists no block)\n");
  const ProcessResult json = Sim({"boot", module, "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(LastLine(json.out).substr(LastLine(json.out).find(",\"verdict\":")),
            ",\"verdict\":\"does not boot (os image missing: the layout record lists no block)\"}");
}

// Puts the power-cut knob in module.conf: the power goes after n NAND
// programs or erases (at device write n + 1).
void CutPowerAfter(const std::string& module, std::optional<uint64_t> n) {
  ASSERT_TRUE(SetModuleKnob(module, "cut_power_at_write", n ? std::to_string(*n + 1) : "none"));
}

// From a module that boots an older image, the new image's update cut at
// points through its 40 erases and 2560 programs (every operation of its
// first block, both sides of block boundaries, its last operations). Boot
// says "boots" only when the OS image list holds all of the old image or
// all of the new one.
TEST(VybridBootTest, PowerCutInTheOsWriterNeverBootsAHalfWrittenImage) {
  TempDir temp;
  const std::string module = (temp.path() / "v").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "vybrid"}).exit_code, 0);
  const std::string old_image = BinImage(0x80000000, 0x3000, {{0x80000000, std::string(0x2800, 'o')}});
  const std::string new_image = BinImage(0x80000000, 0x60000, {{0x80000000, std::string(0x1000, 'n')},
                                                               {0x80040000, std::string(0x1800, 'N')}});
  const fs::path images = temp.path() / "v" / "files" / "USB HD" / "IMAGES";
  WriteHostFile(images / "old.bin", old_image);
  WriteHostFile(images / "new.bin", new_image);
  std::vector<uint64_t> points;
  for (uint64_t n = 0; n <= 66; ++n) points.push_back(n);
  for (uint64_t block = 2; block < 40; block += 3) {
    for (uint64_t n : {block * 65 - 1, block * 65, block * 65 + 1}) points.push_back(n);
  }
  for (uint64_t n : {2597, 2598, 2599, 2600}) points.push_back(n);
  uint64_t cut_runs = 0;
  for (uint64_t n : points) {
    SCOPED_TRACE("power cut after " + std::to_string(n) + " operations");
    CutPowerAfter(module, std::nullopt);
    ASSERT_EQ(Nimbrel(module, {"/u os,bin,\\USB HD\\IMAGES\\old.bin"}).exit_code, 1);
    CutPowerAfter(module, n);
    const ProcessResult update = Nimbrel(module, {"/u os,bin,\\USB HD\\IMAGES\\new.bin"});
    // The power cut ends the process and says so.
    const bool completed = update.err.find("nimbrel: power cut after ") == std::string::npos;
    CutPowerAfter(module, std::nullopt);
    const ProcessResult boot = Sim({"boot", module});
    const bool holds_old = Sim({"verify", module, "os", (images / "old.bin").string()}).exit_code == 0;
    const bool holds_new = Sim({"verify", module, "os", (images / "new.bin").string()}).exit_code == 0;
    if (completed) {
      EXPECT_EQ(update.exit_code, 1) << update.err;
      EXPECT_EQ(n, 2600u);
      EXPECT_EQ(LastLine(boot.out), "boots (OS image in 40 NAND blocks)");
      EXPECT_TRUE(holds_new);
      continue;
    }
    ++cut_runs;
    if (boot.exit_code == 0) {
      EXPECT_TRUE(holds_old || holds_new) << boot.out;
    } else {
      EXPECT_EQ(boot.exit_code, 1) << boot.err;
      EXPECT_EQ(LastLine(boot.out), "does not boot (os image missing: the layout record lists no block)");
    }
  }
  EXPECT_EQ(cut_runs, points.size() - 1);
}

// The splash writer cut after every one of its operations (3 erases and 147
// programs for 300,000 bytes, then the erase of the old splash's block once
// the new list is stored): the splash step is found only when the list holds
// the whole new splash or the whole old one.
TEST(VybridBootTest, PowerCutAtEveryPointOfTheSplashWriter) {
  TempDir temp;
  const std::string module = (temp.path() / "v").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "vybrid"}).exit_code, 0);
  const fs::path images = temp.path() / "v" / "files" / "USB HD" / "IMAGES";
  WriteHostFile(images / "old.dat", std::string(5000, 'o'));
  WriteHostFile(images / "new.dat", PatternBootloader());
  bool completed = false;
  for (uint64_t n = 0; !completed && n < 200; ++n) {
    SCOPED_TRACE("power cut after " + std::to_string(n) + " operations");
    CutPowerAfter(module, std::nullopt);
    ASSERT_EQ(Nimbrel(module, {"/u splashscreen,raw,\\USB HD\\IMAGES\\old.dat"}).exit_code, 1);
    CutPowerAfter(module, n);
    const ProcessResult update = Nimbrel(module, {"/u splashscreen,raw,\\USB HD\\IMAGES\\new.dat"});
    completed = update.err.find("nimbrel: power cut after ") == std::string::npos;
    CutPowerAfter(module, std::nullopt);
    const std::string boot = Sim({"boot", module}).out;
    const std::string splash = boot.substr(boot.find("splash screen:"));
    const bool holds_old = Sim({"verify", module, "splashscreen", (images / "old.dat").string()}).exit_code == 0;
    const bool holds_new = Sim({"verify", module, "splashscreen", (images / "new.dat").string()}).exit_code == 0;
    if (completed) {
      EXPECT_EQ(n, 151u);
      EXPECT_TRUE(holds_new);
    } else if (splash.rfind("splash screen: found", 0) == 0) {
      EXPECT_TRUE(holds_old || holds_new) << splash;
    } else {
      EXPECT_EQ(splash.substr(0, splash.find('\n')), "splash screen: missing  the layout record lists no block");
    }
  }
  EXPECT_TRUE(completed);
}

// The bootloader writer cut after each of its operations (3 erases: its two
// blocks and the older bootloader's third; then 6 programs of block 2 and
// 64 of block 1, which it writes last): boot finds the bootloader only when
// it is the whole old file or the whole new one, and otherwise says it is
// missing or damaged (torn).
TEST(VybridBootTest, PowerCutInTheBootloaderWriterNeverBootsATornOne) {
  TempDir temp;
  const std::string module = (temp.path() / "v").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "vybrid"}).exit_code, 0);
  const fs::path images = temp.path() / "v" / "files" / "USB HD" / "IMAGES";
  WriteHostFile(images / "old.img", PatternBootloader());
  WriteHostFile(images / "new.img", std::string(70 * 2048 - 100, 'n'));
  uint64_t torn = 0;
  bool completed = false;
  for (uint64_t n = 0; !completed && n < 100; ++n) {
    SCOPED_TRACE("power cut after " + std::to_string(n) + " operations");
    CutPowerAfter(module, std::nullopt);
    ASSERT_EQ(Nimbrel(module, {"/u bootloader,raw,\\USB HD\\IMAGES\\old.img"}).exit_code, 1);
    CutPowerAfter(module, n);
    const ProcessResult update = Nimbrel(module, {"/u bootloader,raw,\\USB HD\\IMAGES\\new.img"});
    completed = update.err.find("nimbrel: power cut after ") == std::string::npos;
    CutPowerAfter(module, std::nullopt);
    const std::string boot = Sim({"boot", module}).out;
    const std::string line = boot.substr(0, boot.find('\n'));
    const bool holds_old = Sim({"verify", module, "bootloader", (images / "old.img").string()}).exit_code == 0;
    const bool holds_new = Sim({"verify", module, "bootloader", (images / "new.img").string()}).exit_code == 0;
    if (completed) {
      EXPECT_EQ(n, 73u);
      EXPECT_EQ(line, "bootloader:    found    blocks 1 2 of 1-9: 70 pages decode");
      EXPECT_TRUE(holds_new);
      continue;
    }
    if (n == 0) {
      EXPECT_EQ(line, "bootloader:    found    blocks 1 2 3 of 1-9: 147 pages decode");
      EXPECT_TRUE(holds_old);
      continue;
    }
    EXPECT_TRUE(line.rfind("bootloader:    missing  ", 0) == 0 || line.rfind("bootloader:    damaged  torn: ", 0) == 0)
        << line;
    torn += line.rfind("bootloader:    damaged  torn: ", 0) == 0 ? 1 : 0;
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(torn, 71u);  // all 72 cuts but the one after the third erase, which leaves the blocks blank
}

}  // namespace
}  // namespace nimbrel::testing
