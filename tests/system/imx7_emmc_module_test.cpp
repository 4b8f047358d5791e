// A fresh i.MX7 eMMC module taken through the built binaries as an engineer
// would: nimbrel updates every section the board has and backs up those that
// round-trip, saves, clears and reboots; nimbrel-sim inspect, verify and boot
// say after each step what the module holds. The bootloader comes from
// mkimage, the splash picture from ImageMagick.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"
#include "tests/lab/lab_tools.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 509 + seed);
  return bytes;
}

class Imx7EmmcModule : public ::testing::Test {
 protected:
  void SetUp() override {
    const ProcessResult made = Sim({"create", module_, "--soc", "imx7", "--storage", "emmc"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  fs::path Files() const { return fs::path(module_) / "files"; }
  fs::path Images() const { return Files() / "USB HD" / "IMAGES"; }
  // nimbrel's exit code: 1 when every command succeeded.
  int Run(const std::vector<std::string>& commands) {
    last_ = Nimbrel(module_, commands);
    return last_.exit_code;
  }
  std::string Inspect() {
    const ProcessResult run = Sim({"inspect", module_});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
  std::string BootVerdict() { return LastLine(Sim({"boot", module_}).out); }

  TempDir temp_;
  std::string module_ = (temp_.path() / "module").string();
  ProcessResult last_;
};

TEST_F(Imx7EmmcModule, FreshModuleDoesNotBootAndSaysWhy) {
  const ProcessResult run = Sim({"boot", module_});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out,
            "boot flow:     found    boot partition (region base 0x2)\n"
            "bootloader:    missing  boot partition sector 0x0: blank\n"
            "config block:  found    boot partition sector 0x1f81: holds a block\n"
            "registry:      missing  no valid copy (the OS starts from its defaults)\n"
            "os image:      missing  user area sector 0xa002: no BIN descriptor (sector 0x4a001) and no compressed "
            "header\n"
            "splash screen: missing  user area sector 0x8002: no splash block\n"
            "does not boot (bootloader missing: boot partition sector 0x0: blank)\n");
}

TEST_F(Imx7EmmcModule, EverySectionGoesInAndWhatRoundTripsComesBack) {
  if (!HaveTool("mkimage") || !HaveTool("convert")) GTEST_SKIP() << "mkimage or ImageMagick's convert is missing";
  // A legacy U-Boot image of 700,000 bytes of payload: 700,064 bytes, 1368
  // sectors from boot-partition sector 0, the last holding 160 bytes.
  WriteHostFile(Images() / "u-boot.bin", Pattern(700000, 5));
  ASSERT_EQ(Shell("cd '" + Images().string() +
                  "' && mkimage -A arm -O u-boot -T firmware -C none -a 0x87800000 -e 0x87800000 -n lab "
                  "-d u-boot.bin u-boot.img")
                .exit_code,
            0);
  // A 40 x 30 picture from ImageMagick, made the module's bitmap by mksplash.
  ASSERT_EQ(Shell("convert -size 40x30 gradient:red-blue '" + (Images() / "logo.png").string() + "'").exit_code, 0);
  const ProcessResult made = Sim({"mksplash", (Images() / "logo.png").string(), (Images() / "logo.kss").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The raw form of a splash file: the stored block itself, 3 x 2 pixels.
  WriteHostFile(Images() / "logo.raw", "ECEC" + Le32Bytes(3) + Le32Bytes(2) + Pattern(12, 1));
  const std::string config = "KVLIMXCFGBLK1.00" + std::string("LAB CONFIG BLOCK") + Pattern(0xFC00 - 16, 3);
  WriteHostFile(Images() / "config.cfg", config);
  // A compressed image whose splash data are a 2 x 1 block; the same with
  // the marker this board refuses.
  const std::string splash_block = "ECEC" + Le32Bytes(2) + Le32Bytes(1) + std::string("\x1f\x00\xe0\x07", 4);
  const std::string nbx =
      Le32Bytes(0) + Le32Bytes(3000) + Le32Bytes(splash_block.size()) + Pattern(3000, 7) + splash_block;
  WriteHostFile(Images() / "os.nbx", "HORW" + nbx);
  WriteHostFile(Images() / "iorw.nbx", "IORW" + nbx);
  // A BIN image whose second record lies in the second 5 MiB window.
  WriteHostFile(Images() / "nk.bin", BinImage(0x80000000, 0x600000,
                                              {{0x80000000, Pattern(0x1000, 9)}, {0x80500100, Pattern(0x200, 11)}}));

  const std::string compressed_os =
      "os image:           user area sector 0xa002: compressed image header HORW, image 0xbb8 bytes (3000 bytes), "
      "splash 0x10 bytes (16 bytes); descriptor sector 0x4a001 has no BIN signature\n";
  const struct {
    std::string command;
    int exit_code;
    const char* verify;  // the section verify is asked about, or null
    std::vector<std::string> lines;  // inspect lines after the command
    std::string boot;                // boot's verdict after the command
    std::string reason = "";         // the host's last line on stderr for a refusal
  } steps[] = {
      {"/u bootloader,raw,\\USB HD\\IMAGES\\u-boot.img", 1, "bootloader",
       {"bootloader:         boot partition sector 0x0: 0x558 of 0x1f81 sectors hold data, the last at 0x557 (a "
        "file's bytes unchanged, up to the config block)\n"},
       "does not boot (os image missing: user area sector 0xa002: no BIN descriptor (sector 0x4a001) and no "
       "compressed header)"},
      {"/u configblock,raw,\\USB HD\\IMAGES\\config.cfg", 1, "configblock",
       {"config block:       boot partition sector 0x1f81: header 4c 41 42 20 43 4f 4e 46 49 47 20 42 4c 4f 43 4b "
        "|LAB CONFIG BLOCK|\n"},
       "does not boot (os image missing: user area sector 0xa002: no BIN descriptor (sector 0x4a001) and no "
       "compressed header)"},
      {"/u os,compressed,\\USB HD\\IMAGES\\os.nbx", 1, nullptr,
       {compressed_os,
        "splash screen:      user area sector 0x8002: splash block 2 x 1 pixels, 0x10 bytes (16 bytes)\n"},
       "boots (compressed image of 3000 bytes)"},
      {"/u os,compressed,\\USB HD\\IMAGES\\iorw.nbx", 0, nullptr, {compressed_os},
       "boots (compressed image of 3000 bytes)",
       "nimbrel: /u os,compressed,\\USB HD\\IMAGES\\iorw.nbx failed: section os, format compressed, file \\usb "
       "hd\\images\\iorw.nbx: not a compressed image (marker 0x57524F49)"},
      {"/u splashscreen,raw,\\USB HD\\IMAGES\\logo.kss", 1, "splashscreen",
       {"splash screen:      user area sector 0x8002: splash block 40 x 30 pixels, 0x96c bytes (2412 bytes)\n"},
       "boots (compressed image of 3000 bytes)"},
      {"/u splashscreen,raw,\\USB HD\\IMAGES\\logo.raw", 1, "splashscreen",
       {"splash screen:      user area sector 0x8002: splash block 3 x 2 pixels, 0x18 bytes (24 bytes)\n"},
       "boots (compressed image of 3000 bytes)"},
      {"/u os,bin,\\USB HD\\IMAGES\\nk.bin", 1, "os",
       {"os image:           user area sector 0xa002: descriptor sector 0x4a001 signature 06732754, image length "
        "0x600000 bytes (6 MiB)\n"},
       "boots (BIN image of 6291456 bytes)"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    EXPECT_EQ(Run({step.command}), step.exit_code) << last_.err;
    if (step.exit_code == 0) {
      EXPECT_EQ(LastLine(last_.err), step.reason);
    }
    const std::string inspect = Inspect();
    for (const std::string& line : step.lines) EXPECT_NE(inspect.find("\n" + line), std::string::npos) << inspect;
    if (step.verify != nullptr) {
      const std::string file = (Images() / step.command.substr(step.command.rfind('\\') + 1)).string();
      const ProcessResult verify = Sim({"verify", module_, step.verify, file});
      EXPECT_EQ(verify.exit_code, 0) << verify.out;
      EXPECT_EQ(LastLine(verify.out), "the " + std::string(step.verify) + " section holds " + file);
    }
    EXPECT_EQ(BootVerdict(), step.boot);
  }
  // The splash file that was replaced is no longer held.
  EXPECT_EQ(Sim({"verify", module_, "splashscreen", (Images() / "logo.kss").string()}).exit_code, 1);

  // The config block comes back as the file it was written from.
  ASSERT_EQ(Run({"/s configblock,raw,\\USB HD\\cfg.bak"}), 1) << last_.err;
  EXPECT_EQ(ReadHostFile(Files() / "USB HD" / "cfg.bak"), config);

  // Save: the OS flushes four roots, copies B, A, B, A numbered 1 to 4, and
  // the backup takes the higher, copy A.
  const fs::path registry = fs::path(module_) / "registry.txt";
  const std::string kept = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kavolin\\EndToEnd]\n\"Kept\" = dword:0x00000007\n";
  WriteHostFile(registry, ReadHostFile(registry) + kept);
  ASSERT_EQ(Run({"/f", "/s registry,raw,\\USB HD\\reg.bak"}), 1) << last_.err;
  EXPECT_NE(Inspect().find("registry copy A:    user area sector 0x2: marker OVAK, number 0x4\n"
                           "registry copy B:    user area sector 0x4002: marker OVAK, number 0x3\n"
                           "registry backup:    copy A\n"),
            std::string::npos);
  const std::string saved = ReadHostFile(Files() / "USB HD" / "reg.bak");
  ASSERT_EQ(saved.size(), 0x800200u);
  EXPECT_EQ(saved.substr(0, 8), "OVAK" + Le32Bytes(4));
  EXPECT_EQ(saved.substr(0x800000), std::string(512, '\0'));

  // Clear and reboot: both copies gone, the module starts from its defaults.
  ASSERT_EQ(Run({"/c", "/r"}), 1) << last_.err;
  EXPECT_NE(Inspect().find("registry copy A:    user area sector 0x2: invalid (marker 0x00000000)\n"
                           "registry copy B:    user area sector 0x4002: invalid (marker 0x00000000)\n"),
            std::string::npos);
  EXPECT_EQ(ReadHostFile(registry).find(kept), std::string::npos);

  // The backup restored goes to copy A and invalidates copy B; backed up
  // again it is the same file, and a reboot loads it.
  ASSERT_EQ(Run({"/u registry,raw,\\USB HD\\reg.bak", "/s registry,raw,\\USB HD\\reg2.bak", "/r"}), 1) << last_.err;
  EXPECT_NE(Inspect().find("registry copy A:    user area sector 0x2: marker OVAK, number 0x4\n"
                           "registry copy B:    user area sector 0x4002: invalid (marker 0x00000000)\n"
                           "registry backup:    copy A\n"),
            std::string::npos);
  EXPECT_EQ(ReadHostFile(Files() / "USB HD" / "reg2.bak"), saved);
  EXPECT_NE(ReadHostFile(registry).find(kept), std::string::npos);

  // The file system: backed up, the file removed, restored.
  WriteHostFile(Files() / "Hard Disk" / "notes" / "note.txt", "flashed\n");
  ASSERT_EQ(Run({"/s filesystem,raw,\\USB HD\\fs.bak"}), 1) << last_.err;
  fs::remove_all(Files() / "Hard Disk" / "notes");
  ASSERT_EQ(Run({"/u filesystem,raw,\\USB HD\\fs.bak"}), 1) << last_.err;
  EXPECT_EQ(ReadHostFile(Files() / "Hard Disk" / "notes" / "note.txt"), "flashed\n");
  EXPECT_NE(Inspect().find(", volume \\Hard Disk, 0x8 bytes (8 bytes) used\n"), std::string::npos);

  // The same facts for scripts: 1368 sectors from sector 0, copy A
  // 0x4B41564F number 4, the BIN image's descriptor at 0x4A001 = 303105.
  const ProcessResult json = Sim({"inspect", module_, "--json"});
  EXPECT_EQ(json.exit_code, 0);
  for (const std::string fact :
       {"{\"region\": \"bootloader\", \"medium\": \"boot partition\", \"sector\": 0, \"sectors\": 8065, "
        "\"sectors_with_data\": 1368, \"last_sector_with_data\": 1367, ",
        "{\"region\": \"registry_copy_A\", \"medium\": \"user area\", \"sector\": 2, \"valid\": true, \"marker\": "
        "1262573135, \"marker_name\": \"OVAK\", \"number\": 4, ",
        "{\"region\": \"os_image\", \"medium\": \"user area\", \"sector\": 40962, \"compressed_header\": false, "
        "\"descriptor_sector\": 303105, \"bin_signature\": true, \"bin_image_bytes\": 6291456, "}) {
    EXPECT_NE(json.out.find(fact), std::string::npos) << fact << json.out;
  }

  const ProcessResult boot = Sim({"boot", module_});
  EXPECT_EQ(boot.exit_code, 0);
  EXPECT_EQ(boot.out,
            "boot flow:     found    boot partition (region base 0x2)\n"
            "bootloader:    found    boot partition sector 0x0: holds the bootloader\n"
            "config block:  found    boot partition sector 0x1f81: holds a block\n"
            "registry:      found    copy A (user area sector 0x2), number 0x4\n"
            "os image:      found    user area sector 0xa002: BIN image of 6291456 bytes by its descriptor (sector "
            "0x4a001)\n"
            "splash screen: found    user area sector 0x8002: 3 x 2\n"
            "boots (BIN image of 6291456 bytes)\n");
}

}  // namespace
}  // namespace nimbrel::testing
