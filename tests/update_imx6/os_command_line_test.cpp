// OS image updates through the built binaries, in both boot flows: a module
// made by nimbrel-sim, '/u os,bin,...' and '/u os,compressed,...' run by
// nimbrel, the medium read back by nimbrel-sim.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bin_image_builder.h"
#include "imx6_handler_fixture.h"
#include "run_process.h"
#include "src/update_imx6/imx6_layout.h"

namespace nimbrel::testing {
namespace {

// Checks OS image updates from end to end: each command runs as its own process, so state passes
// between them only through the module folder on disk. SetUp creates that folder with the
// simulator, Put then drops an image file into it, Tool runs one update command on it, and
// ReadUser fetches sectors for comparison. The test parameter selects the boot flow, and Base
// moves the expected sectors to match.
class OsCommandLineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> create = {NIMBREL_SIM_BINARY, "create", module_.string(), "--soc", "imx6"};
    if (GetParam()) create.push_back("--boot-partition");
    ASSERT_EQ(RunProcess(create).exit_code, 0);
  }
  uint64_t Base() const { return Imx6RegionBase(GetParam()); }
  void Put(const std::string& name, const Bytes& bytes) {
    std::ofstream out(module_ / "files" / "USB HD" / "IMAGES" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  ProcessResult Tool(const std::string& command) {
    return RunProcess({NIMBREL_BINARY, "--module", module_.string(), "--ui", "text", command});
  }
  Bytes ReadUser(uint64_t sector, uint64_t bytes) {
    ProcessResult read = RunProcess(
        {NIMBREL_SIM_BINARY, "read", module_.string(), "user", std::to_string(sector * kSector), std::to_string(bytes)});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    return Bytes(read.out.begin(), read.out.end());
  }

  TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  std::filesystem::path module_ = temp_.path() / "module";
};

TEST_P(OsCommandLineTest, BinImage) {
  const Bytes data = Pattern(70000, 21);
  const uint32_t start = 0x80200000;
  // The record starts 512 bytes into the image, so the first sector has no data and must read as
  // zeros. The 70512 bytes need two windows of 64 KiB, which are stored whole; hence the 131072
  // expected bytes.
  Put("nk.bin", BuildBinImage(start, 70000 + 512, {{start + 512, data}}));
  ProcessResult run = Tool("/u os,bin,\\USB HD\\IMAGES\\nk.bin");
  // The tool exits with 1 on success and 0 on failure, the reverse of the simulator's exit code.
  EXPECT_EQ(run.exit_code, 1) << run.err;
  Bytes expected(2 * 65536, 0);
  std::memcpy(expected.data() + 512, data.data(), data.size());
  EXPECT_EQ(ReadUser(Base() + kImx6OsOffset, expected.size()), expected);
  Bytes descriptor(512, 0xFF);
  std::memcpy(descriptor.data() + 500, "06732754", 8);
  const uint32_t length = 70000 + 512;
  for (int i = 0; i < 4; ++i) descriptor[508 + i] = static_cast<uint8_t>(length >> (8 * i));
  EXPECT_EQ(ReadUser(Base() + kImx6OsDescriptorOffset, 512), descriptor);
}

TEST_P(OsCommandLineTest, BadBinImageFailsAndWritesNothing) {
  Put("nk.bin", BuildBinImage(0x80200000, 0, {{0x80200000, Pattern(16, 1)}}));
  ProcessResult run = Tool("/u os,bin,\\USB HD\\IMAGES\\nk.bin");
  EXPECT_EQ(run.exit_code, 0);
  // An image length of 0 is refused before any write: had the descriptor been made invalid first,
  // this sector would hold 0xFF bytes instead of the new module's zeros.
  EXPECT_EQ(ReadUser(Base() + kImx6OsDescriptorOffset, 512), Bytes(512, 0));
  EXPECT_EQ(ReadUser(Base() + kImx6OsOffset, 512), Bytes(512, 0));
}

TEST_P(OsCommandLineTest, CompressedImageWithSplash) {
  Bytes file = {'H', 'O', 'R', 'W', 0, 0, 0, 0, 0xE8, 0x03, 0, 0, 0x58, 0x02, 0, 0};  // L = 1000, S = 600
  const Bytes image = Pattern(1000, 22);
  const Bytes splash = Pattern(600, 23);
  file.insert(file.end(), image.begin(), image.end());
  file.insert(file.end(), splash.begin(), splash.end());
  Put("nk.nbx", file);
  ProcessResult run = Tool("/u os,compressed,\\USB HD\\IMAGES\\nk.nbx");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  // The header is stored together with the image, 16 + 1000 = 1016 bytes, and zeros fill the
  // second sector. The 600 splash bytes go to their own area without a header and are padded to
  // 1024 in the same way.
  Bytes os(file.begin(), file.begin() + 1016);
  os.resize(1024, 0);
  EXPECT_EQ(ReadUser(Base() + kImx6OsOffset, 1024), os);
  Bytes stored = splash;
  stored.resize(1024, 0);
  EXPECT_EQ(ReadUser(Base() + kImx6SplashOffset, 1024), stored);
}

INSTANTIATE_TEST_SUITE_P(BothBootFlows, OsCommandLineTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

}  // namespace
}  // namespace nimbrel::testing
