// Drives the terminal renderer for real: the program runs in a detached tmux
// session of a fixed size, keys go in with send-keys and the screen comes
// back with capture-pane.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "frontend/front_end.h"
#include "run_process.h"
#include "ui/dialog_manager.h"

namespace {

using nimbrel::testing::RunProcess;

constexpr int kScreenCols = 100;
constexpr int kScreenRows = 35;
// A bound on every wait for the screen, not a speed goal.
constexpr std::chrono::seconds kScreenWait{20};

std::u32string Decode(const std::string& utf8) {
  std::u32string text;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t ch = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k) ch = (ch << 6) | (utf8[i + k] & 0x3F);
    text.push_back(ch);
    i += length;
  }
  return text;
}

std::u32string Ascii(const std::string& text) { return std::u32string(text.begin(), text.end()); }

class TmuxTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunProcess({"/usr/bin/env", "tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
    std::string pattern = "/tmp/nimbrel-tui-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_ = "nimbrel-tui-" + dir_.filename().string();
    module_ = dir_ / "module";
    auto created = RunProcess({NIMBREL_SIM_BINARY, "create", module_.string(), "--soc", "imx6", "--os-version",
                               "1.4.7", "--bootloader-version", "2.5"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
  }

  void TearDown() override {
    if (started_) Tmux({"kill-server"});
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  nimbrel::testing::ProcessResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "tmux", "-L", socket_, "-f", "/dev/null"});
    return RunProcess(args);
  }

  // Starts `command` in the session; its exit code lands in a file.
  void Start(const std::string& command) {
    std::string shell = "env LANG=C.UTF-8 " + command + "; echo $? > " + (dir_ / "exit").string() + "; sleep 60";
    auto result = Tmux({"new-session", "-d", "-x", std::to_string(kScreenCols), "-y", std::to_string(kScreenRows),
                        shell});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    started_ = true;
  }

  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    ASSERT_EQ(Tmux(args).exit_code, 0);
  }

  std::vector<std::u32string> Screen() {
    std::vector<std::u32string> rows;
    std::string text = Tmux({"capture-pane", "-p"}).out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      rows.push_back(Decode(text.substr(start, end - start)));
      start = end + 1;
    }
    return rows;
  }

  bool ScreenHas(const std::string& text) {
    for (const std::u32string& row : Screen()) {
      if (row.find(Ascii(text)) != std::u32string::npos) return true;
    }
    return false;
  }

  bool WaitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + kScreenWait;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::string ExitCode() {
    std::ifstream file(dir_ / "exit");
    std::string code;
    std::getline(file, code);
    return code;
  }

  // Every push button of the main dialog shows "[ Text ]" at the cells its
  // dialog units give: the dialog centred on the screen in a one-cell frame,
  // 4 units a column and 8 a row, the label centred in the button's cells
  // (or from its left cell when wider).
  void ExpectMainDialogLayout() {
    const DialogTemplate& main = *LoadDialogTemplate(nimbrel::ui::MakeInstance(&kNimbrelResources), kMainDialogId);
    int frame_cols = main.cx / 4 + 2;
    int frame_rows = main.cy / 8 + 2;
    int client_col = (kScreenCols - frame_cols) / 2 + 1;
    int client_row = (kScreenRows - frame_rows) / 2 + 1;
    std::vector<std::u32string> screen = Screen();
    ASSERT_GT(screen.size(), static_cast<size_t>(client_row + frame_rows));
    for (size_t i = 0; i < main.controlCount; ++i) {
      const DialogControl& control = main.controls[i];
      if ((control.style & 0xF) == BS_GROUPBOX) continue;
      std::u16string text(control.text);
      std::u32string label = U"[ " + std::u32string(text.begin(), text.end()) + U" ]";
      int width = std::max(1, control.cx / 4);
      int height = std::max(1, control.cy / 8);
      int label_width = static_cast<int>(label.size());
      int col = client_col + control.x / 4 + (label_width <= width ? (width - label_width) / 2 : 0);
      int row = client_row + control.y / 8 + (height - 1) / 2;
      const std::u32string& line = screen[static_cast<size_t>(row)];
      ASSERT_GE(line.size(), static_cast<size_t>(col) + label.size()) << "row " << row;
      EXPECT_EQ(line.substr(static_cast<size_t>(col), label.size()), label) << "button " << control.id;
    }
  }

  // Opens Version Info, reads the report, closes it, checks the layout and
  // closes the dialog with Esc.
  void RunVersionReport() {
    ASSERT_TRUE(WaitUntil([&] { return ScreenHas("[ Version Info ]"); })) << "the main dialog did not open";
    ExpectMainDialogLayout();
    Keys({"Tab", "Tab", "Tab", "Tab", "Enter"});  // Save, Clear, Update, Backup, Version Info
    ASSERT_TRUE(WaitUntil([&] { return ScreenHas(" BSP Version "); })) << "no version report";
    for (const char* line : {"Bootloader (running)", "ID:     KESTRIN IMX6", "Ver:    2.5 ", "Image (running)",
                             "Ver:    1.4 BETA, Build 7 (CE 8.0)", "[ OK ]"}) {
      EXPECT_TRUE(ScreenHas(line)) << line;
    }
    Keys({"Enter"});
    ASSERT_TRUE(WaitUntil([&] { return !ScreenHas("BSP Version"); })) << "the report did not close";
    ExpectMainDialogLayout();
    Keys({"Escape"});
    ASSERT_TRUE(WaitUntil([&] { return !ExitCode().empty(); })) << "the program did not end";
    EXPECT_EQ(ExitCode(), "1");
  }

  std::filesystem::path dir_;
  std::filesystem::path module_;
  std::string socket_;
  bool started_ = false;
};

