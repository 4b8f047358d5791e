// nimbrel-sim boot through the built binaries: a fresh module, one flashed
// whole by nimbrel, and the OS image writer cut at every sector it writes
// (a power cut): boot never says "boots" over an image that is not all there.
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

// An SPL as the boot ROM takes it: the vector table at 0x907400, boot data
// at 0x907420 giving an image length of 0x1400 (0x1000 bytes of SPL).
std::string Spl() {
  std::string spl(0x1000, '\x11');
  auto put = [&spl](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) spl[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, 0x402000D1);
  put(16, 0x907420);
  put(0x24, 0x1400);
  return spl;
}

// A legacy boot image of the 4 bytes "boot" with both CRCs right (worked out
// with zlib's crc32: the header's over the header with its CRC field zeroed).
std::string LegacyImage() {
  static const unsigned char header[64] = {
      0x27, 0x05, 0x19, 0x56, 0x3b, 0x6b, 0xde, 0x6a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
      0x17, 0x80, 0x00, 0x00, 0x17, 0x80, 0x00, 0x00, 0x46, 0xed, 0xae, 0xc4, 0x11, 0x02, 0x05, 0x00,
      'l',  'a',  'b',  0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  return std::string(reinterpret_cast<const char*>(header), 64) + "boot";
}

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sim({"create", module_, "--soc", "imx6", "--emmc-user-sectors", "0x4B000"}).exit_code, 0);
  }
  void PutImage(const std::string& name, const std::string& bytes) { WriteHostFile(images_ / name, bytes); }
  // Everything but the OS image: SPL, its bootloader, a splash block.
  void FlashBootChain() {
    PutImage("spl.imx", Spl());
    PutImage("u-boot.img", LegacyImage());
    PutImage("logo.kss", std::string("ECEC\x02\0\0\0\x01\0\0\0\xff\xff\0\0", 16));
    const ProcessResult run = Nimbrel(module_, {"/u spl,raw,\\USB HD\\IMAGES\\spl.imx",
                                                "/u bootloader,spl,\\USB HD\\IMAGES\\u-boot.img",
                                                "/u splashscreen,raw,\\USB HD\\IMAGES\\logo.kss"});
    ASSERT_EQ(run.exit_code, 1) << run.err;
  }
  // Puts the power-cut knob in module.conf: writes stop after n sectors.
  void StopWritesAfter(std::optional<uint64_t> n) {
    std::string conf = ReadHostFile(fs::path(module_) / "module.conf");
    const std::string key = "disk_write_stop_after = ";
    const size_t at = conf.find("\n" + key);
    ASSERT_NE(at, std::string::npos);
    const size_t end = conf.find('\n', at + 1);
    conf.replace(at + 1, end - at - 1, key + (n ? std::to_string(*n) : "none"));
    WriteHostFile(fs::path(module_) / "module.conf", conf);
  }

  TempDir temp_;
  std::string module_ = (temp_.path() / "module").string();
  fs::path images_ = temp_.path() / "module" / "files" / "USB HD" / "IMAGES";
};

TEST_F(BootTest, FreshModuleDoesNotBootAndSaysWhy) {
  const ProcessResult run = Sim({"boot", module_});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out,
            "boot flow:     found    user area (region base 0x600)\n"
            "vector table:  missing  user area sector 0x2: no i.MX vector table (first word 0x0)\n"
            "bootloader:    missing  user area sector 0x7: blank, and no legacy image at sector 0x8a\n"
            "config block:  missing  user area sector 0x504: blank (the bootloader's defaults)\n"
            "registry:      missing  no valid copy (the OS starts from its defaults)\n"
            "os image:      missing  user area sector 0xa600: no BIN descriptor (sector 0x4a5ff) and no compressed "
            "header\n"
            "splash screen: missing  user area sector 0x8600: no splash block\n"
            "does not boot (vector table missing: user area sector 0x2: no i.MX vector table (first word 0x0))\n");
}

