// The built tool on a fresh i.MX7 NAND module: every section it updates and
// backs up, the registry commands and a reboot, checked through the lab's
// inspect and the module's files. Inputs come from outside tools (mkimage,
// ImageMagick) where they make them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../update_imx6/bin_image_builder.h"
#include "run_process.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

bool Have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

class Imx7NandEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path() / "m";
    const ProcessResult made = RunProcess({NIMBREL_SIM_BINARY, "create", dir_.string(), "--soc", "imx7"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    images_ = dir_ / "files" / "USB HD" / "IMAGES";
  }
  ProcessResult Nimbrel(const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {NIMBREL_BINARY, "--module", dir_.string(), "--ui", "text"};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return RunProcess(argv);
  }
  std::string Inspect() { return RunProcess({NIMBREL_SIM_BINARY, "inspect", dir_.string()}).out; }
  bool Shell(const std::string& command) {
    return std::system(("cd '" + images_.string() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
  }
  TempDir temp_;
  fs::path dir_, images_;
};

TEST_F(Imx7NandEndToEnd, EverySectionGoesInAndComesBack) {
  if (!Have("mkimage") || !Have("convert")) GTEST_SKIP() << "mkimage or ImageMagick's convert is missing";
  // OS image: one record of 3000 bytes.
  std::vector<uint8_t> os(3000);
  for (size_t i = 0; i < os.size(); ++i) os[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::vector<uint8_t> bin = BuildBinImage(0x80200000, 3000, {{0x80200000, os}});
  WriteHostFile(images_ / "nk.bin", std::string(bin.begin(), bin.end()));
  // Bootloader: a u-boot image mkimage wraps around 5000 bytes.
  std::string payload(5000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + 5);
  WriteHostFile(images_ / "u-boot.bin", payload);
  ASSERT_TRUE(Shell("mkimage -A arm -O u-boot -T firmware -C none -a 0x87800000 -e 0x87800000 -n test "
                    "-d u-boot.bin u-boot.img"));
  // Splash: an RGB565 bitmap from ImageMagick, "KV" where it says "BM".
  ASSERT_TRUE(Shell("convert -size 32x24 gradient: -define bmp:subtype=RGB565 splash.bmp"));
  std::string splash = ReadHostFile(images_ / "splash.bmp");
  ASSERT_EQ(splash.substr(0, 2), "BM");
  splash[0] = 'K';
  splash[1] = 'V';
  WriteHostFile(images_ / "splash.kv", splash);
  // Config block: the marker, a size field naming the chip's 512 MiB, a pattern.
  std::string config(8208, '\x5A');
  std::memcpy(config.data(), "KAVOLINCONFIGBLK" "FSMB\x00\x02\x00\x00", 24);
  WriteHostFile(images_ / "config.bin", config);

  ProcessResult run = Nimbrel({"/ue os,bin,\\USB HD\\IMAGES\\nk.bin", "/ue bootloader,raw,\\USB HD\\IMAGES\\u-boot.img",
                               "/ue splashscreen,raw,\\USB HD\\IMAGES\\splash.kv",
                               "/ue configblock,raw,\\USB HD\\IMAGES\\config.bin"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string inspect = Inspect();
  const std::string image = ReadHostFile(images_ / "u-boot.img");
  EXPECT_NE(inspect.find("bootloader copy 1:  blocks 4; bad blocks skipped: none; "), std::string::npos) << inspect;
  EXPECT_NE(inspect.find("bootloader copy 2:  blocks 16; bad blocks skipped: none; "), std::string::npos) << inspect;
  EXPECT_NE(inspect.find("bootloader copies:  equal\n"), std::string::npos) << inspect;
  EXPECT_NE(inspect.find("image blocks:       40 blocks: 4095, 4094,"), std::string::npos) << inspect;
  EXPECT_NE(inspect.find("splash blocks:      1 blocks: 4055; not decoding: none\n"), std::string::npos) << inspect;
  EXPECT_NE(inspect.find("pages not decoding: none\n"), std::string::npos) << inspect;

  // A bitmap that still says "BM" is refused.
  run = Nimbrel({"/ue splashscreen,raw,\\USB HD\\IMAGES\\splash.bmp"});
  EXPECT_EQ(run.exit_code, 0);

  // Backups: the config block as written; the registry as the module keeps it.
  run = Nimbrel({"/fu", "/sue configblock,raw,\\USB HD\\cfg.bak", "/sue registry,raw,\\USB HD\\reg.bak"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(ReadHostFile(dir_ / "files" / "USB HD" / "cfg.bak"), config);
  const std::string registry = ReadHostFile(dir_ / "registry.txt");
  EXPECT_EQ(ReadHostFile(dir_ / "files" / "USB HD" / "reg.bak"), registry);

  // An updated registry is what the module boots with; a clear boots the defaults.
  const std::string changed = registry + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kavolin\\EndToEnd]\n\"Kept\" = dword:0x00000007\n";
  WriteHostFile(images_ / "changed.reg", changed);
  run = Nimbrel({"/ue registry,raw,\\USB HD\\IMAGES\\changed.reg", "/r"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(ReadHostFile(dir_ / "registry.txt").find("EndToEnd"), std::string::npos);
  run = Nimbrel({"/cu", "/r"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(ReadHostFile(dir_ / "registry.txt").find("EndToEnd"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::testing
