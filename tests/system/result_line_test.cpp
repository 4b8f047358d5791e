// A result line is said only for a command that succeeded, also where the
// tool shows no error box to tell a failure by (the e suffix).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "test_files.h"
#include "tests/lab/lab_tools.h"

namespace nimbrel::testing {
namespace {

TEST(ResultLine, ABackupThatFailsWithoutAnErrorBoxHasNoResultLine) {
  TempDir temp;
  const std::string dir = (temp.path() / "m").string();
  ASSERT_EQ(Sim({"create", dir, "--soc", "imx7", "--storage", "nand"}).exit_code, 0);
  // The registry cleared, the kernel has none to give the backup.
  const ProcessResult run = Nimbrel(dir, {"/cue", "/sue registry,raw,\\USB HD\\IMAGES\\reg4.bin"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(ToolLines(run.err),
            (std::vector<std::string>{
                "nimbrel: registry cleared (1 NAND block erased)",
                "nimbrel: /sue registry,raw,\\USB HD\\IMAGES\\reg4.bin failed: section registry, format raw, file "
                "\\usb hd\\images\\reg4.bin: the kernel refused to read the registry (error 2)"}))
      << run.err;
}

TEST(ResultLine, ABackupThatSucceedsWithoutErrorBoxesHasItsResultLine) {
  TempDir temp;
  const std::string dir = (temp.path() / "m").string();
  ASSERT_EQ(Sim({"create", dir, "--soc", "imx7", "--storage", "nand"}).exit_code, 0);
  const ProcessResult run = Nimbrel(dir, {"/fue", "/sue registry,raw,\\USB HD\\IMAGES\\reg4.bin"});
  EXPECT_EQ(run.exit_code, 1);
  const std::string size = std::to_string(ReadHostFile(temp.path() / "m/files/USB HD/IMAGES/reg4.bin").size());
  EXPECT_EQ(ToolLines(run.err), (std::vector<std::string>{
                                    "nimbrel: registry saved to the persistent store",
                                    "nimbrel: registry saved to \\usb hd\\images\\reg4.bin (" + size + " bytes)"}))
      << run.err;
}

}  // namespace
}  // namespace nimbrel::testing