TEST_F(BootTest, FullyFlashedModuleBootsIntoItsImage) {
  FlashBootChain();
  PutImage("nk.bin", TwoRecordBin());
  ASSERT_EQ(Nimbrel(module_, {"/u os,bin,\\USB HD\\IMAGES\\nk.bin", "/f"}).exit_code, 1);
  const ProcessResult run = Sim({"boot", module_});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out,
            "boot flow:     found    user area (region base 0x600)\n"
            "vector table:  found    user area sector 0x2: i.MX vector table, boot data 0x907420, SPL 4096 bytes\n"
            "bootloader:    found    user area sector 0x8a: legacy image 'lab', 4 bytes, CRCs right\n"
            "config block:  missing  user area sector 0x504: blank (the bootloader's defaults)\n"
            "registry:      found    copy A (user area sector 0x600), number 0xfffffffb\n"
            "os image:      found    user area sector 0xa600: BIN image of 512 bytes by its descriptor (sector "
            "0x4a5ff)\n"
            "splash screen: found    user area sector 0x8600: 2 x 1\n"
            "boots (BIN image of 512 bytes)\n");
  const ProcessResult json = Sim({"boot", module_, "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_NE(json.out.find("\"boots\":true"), std::string::npos);
  const std::string verdict = ",\"verdict\":\"boots (BIN image of 512 bytes)\"}\n";
  ASSERT_GT(json.out.size(), verdict.size());
  EXPECT_EQ(json.out.substr(json.out.size() - verdict.size()), verdict);
}

TEST_F(BootTest, BadLegacyCrcIsDamaged) {
  std::string legacy = LegacyImage();
  legacy[64] ^= 1;  // the data no longer match their CRC
  PutImage("spl.imx", Spl());
  PutImage("u-boot.img", legacy);
  ASSERT_EQ(Nimbrel(module_, {"/u spl,raw,\\USB HD\\IMAGES\\spl.imx", "/u bootloader,spl,\\USB HD\\IMAGES\\u-boot.img"})
                .exit_code,
            1);
  const ProcessResult run = Sim({"boot", module_});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(LastLine(run.out), "does not boot (bootloader damaged: user area sector 0x8a: legacy image data CRC wrong (4 bytes))");
  EXPECT_EQ(Sim({"boot"}).exit_code, 2);
  EXPECT_EQ(Sim({"boot", (temp_.path() / "nowhere").string()}).exit_code, 2);
}

// verify on the boot chain FlashBootChain wrote: each file is held in its
// section, and a file of another content or kind is not.
TEST_F(BootTest, VerifyFindsEachFileOfTheBootChain) {
  FlashBootChain();
  std::string other_spl = Spl();
  other_spl[0x800] ^= 0x10;
  PutImage("other.imx", other_spl);
  const struct {
    const char* section;
    const char* file;
    int exit_code;
    std::string last_line;
  } cases[] = {
      {"spl", "spl.imx", 0, "the spl section holds "},
      {"bootloader", "u-boot.img", 0, "the bootloader section holds "},
      {"splashscreen", "logo.kss", 0, "the splashscreen section holds "},
      {"spl", "other.imx", 1, "differs: SPL: byte 2048 (user area offset 0xc00) is 0x11, the file has 0x1"},
      {"bootloader", "spl.imx", 1, "differs: the file is no bootloader image (no mark, no legacy header)"},
      {"spl", "u-boot.img", 1, "differs: the file is no i.MX boot image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.file);
    const std::string file = (images_ / c.file).string();
    const ProcessResult run = Sim({"verify", module_, c.section, file});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(LastLine(run.out), c.exit_code == 0 ? c.last_line + file : c.last_line);
  }
}

// The i.MX7 eMMC board, its regions written straight to the media at the
// places of its layout: the bootloader at boot-partition sector 0, the OS
// image area at user sector 0xA002 and its descriptor at 0x4A001.
TEST(Imx7EmmcBootTest, WalksTheBootPartitionLayout) {
  TempDir temp;
  const std::string module = (temp.path() / "m7").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "imx7", "--storage", "emmc", "--emmc-user-sectors", "0x4B000"}).exit_code, 0);
  const ProcessResult fresh = Sim({"boot", module});
  EXPECT_EQ(fresh.exit_code, 1);
  EXPECT_EQ(LastLine(fresh.out), "does not boot (bootloader missing: boot partition sector 0x0: blank)");

  std::string descriptor(500, '\xff');
  descriptor += "06732754";
  descriptor += std::string("\x00\x30\x00\x00", 4);  // 0x3000 bytes
  const struct {
    const char* medium;
    const char* offset;
    std::string bytes;
  } writes[] = {
      {"boot", "0", std::string(0x400, '\x42')},
      {"user", "0x1400400", std::string(0x3000, '\x4f')},  // sector 0xA002
      {"user", "0x9400200", descriptor},                    // sector 0x4A001
  };
  for (const auto& w : writes) {
    ASSERT_EQ(RunProcess({NIMBREL_SIM_BINARY, "write", module, w.medium, w.offset}, w.bytes).exit_code, 0) << w.offset;
  }
  const ProcessResult run = Sim({"boot", module});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out,
            "boot flow:     found    boot partition (region base 0x2)\n"
            "bootloader:    found    boot partition sector 0x0: holds the bootloader\n"
            "config block:  found    boot partition sector 0x1f81: holds a block\n"
            "registry:      missing  no valid copy (the OS starts from its defaults)\n"
            "os image:      found    user area sector 0xa002: BIN image of 12288 bytes by its descriptor (sector "
            "0x4a001)\n"
            "splash screen: missing  user area sector 0x8002: no splash block\n"
            "boots (BIN image of 12288 bytes)\n");
}

