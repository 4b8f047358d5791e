// What a reported result leaves in the module's files, whatever ends the
// process after the line: a kill that no program can answer, or SIGINT,
// SIGTERM and SIGHUP, which end the run as a failure with a line naming the
// signal. And a signal during a command: the module is saved as it is then.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/lab/lab_tools.h"
#include "run_process.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

// Just under 5 MiB of image bytes in one record: the last of the 40 NAND
// blocks the window takes holds image bytes, the block a write held in
// memory at the end of the update.
std::string NearlyFiveMiBImage(uint32_t bytes = (5u << 20) - 4096) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  return BinImage(0x80000000, bytes, {{0x80000000, data}});
}


// The config-block file of NAND modules: the marker and 8192 bytes.
std::string NandConfigBlock(char fill) { return "KAVOLINCONFIGBLK" + std::string(8192, fill); }

struct Board {
  const char* soc;
  const char* storage;
};
constexpr Board kNandImx7{"imx7", "nand"};
constexpr Board kNandVybrid{"vybrid", "nand"};
constexpr Board kEmmcImx6{"imx6", "emmc"};

std::string MakeModule(const TempDir& temp, const Board& board) {
  const std::string dir = (temp.path() / "m").string();
  const ProcessResult made = Sim({"create", dir, "--soc", board.soc, "--storage", board.storage});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return dir;
}

// Runs `command` and then a long reboot wait, and sends `signal_number`
// once `line` is on stderr.
ProcessResult SignalAfterLine(const std::string& dir, const std::string& command, const std::string& line,
                              int signal_number) {
  StartedProcess run({NIMBREL_BINARY, "--module", dir, "--ui", "text", "--exit-status", "unix", command, "/rc20000"});
  EXPECT_TRUE(run.WaitForOutput(line + "\n")) << line;
  run.Signal(signal_number);
  return run.Wait();
}

TEST(ResultKept, AnOsUpdateReportedIsInTheImageFilesWhenTheProcessIsKilled) {
  for (const Board& board : {kNandImx7, kNandVybrid, kEmmcImx6}) {
    SCOPED_TRACE(board.soc);
    TempDir temp;
    const std::string dir = MakeModule(temp, board);
    WriteHostFile(temp.path() / "m/files/USB HD/new.bin", NearlyFiveMiBImage());
    const ProcessResult run = SignalAfterLine(dir, "/u os,bin,\\USB HD\\new.bin",
                                              "nimbrel: os updated from \\usb hd\\new.bin (5238823 bytes)", SIGKILL);
    EXPECT_EQ(run.exit_code, -1);
    const ProcessResult verify = Sim({"verify", dir, "os", dir + "/files/USB HD/new.bin"});
    EXPECT_EQ(LastLine(verify.out), "the os section holds " + dir + "/files/USB HD/new.bin") << verify.out;
  }
}

TEST(ResultKept, AConfigBlockUpdateReportedIsInTheImageFileWhenTheProcessIsKilled) {
  TempDir temp;
  const std::string dir = MakeModule(temp, kNandImx7);
  WriteHostFile(temp.path() / "m/files/USB HD/old.bin", NandConfigBlock('o'));
  WriteHostFile(temp.path() / "m/files/USB HD/new.bin", NandConfigBlock('n'));
  ASSERT_EQ(Nimbrel(dir, {"/u configblock,raw,\\USB HD\\old.bin"}).exit_code, 1);
  const ProcessResult run = SignalAfterLine(dir, "/u configblock,raw,\\USB HD\\new.bin",
                                            "nimbrel: configblock updated from \\usb hd\\new.bin (8208 bytes)", SIGKILL);
  EXPECT_EQ(run.exit_code, -1);
  const ProcessResult backup = Nimbrel(dir, {"/su configblock,raw,\\USB HD\\back.bin"});
  ASSERT_EQ(backup.exit_code, 1) << backup.err;
  const std::string kept = ReadHostFile(temp.path() / "m/files/USB HD/back.bin");
  EXPECT_TRUE(kept == NandConfigBlock('n')) << "the block holds " << kept.substr(0, 20) << "...";
}

TEST(SignalEnd, ASignalAfterTheResultLineEndsTheRunAsAFailureAndKeepsTheResult) {
  const struct {
    int number;
    const char* line;
  } signals[] = {{SIGINT, "nimbrel: ended by SIGINT"},
                 {SIGTERM, "nimbrel: ended by SIGTERM"},
                 {SIGHUP, "nimbrel: ended by SIGHUP"}};
  for (const Board& board : {kNandImx7, kNandVybrid, kEmmcImx6}) {
    for (const auto& signal : signals) {
      SCOPED_TRACE(std::string(board.soc) + " " + signal.line);
      TempDir temp;
      const std::string dir = MakeModule(temp, board);
      WriteHostFile(temp.path() / "m/files/USB HD/new.bin", NearlyFiveMiBImage());
      const std::string result = "nimbrel: os updated from \\usb hd\\new.bin (5238823 bytes)";
      const ProcessResult run = SignalAfterLine(dir, "/u os,bin,\\USB HD\\new.bin", result, signal.number);
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_EQ(run.err.substr(run.err.find(result)), result + "\n" + signal.line + "\n");
      const ProcessResult verify = Sim({"verify", dir, "os", dir + "/files/USB HD/new.bin"});
      EXPECT_EQ(LastLine(verify.out), "the os section holds " + dir + "/files/USB HD/new.bin") << verify.out;
    }
  }
}

TEST(SignalEnd, ASignalDuringAnUpdateSavesTheModuleAsItIsAndEndsTheRun) {
  for (const Board& board : {kNandImx7, kNandVybrid, kEmmcImx6}) {
    SCOPED_TRACE(board.soc);
    TempDir temp;
    const std::string dir = MakeModule(temp, board);
    // Four windows: the first progress step comes while three are to go.
    WriteHostFile(temp.path() / "m/files/USB HD/new.bin", NearlyFiveMiBImage(18u << 20));
    StartedProcess run({NIMBREL_BINARY, "--module", dir, "--ui", "text", "--exit-status", "module",
                        "/u os,bin,\\USB HD\\new.bin"});
    ASSERT_TRUE(run.WaitForOutput("Update... os from \\usb hd\\new.bin 25%\n"));
    run.Signal(SIGTERM);
    const ProcessResult ended = run.Wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    const std::vector<std::string> lines = ToolLines(ended.err);
    ASSERT_FALSE(lines.empty()) << ended.err;
    EXPECT_EQ(lines.back(), "nimbrel: ended by SIGTERM");
    // Met at the update's next device write, the update ends unreported,
    // the module holding what was written by then. Only when the watching
    // thread is given the processor after the update has ended (a loaded
    // machine) does the update report its end first, and then the module
    // holds what it reported.
    if (lines.size() == 2) {
      EXPECT_EQ(lines[0], "nimbrel: os updated from \\usb hd\\new.bin (18874407 bytes)");
      const ProcessResult verify = Sim({"verify", dir, "os", dir + "/files/USB HD/new.bin"});
      EXPECT_EQ(LastLine(verify.out), "the os section holds " + dir + "/files/USB HD/new.bin") << verify.out;
    } else {
      EXPECT_EQ(lines.size(), 1u) << ended.err;
      // Saved and let go: the lab opens the module and reads what it holds.
      const ProcessResult info = Sim({"info", dir});
      EXPECT_EQ(info.exit_code, 0) << info.err;
    }
  }
}

}  // namespace
}  // namespace nimbrel::testing
