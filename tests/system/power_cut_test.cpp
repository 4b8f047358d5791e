// A power cut ends the run the same way on every board, whichever knob
// armed it: the module is saved as the cut leaves it, one reason line names
// the device write the power went at, and the process ends as a failure of
// the exit-status convention asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

TEST(PowerCutProcess, EndsTheRunAsAFailureOnEveryBoard) {
  const struct {
    const char* soc;
    const char* storage;
    std::vector<std::string> knob;
    const char* command;
    const char* reason;
  } cases[] = {
      // The sector-counting eMMC stop: the second request crosses it.
      {"imx6", "emmc", {"--disk-write-stop-after", "1"}, "/cue", "nimbrel: power cut after 2 device writes"},
      {"imx6", "emmc", {"--cut-power-at-write", "2"}, "/cue", "nimbrel: power cut after 2 device writes"},
      {"imx7", "emmc", {"--disk-write-stop-after", "1"}, "/cue", "nimbrel: power cut after 2 device writes"},
      {"imx7", "emmc", {"--cut-power-at-write", "2"}, "/cue", "nimbrel: power cut after 2 device writes"},
      // The older NAND key: the power goes after N programs or erases.
      {"imx7", "nand", {"--nand-power-cut-after", "0"}, "/fu", "nimbrel: power cut after 1 device writes"},
      {"imx7", "nand", {"--cut-power-at-write", "2"}, "/fu", "nimbrel: power cut after 2 device writes"},
      {"vybrid", "nand", {"--nand-power-cut-after", "0"}, "/fu", "nimbrel: power cut after 1 device writes"},
      {"vybrid", "nand", {"--cut-power-at-write", "2"}, "/fu", "nimbrel: power cut after 2 device writes"},
      // Write 13 is an erase of block 33, whose erases fail: the cut is met
      // first, where the run used to go on with the chip dead.
      {"imx7", "nand", {"--nand-erase-fails", "33", "--nand-power-cut-after", "12"}, "/fu",
       "nimbrel: power cut after 13 device writes"},
  };
  const struct {
    const char* convention;
    int failure;
  } conventions[] = {{"unix", 1}, {"module", 0}};
  for (const auto& c : cases) {
    for (const auto& convention : conventions) {
      SCOPED_TRACE(std::string(c.soc) + " " + c.storage + " " + c.knob[0] + " " + c.knob.back() + ", " +
                   convention.convention);
      TempDir temp;
      const std::string dir = (temp.path() / "m").string();
      std::vector<std::string> create = {NIMBREL_SIM_BINARY, "create", dir, "--soc", c.soc, "--storage", c.storage};
      create.insert(create.end(), c.knob.begin(), c.knob.end());
      const ProcessResult made = RunProcess(create);
      ASSERT_EQ(made.exit_code, 0) << made.err;
      const ProcessResult run = RunProcess(
          {NIMBREL_BINARY, "--module", dir, "--exit-status", convention.convention, "--ui", "text", c.command});
      EXPECT_EQ(run.exit_code, convention.failure) << run.err;
      EXPECT_EQ(ToolLines(run.err), std::vector<std::string>{c.reason}) << run.err;
      EXPECT_EQ(run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1), std::string(c.reason) + "\n");
      // The module was saved and let go: the lab opens it.
      const ProcessResult info = RunProcess({NIMBREL_SIM_BINARY, "info", dir});
      EXPECT_EQ(info.exit_code, 0) << info.err;
    }
  }
}

}  // namespace
}  // namespace nimbrel::testing