// On the i.MX7 eMMC board too the OS loads a registry copy only when its
// text is whole: the copy the rule takes (the higher number) with one byte
// of its text changed is passed over for the other, and the module, rebooted,
// still holds the text saved.
TEST(Imx7EmmcBootTest, RegistryCopyWithDamagedTextIsPassedOver) {
  TempDir temp;
  const std::string module = (temp.path() / "m7").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "imx7", "--storage", "emmc"}).exit_code, 0);
  const std::string kept = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kavolin\\Kept]\n";
  WriteHostFile(temp.path() / "m7" / "registry.txt", ReadHostFile(temp.path() / "m7" / "registry.txt") + kept);
  // Four flushes: copies B, A, B, A numbered 1 to 4.
  ASSERT_EQ(Nimbrel(module, {"/f"}).exit_code, 1);
  EXPECT_NE(Sim({"boot", module}).out.find("registry:      found    copy A (user area sector 0x2), number 0x4\n"),
            std::string::npos);
  const std::string text_byte = "0x410";  // sector 2, the first byte after the 16-byte header
  const std::string byte = Sim({"read", module, "user", text_byte, "1"}).out;
  ASSERT_EQ(byte.size(), 1u);
  ASSERT_EQ(RunProcess({NIMBREL_SIM_BINARY, "write", module, "user", text_byte}, std::string(1, byte[0] ^ 1)).exit_code,
            0);
  const ProcessResult run = Sim({"boot", module});
  EXPECT_NE(run.out.find("registry:      found    copy A (user area sector 0x2): CRC of the text wrong; copy B (user "
                         "area sector 0x4002), number 0x3\n"),
            std::string::npos)
      << run.out;
  ASSERT_EQ(Nimbrel(module, {"/r"}).exit_code, 1);
  EXPECT_NE(ReadHostFile(temp.path() / "m7" / "registry.txt").find(kept), std::string::npos);
}

// The i.MX7 NAND board: the boot ROM takes the first bootloader copy that
// is whole, else the second; the OS image comes from the layout record's
// list.
TEST(Imx7NandBootTest, TakesTheFirstCopyThatDecodes) {
  TempDir temp;
  const std::string module = (temp.path() / "m7").string();
  ASSERT_EQ(Sim({"create", module, "--soc", "imx7"}).exit_code, 0);
  const ProcessResult fresh = Sim({"boot", module});
  EXPECT_EQ(fresh.exit_code, 1);
  EXPECT_EQ(fresh.out,
            "bootloader:    missing  first copy (blocks 4-15) blank; second copy (blocks 16-27) blank\n"
            "config block:  found    block 28: marker KAVOLINCONFIGBLK\n"
            "registry:      found    1 registry blocks, the highest 33\n"
            "os image:      missing  the layout record lists no block\n"
            "splash screen: missing  the layout record lists no block\n"
            "does not boot (bootloader missing: first copy (blocks 4-15) blank; second copy (blocks 16-27) blank)\n");

  WriteHostFile(temp.path() / "m7" / "files" / "USB HD" / "IMAGES" / "boot.bin", Imx7BootImage(4096, 0));
  ASSERT_EQ(Nimbrel(module, {"/u bootloader,raw,\\USB HD\\IMAGES\\boot.bin"}).exit_code, 1);
  const ProcessResult written = Sim({"boot", module});
  EXPECT_EQ(written.out.substr(0, written.out.find('\n')),
            "bootloader:    found    first copy (blocks 4-15): 2 pages decode, the 4096 bytes its boot data give");
  EXPECT_EQ(LastLine(written.out), "does not boot (os image missing: the layout record lists no block)");

  // 64 zero bytes over the first page of block 4: far more errors than the
  // code corrects.
  const std::string page_offset = std::to_string(uint64_t{4} * 64 * 2160);
  ASSERT_EQ(RunProcess({NIMBREL_SIM_BINARY, "write", module, "nand", page_offset}, std::string(64, '\0')).exit_code, 0);
  const ProcessResult damaged = Sim({"boot", module});
  EXPECT_EQ(damaged.out.substr(0, damaged.out.find('\n')),
            "bootloader:    found    first copy (blocks 4-15) page 0x100 does not decode; second copy (blocks "
            "16-27): 2 pages decode, the 4096 bytes its boot data give");
}

