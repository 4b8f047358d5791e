// The splash screen through the built binaries: '/u splashscreen,raw,...' by
// nimbrel, then 'nimbrel-sim splash' renders what was stored, and
// ImageMagick reads the PNG back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "imx6_handler_fixture.h"
#include "run_process.h"

namespace nimbrel::testing {
namespace {

// Each case runs against a module made by the simulator's own create command: with the parameter
// true it gets --boot-partition, with false it does not. The tests then work on the module's
// directory through separate processes.
class SplashCommandLineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> create = {NIMBREL_SIM_BINARY, "create", module_.string(), "--soc", "imx6"};
    if (GetParam()) create.push_back("--boot-partition");
    ASSERT_EQ(RunProcess(create).exit_code, 0);
  }
  TempDir temp_;
  // Initialised from temp_, so it has to stay declared after it.
  std::filesystem::path module_ = temp_.path() / "module";
};

// Three RGB565 pixels a row, two rows: full red, green, blue; then white,
// black and a mid grey whose low bits show the expansion to 8 bits.
TEST_P(SplashCommandLineTest, StoredSplashRendersAsPng) {
  const uint16_t pixels[6] = {0xF800, 0x07E0, 0x001F, 0xFFFF, 0x0000, 0x8410};
  // Header of a raw splash: the four letters, then width 3 and height 2 as little-endian 32-bit
  // numbers.
  Bytes file = {'E', 'C', 'E', 'C', 3, 0, 0, 0, 2, 0, 0, 0};
  // Low byte first, so 0xF800 is stored as 00 F8.
  for (uint16_t p : pixels) file.insert(file.end(), {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8)});
  {
    // The inner scope closes the stream, so the bytes are on disk before nimbrel opens the file.
    std::ofstream out(module_ / "files" / "USB HD" / "IMAGES" / "logo.kss", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  ProcessResult run = RunProcess({NIMBREL_BINARY, "--module", module_.string(), "--ui", "text",
                                  "/u splashscreen,raw,\\USB HD\\IMAGES\\logo.kss"});
  // nimbrel ends with 1 when its commands succeed, unlike nimbrel-sim, which ends with 0.
  ASSERT_EQ(run.exit_code, 1) << run.err;

  const std::string png = (temp_.path() / "splash.png").string();
  ProcessResult render = RunProcess({NIMBREL_SIM_BINARY, "splash", module_.string(), png});
  ASSERT_EQ(render.exit_code, 0) << render.err;
  EXPECT_EQ(render.out, "3 x 2 splash screen written to " + png + "\n");
  // Skipping this late keeps the checks on the stored splash and the render in force without
  // ImageMagick.
  if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick's convert is missing";
  ProcessResult rgb = RunProcess({"/bin/sh", "-c", "convert '" + png + "' -depth 8 rgb:-"});
  ASSERT_EQ(rgb.exit_code, 0) << rgb.err;
  // The grey 0x8410 holds 16, 32 and 16 in 5, 6 and 5 bits. Repeating the top bits gives 128 + 4 =
  // 0x84 and 128 + 2 = 0x82. The braces build the string from a list of chars, so the zero bytes
  // count.
  const std::string expected = {'\xFF', 0, 0, 0, '\xFF', 0, 0, 0, '\xFF', '\xFF', '\xFF', '\xFF', 0, 0, 0,
                                '\x84', '\x82', '\x84'};
  EXPECT_EQ(rgb.out, expected);
}

TEST_P(SplashCommandLineTest, EmptyAreaIsReported) {
  const std::string png = (temp_.path() / "splash.png").string();
  ProcessResult render = RunProcess({NIMBREL_SIM_BINARY, "splash", module_.string(), png});
  EXPECT_EQ(render.exit_code, 1);
  EXPECT_EQ(render.err, "nimbrel-sim: splash: the splash screen area holds no splash screen block\n");
  EXPECT_FALSE(std::filesystem::exists(png));
  // A missing output path is a usage error with its own exit code, apart from the 1 for an empty
  // area.
  EXPECT_EQ(RunProcess({NIMBREL_SIM_BINARY, "splash", module_.string()}).exit_code, 2);
}

INSTANTIATE_TEST_SUITE_P(BothBootFlows, SplashCommandLineTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

}  // namespace
}  // namespace nimbrel::testing