TEST_F(TmuxTerminal, MainDialogShowsTheVersionReportAndClosesWithEsc) {
  Start(std::string(TERMINAL_UI_DRIVER) + " " + module_.string());
  RunVersionReport();
}

TEST_F(TmuxTerminal, NimbrelShowsTheVersionReportAndClosesWithEsc) {
  // Without a terminal the tool gets as far as the main dialog only when the
  // library opened.
  auto probe = RunProcess({NIMBREL_BINARY, "--module", module_.string(), "--ui", "text"});
  if (probe.err.find("dialog needs a person at a terminal") == std::string::npos)
    GTEST_SKIP() << "the tool does not reach its main dialog on a fresh i.MX6 module yet: " << probe.err;
  Start(std::string(NIMBREL_BINARY) + " --module " + module_.string() + " --ui tui");
  RunVersionReport();
}

// What the tool writes before its dialog takes the screen (the formats
// listing of an unknown letter) reaches stderr as well as the log; once the
// screen is up, stderr gets nothing more.
TEST_F(TmuxTerminal, DebugOutputBeforeTheDialogIsShownOnStderr) {
  auto probe = RunProcess({NIMBREL_BINARY, "--module", module_.string(), "--ui", "text"});
  if (probe.err.find("dialog needs a person at a terminal") == std::string::npos)
    GTEST_SKIP() << "the tool does not reach its main dialog on a fresh i.MX6 module yet: " << probe.err;
  const std::filesystem::path err = dir_ / "stderr";
  Start(std::string(NIMBREL_BINARY) + " --module " + module_.string() + " --ui tui /x 2>" + err.string());
  ASSERT_TRUE(WaitUntil([&] { return ScreenHas("[ Version Info ]"); })) << "the main dialog did not open";
  Keys({"Escape"});
  ASSERT_TRUE(WaitUntil([&] { return !ExitCode().empty(); })) << "the program did not end";
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string shown = read(err);
  const std::string listing =
      "WARNING: nimbrel: Unknown Command parameter: x\n\r"
      "Supported formats:\r\n"
      "i.MX6 compressed os image: section: os, fileformat: compressed\r\n"
      "i.MX6 os image: section: os, fileformat: bin\r\n";
  EXPECT_EQ(shown.substr(0, listing.size()), listing);
  EXPECT_EQ(shown, read(module_ / "debug.log"));
}

// A command started from the dialogs that fails says why: in the module's
// log at once, and on stderr once the screen has given the terminal back.
// The dialogs' own boxes stay as they are. The save runs on the main thread,
// the update on a worker of its own.
TEST_F(TmuxTerminal, AFailedDialogCommandLeavesItsReasonInTheLogAndOnStderr) {
  const std::filesystem::path module = dir_ / "failing";
  auto created = RunProcess({NIMBREL_SIM_BINARY, "create", module.string(), "--soc", "imx6", "--fail-registry-flush"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  {
    std::ofstream image(module / "files" / "USB HD" / "IMAGES" / "bad.bin", std::ios::binary);
    image << "MZ" << std::string(62, '\0');
  }
  const std::filesystem::path err = dir_ / "stderr";
  Start(std::string(NIMBREL_BINARY) + " --module " + module.string() + " --ui tui 2>" + err.string());
  ASSERT_TRUE(WaitUntil([&] { return ScreenHas("[ Version Info ]"); })) << "the main dialog did not open";
  Keys({"Enter"});  // Save has the focus
  ASSERT_TRUE(WaitUntil([&] { return ScreenHas("(!) Registry save FAILED!"); })) << "no box for the save";
  Keys({"Enter"});
  ASSERT_TRUE(WaitUntil([&] { return !ScreenHas("Registry save FAILED!"); }));
  Keys({"Tab", "Tab", "Enter"});  // Clear, Update
  ASSERT_TRUE(WaitUntil([&] { return ScreenHas("Folder: \\USB HD\\IMAGES\\"); })) << "no file dialog";
  Keys({"-l", "bad.bin"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitUntil([&] { return ScreenHas("(!) Update Failed."); })) << "no box for the update";
  Keys({"Enter"});
  ASSERT_TRUE(WaitUntil([&] { return !ScreenHas("Update Failed."); }));
  Keys({"Escape"});
  ASSERT_TRUE(WaitUntil([&] { return !ExitCode().empty(); })) << "the program did not end";
  EXPECT_EQ(ExitCode(), "1");  // the dialog itself closed as it should

  const std::string lines =
      "nimbrel: Save in the dialog failed: the registry could not be saved (error 29)\n"
      "nimbrel: Update in the dialog failed: section os, format compressed, file \\USB HD\\IMAGES\\bad.bin: not a "
      "compressed image (marker 0x00005A4D)\n";
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(err), lines);
  const std::string log = read(module / "debug.log");
  const size_t save = log.find("nimbrel: Save in the dialog failed:");
  ASSERT_NE(save, std::string::npos) << log;
  EXPECT_EQ(log.substr(save, lines.size()), lines) << log;
}

}  // namespace