// From a module that boots an older image, the new image's update cut after
// 1, 2, ... sectors until it completes. Whenever boot says "boots", the OS
// area holds all of the old image or all of the new one.
TEST_F(BootTest, PowerCutInTheOsWriterNeverBootsAHalfWrittenImage) {
  FlashBootChain();
  const std::string old_image = BinImage(0x80000000, 0x3000, {{0x80000000, std::string(0x2800, 'o')}});
  const std::string new_image = BinImage(0x80000000, 0x6000, {{0x80000000, std::string(0x1000, 'n')},
                                                              {0x80004000, std::string(0x1800, 'N')}});
  PutImage("old.bin", old_image);
  PutImage("new.bin", new_image);
  WriteHostFile(temp_.path() / "old.bin", old_image);
  WriteHostFile(temp_.path() / "new.bin", new_image);
  ASSERT_EQ(Nimbrel(module_, {"/u os,bin,\\USB HD\\IMAGES\\old.bin"}).exit_code, 1);
  // The writer's sectors: the first window of the OS area and the descriptor.
  const std::string window = "0x14c0000", window_bytes = "0x10000", descriptor = "0x94bfe00";
  const std::string start_window = Sim({"read", module_, "user", window, window_bytes}).out;
  const std::string start_descriptor = Sim({"read", module_, "user", descriptor, "512"}).out;
  ASSERT_EQ(Sim({"boot", module_}).exit_code, 0);

  bool completed = false;
  uint64_t cut_runs = 0, booted_old = 0;
  for (uint64_t n = 1; !completed && n < 1000; ++n) {
    SCOPED_TRACE("writes stop after " + std::to_string(n) + " sectors");
    StopWritesAfter(std::nullopt);
    ASSERT_EQ(RunProcess({NIMBREL_SIM_BINARY, "write", module_, "user", window}, start_window).exit_code, 0);
    ASSERT_EQ(RunProcess({NIMBREL_SIM_BINARY, "write", module_, "user", descriptor}, start_descriptor).exit_code, 0);
    StopWritesAfter(n);
    completed = Nimbrel(module_, {"/u os,bin,\\USB HD\\IMAGES\\new.bin"}).exit_code == 1;
    StopWritesAfter(std::nullopt);
    const ProcessResult boot = Sim({"boot", module_});
    const bool holds_old = Sim({"verify", module_, "os", (temp_.path() / "old.bin").string()}).exit_code == 0;
    const bool holds_new = Sim({"verify", module_, "os", (temp_.path() / "new.bin").string()}).exit_code == 0;
    if (completed) {
      EXPECT_EQ(LastLine(boot.out), "boots (BIN image of 24576 bytes)");
      EXPECT_TRUE(holds_new);
      break;
    }
    ++cut_runs;
    if (boot.exit_code == 0) {
      EXPECT_TRUE(holds_old) << boot.out;
      EXPECT_EQ(LastLine(boot.out), "boots (BIN image of 12288 bytes)");
      ++booted_old;
    } else {
      EXPECT_EQ(boot.exit_code, 1) << boot.err;
      EXPECT_EQ(LastLine(boot.out).rfind("does not boot (os image missing: ", 0), 0u) << boot.out;
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(cut_runs, 0u);
}

}  // namespace
}  // namespace nimbrel::testing
