// Whole nimbrel runs on a fresh simulated Vybrid module: updates, a backup,
// the registry clearing, and a power cut that ends the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "sim/module.h"
#include "sim/vybrid/flash_driver.h"
#include "src/flashlayout/flash_layout.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

class VybridCommandLineTest : public ::testing::Test {
 protected:
  void Create(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {NIMBREL_SIM_BINARY, "create", dir_.string(), "--soc", "vybrid"};
    argv.insert(argv.end(), options.begin(), options.end());
    const ProcessResult made = RunProcess(argv);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  ProcessResult Nimbrel(const std::string& command) {
    return RunProcess({NIMBREL_BINARY, "--module", dir_.string(), "--ui", "text", command});
  }
  void PutImage(const std::string& name, const std::string& bytes) {
    WriteHostFile(dir_ / "files" / "USB HD" / "IMAGES" / name, bytes);
  }
  std::string Image(const std::string& name) { return ReadHostFile(dir_ / "files" / "USB HD" / "IMAGES" / name); }
  VybridNandLayout Record() {
    std::string error;
    auto module = sim::Module::Open(dir_, &error);
    VybridNandLayout record{};
    EXPECT_TRUE(module && module->data_area().Read(0x10, &record, sizeof record)) << error;
    return record;
  }

  TempDir temp_;
  std::filesystem::path dir_ = temp_.path() / "vybrid";
};

// The NAND fault knobs the flash driver honours are module settings of the
// Vybrid board too: a factory-marked block 511 sends the splash to 510.
TEST_F(VybridCommandLineTest, FactoryMarkedBlocksAreModuleSettings) {
  Create({"--nand-bad-block", "511"});
  PutImage("splash.dat", std::string(5000, 's'));
  const ProcessResult run = Nimbrel("/u splashscreen,raw,\\usb hd\\images\\splash.dat");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(Record().splashBlocks[0], 510);
}

TEST_F(VybridCommandLineTest, UpdatesBackUpAndClearOnAFreshModule) {
  Create();
  PutImage("eboot.img", std::string(300000, 'b'));
  PutImage("splash.dat", std::string(5000, 's'));
  EXPECT_EQ(Nimbrel("/u bootloader,raw,\\usb hd\\images\\eboot.img").exit_code, 1);
  EXPECT_EQ(Nimbrel("/u splashscreen,raw,\\usb hd\\images\\splash.dat").exit_code, 1);
  // The factory's registry block is at N = 512: the splash takes 511.
  EXPECT_EQ(Record().splashBlocks[0], 511);
  EXPECT_EQ(Nimbrel("/su configblock,raw,\\usb hd\\images\\cfg.cfg").exit_code, 1);
  const std::string backup = Image("cfg.cfg");
  ASSERT_EQ(backup.size(), 10240u);
  EXPECT_EQ(backup.substr(0, 16), "KAVOLINCONFIGBLK");
  EXPECT_EQ(Nimbrel("/u configblock,raw,\\usb hd\\images\\cfg.cfg").exit_code, 1);
  EXPECT_EQ(Nimbrel("/c").exit_code, 1);
  const ProcessResult inspect = RunProcess({NIMBREL_SIM_BINARY, "inspect", dir_.string()});
  EXPECT_NE(inspect.out.find("registry blocks:    none (first page KAVOLINREGISTRY1)\n"), std::string::npos)
      << inspect.out;
  EXPECT_NE(inspect.out.find("splash blocks:      1 of 16: 511, 1 decode\n"), std::string::npos);
  EXPECT_NE(inspect.out.find("bootloader:         blocks with data in 1-9 1 2 3; bad none\n"), std::string::npos);
}

// The power goes after the emptied list is stored and two blocks are
// erased: the kernel keeps no list naming overwritten blocks.
TEST_F(VybridCommandLineTest, PowerCutEndsTheProcessAndLeavesNoStaleList) {
  Create();
  PutImage("splash.dat", std::string(3 * 128 * 1024, 's'));
  ASSERT_EQ(Nimbrel("/u splashscreen,raw,\\usb hd\\images\\splash.dat").exit_code, 1);
  ASSERT_EQ(Record().splashBlocks[0], 511);
  std::string conf = ReadHostFile(dir_ / "module.conf");
  const std::string knob = "nand_power_cut_after = none";
  ASSERT_NE(conf.find(knob), std::string::npos);
  conf.replace(conf.find(knob), knob.size(), "nand_power_cut_after = 70");
  WriteHostFile(dir_ / "module.conf", conf);
  PutImage("splash.dat", std::string(3 * 128 * 1024, 't'));
  const ProcessResult run = Nimbrel("/u splashscreen,raw,\\usb hd\\images\\splash.dat");
  EXPECT_EQ(run.err, "nimbrel: the power is cut\n");
  EXPECT_EQ(Record().splashBlocks[0], 0);
}

}  // namespace
}  // namespace nimbrel::testing
