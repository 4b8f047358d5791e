/*
 * Checks what a renderer prints when message boxes, dialogs and progress bars have to appear as
 * text on a stream. The fixture's renderer writes to a temporary file, which the tests then
 * compare with the expected text. A dialog call blocks until its window is closed, so it runs on a
 * second thread while the test thread finds the window, sends it messages and ends it. The
 * renderer has to be installed before a dialog opens, and the dialog's result collected before the
 * output is read.
 */
#include "ui/text_renderer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/platform_ui/test_dialogs.h"
#include "ui/dialog_manager.h"

namespace nimbrel::ui {
namespace {

using namespace testing;

class TextRendererTest : public ::testing::Test {
 protected:
  TextRendererTest() : out_(std::tmpfile()) { Log().Reset(); }
  ~TextRendererTest() override {
    // The renderer still holds `out_`, so it has to go before the stream is closed.
    UninstallRenderer();
    std::fclose(out_);
  }

  void Install(TextRenderer::ProgressStyle style) { InstallRenderer(std::make_unique<TextRenderer>(out_, style)); }

  std::string Output() {
    // A stream that was last written needs a flush or a seek before it may be read. Reading starts
    // at the first byte, so the text covers everything printed so far.
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buffer[256];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, out_)) > 0) text.append(buffer, got);
    return text;
  }

  // Runs the quiet dialog on its own thread and drives its bar from here,
  // the way a worker drives the progress dialog.
  // `between` runs after the first position, while the bar shows it.
  void RunProgress(const std::vector<int>& positions, const std::function<void()>& between = nullptr) {
    std::future<INT_PTR> result = std::async(std::launch::async, [] {
      return DialogBoxIndirectParamW(nullptr, &kQuietDialog, nullptr, RecordingProc, 0);
    });
    HWND window = AwaitWindow();
    ASSERT_NE(window, nullptr);
    // With 0 to 65535 as the range, the percentage is the position times 100 over 65535 with the
    // fraction dropped: 10000 gives 15.26, shown as 15%.
    SendDlgItemMessageW(window, kProgress, PBM_SETRANGE, 0, MAKELPARAM(0, 0xFFFF));
    // The title becomes the label of the progress lines, so it is set before the first position;
    // otherwise they would carry the template's own title.
    SetWindowTextW(window, u"Update...");
    bool first = true;
    for (int position : positions) {
      SendDlgItemMessageW(window, kProgress, PBM_SETPOS, position, 0);
      if (first && between) between();
      first = false;
    }
    EndDialog(window, 0);
    // Collecting the result waits until the dialog has returned, so its closing text is in the
    // stream before a caller reads it.
    EXPECT_EQ(result.get(), 0);
  }

  FILE* out_;
};

TEST_F(TextRendererTest, MessageBoxIsOneLineAndQuestionsAnswerNo) {
  Install(TextRenderer::ProgressStyle::kPlainLines);
  // The answers a box gets with nobody to ask: OK where that is the sole button, No where there is
  // one, even beside Cancel, and Cancel for OK/Cancel.
  struct Case {
    const WCHAR* text;
    const WCHAR* caption;
    UINT type;
    int answer;
  } cases[] = {
      {u"Registry successfully saved", u"Registry", MB_OK, IDOK},
      {u"Update Failed.\n", u"ERROR", MB_OK | MB_ICONERROR, IDOK},
      {u"Bootloader (running)\r\nID:\tKESTRIN IMX7\r\n", u"BSP Version", MB_OK, IDOK},
      {u"", u"Registry", MB_OK | MB_ICONERROR, IDOK},
      {u"Do you want to overwrite the file?", u"File Exists", MB_YESNO | MB_ICONQUESTION, IDNO},
      {u"Continue?", u"Ask", MB_OKCANCEL, IDCANCEL},
      {u"Save first?", u"Ask", MB_YESNOCANCEL | MB_ICONQUESTION, IDNO},
      {u"caf\u00e9", nullptr, MB_OK, IDOK},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageBoxW(nullptr, c.text, c.caption, c.type), c.answer);
  // A line break at the end of the text also ends the printed line, so no second one follows;
  // breaks inside the text stay. An empty text still gives a line, a null caption becomes "Error",
  // and U+00E9 comes out as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(Output(),
            "Registry: Registry successfully saved\n"
            "ERROR: Update Failed.\n"
            "BSP Version: Bootloader (running)\r\nID:\tKESTRIN IMX7\r\n"
            "Registry: \n"
            "File Exists: Do you want to overwrite the file?\n"
            "Ask: Continue?\n"
            "Ask: Save first?\n"
            "Error: caf\xc3\xa9\n");
}

TEST_F(TextRendererTest, DialogThatNeedsAPersonIsRefused) {
  Install(TextRenderer::ProgressStyle::kPlainLines);
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, RecordingProc, 0), -1);
  EXPECT_TRUE(Log().Entries().empty());  // the procedure never ran
  EXPECT_EQ(Output(),
            "nimbrel: the \"Test\" dialog needs a person at a terminal; give commands on the command line or run "
            "in a terminal (--ui tui)\n");
}

TEST_F(TextRendererTest, AListBoxAloneNeedsAPersonToo) {
  Install(TextRenderer::ProgressStyle::kPlainLines);
  // The button is disabled, so the list box is the one control here that could take input, and it
  // alone has to cause the refusal.
  static constexpr DialogControl kControls[] = {
      {-1, kClassStatic, u"Select Section", WS_VISIBLE, 3, 3, 53, 8},
      {1055, kClassListBox, u"", WS_VISIBLE | LBS_NOTIFY, 3, 13, 75, 50},
      {1078, kClassButton, u"Backup", WS_VISIBLE | WS_DISABLED | BS_DEFPUSHBUTTON, 85, 13, 38, 13},
  };
  static constexpr DialogTemplate kListOnly = {104, u"BackUp", u"System", 8, 0, 128, 73, kControls, 3};
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kListOnly, nullptr, RecordingProc, 0), -1);
  EXPECT_NE(Output().find("the \"BackUp\" dialog needs a person"), std::string::npos);
}

TEST_F(TextRendererTest, FileDialogsAreCancelled) {
  Install(TextRenderer::ProgressStyle::kPlainLines);
  WCHAR file[MAX_PATH] = u"Backup.cfg";
  OPENFILENAMEW record{};
  record.lStructSize = kOpenFileNameTargetSize;
  record.lpstrFile = file;
  record.nMaxFile = MAX_PATH;
  EXPECT_FALSE(GetOpenFileNameW(&record));
  EXPECT_FALSE(GetSaveFileNameW(&record));
  EXPECT_EQ(std::u16string(file), u"Backup.cfg");
  EXPECT_EQ(Output(), "");
}

TEST_F(TextRendererTest, ProgressIntoAFileIsPlainLinesAtQuarters) {
  Install(TextRenderer::ProgressStyle::kPlainLines);
  // 15%, 30%, 31%, 61%, 76%, 99%, 100%
  RunProgress({10000, 20000, 20500, 40000, 50000, 65000, 65535});
  // A line appears when the percentage enters a new quarter and shows that quarter's lower bound:
  // 15% prints 0%, 30% prints 25%, 31% prints nothing, 61% prints 50%, and 99% still belongs to
  // the 75% line.
  EXPECT_EQ(Output(),
            "Update... 0%\n"
            "Update... 25%\n"
            "Update... 50%\n"
            "Update... 75%\n"
            "Update... 100%\n");
}

TEST_F(TextRendererTest, ProgressJumpingAheadPrintsOnlyWhereItLands) {
  Install(TextRenderer::ProgressStyle::kPlainLines);
  // 40000 is 61%, so the first line is 50% with no 0% or 25% before it. 30000 is 45%, a step back
  // after 100%, and prints nothing.
  RunProgress({40000, 65535, 30000});
  EXPECT_EQ(Output(), "Update... 50%\nUpdate... 100%\n");
}

TEST_F(TextRendererTest, ProgressOnATerminalRewritesOneLine) {
  Install(TextRenderer::ProgressStyle::kRewrittenLine);
  RunProgress({10000, 10100, 65535, 3000});
  // 10100 is still 15% and causes no rewrite. 4% is two characters shorter than 100%, so two
  // spaces wipe what is left of it; the line break comes when the dialog closes.
  EXPECT_EQ(Output(), "\rUpdate... 15%\rUpdate... 100%\rUpdate... 4%  \n");
}

TEST_F(TextRendererTest, ABoxDuringProgressStandsOnALineOfItsOwn) {
  Install(TextRenderer::ProgressStyle::kRewrittenLine);
  RunProgress({10000, 20000}, [] { MessageBoxW(nullptr, u"Update Failed.\n", u"ERROR", MB_OK | MB_ICONERROR); });
  EXPECT_EQ(Output(), "\rUpdate... 15%\nERROR: Update Failed.\n\rUpdate... 30%\n");
}

TEST_F(TextRendererTest, AQuietDialogWithoutProgressPrintsNothing) {
  Install(TextRenderer::ProgressStyle::kRewrittenLine);
  RunProgress({});
  EXPECT_EQ(Output(), "");
}

// The host's notes: the label replaces the title, the line starts at 0% (a
// tool may report no step), and a success (no error box while the dialog was
// open) ends it at 100% with the result line.
TEST_F(TextRendererTest, NotesNameTheWorkAndFinishASuccess) {
  struct Case {
    TextRenderer::ProgressStyle style;
    std::vector<int> positions;
    bool error_box;
    std::string output;
  };
  // In the plain style 10000 (15%) adds nothing, because the opening 0% already covers that
  // quarter. Closing adds the 100% line even after 65000 (99%) or after no position at all; an
  // error box suppresses both that line and the result. The silent style prints the result alone.
  const Case cases[] = {
      {TextRenderer::ProgressStyle::kPlainLines, {10000, 50000}, false,
       "Update... os from \\f 0%\nUpdate... os from \\f 75%\nUpdate... os from \\f 100%\ndone\n"},
      {TextRenderer::ProgressStyle::kRewrittenLine, {10000, 65000}, false,
       "\rUpdate... os from \\f 0%\rUpdate... os from \\f 15%\rUpdate... os from \\f 99%\rUpdate... os from \\f "
       "100%\ndone\n"},
      {TextRenderer::ProgressStyle::kPlainLines, {10000, 50000}, true,
       "Update... os from \\f 0%\nERROR: Update Failed.\nUpdate... os from \\f 75%\n"},
      {TextRenderer::ProgressStyle::kSilent, {10000, 65535}, false, "done\n"},
      {TextRenderer::ProgressStyle::kPlainLines, {}, false, "Update... os from \\f 0%\nUpdate... os from \\f 100%\ndone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // The cases share one file. Truncating does not move the file position, so without the rewind
    // the next text would start after a gap of zero bytes.
    std::rewind(out_);
    ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
    auto notes = [](const std::string& title) {
      return TextRenderer::ProgressNote{title + " os from \\f", [] { return std::string("done"); }};
    };
    InstallRenderer(std::make_unique<TextRenderer>(out_, c.style, notes));
    std::function<void()> box;
    if (c.error_box) box = [] { MessageBoxW(nullptr, u"Update Failed.\n", u"ERROR", MB_OK | MB_ICONERROR); };
    RunProgress(c.positions, box);
    EXPECT_EQ(Output(), c.output);
    UninstallRenderer();
    Log().Reset();
  }
}

// A dialog that closes only after the next one took its title reports its
// own work, not the next one's.
TEST_F(TextRendererTest, ADialogThatClosesLateReportsItsOwnWork) {
  auto notes = [](const std::string& title) {
    return TextRenderer::ProgressNote{title, [title] { return "done: " + title; }};
  };
  InstallRenderer(std::make_unique<TextRenderer>(out_, TextRenderer::ProgressStyle::kPlainLines, notes));
  auto open = [] {
    return std::async(std::launch::async,
                      [] { return DialogBoxIndirectParamW(nullptr, &kQuietDialog, nullptr, RecordingProc, 0); });
  };
  std::future<INT_PTR> first = open();
  HWND a = AwaitWindow();
  ASSERT_NE(a, nullptr);
  SetWindowTextW(a, u"First");
  std::future<INT_PTR> second = open();
  HWND b = AwaitWindow(a);
  ASSERT_NE(b, nullptr);
  SetWindowTextW(b, u"Second");
  // First closes while Second is open, and its result is awaited before Second is ended, which
  // fixes the order of the closing lines.
  EndDialog(a, 0);
  first.get();
  EndDialog(b, 0);
  second.get();
  EXPECT_EQ(Output(), "First 0%\nSecond 0%\nFirst 100%\ndone: First\nSecond 100%\ndone: Second\n");
}

TEST(TextRendererOutput, ChoosesPlainLinesWhenNotATerminal) {
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // No style is given, so the renderer picks one from the stream; a temporary file is not a
  // terminal. The rewritten style would start the line with a carriage return.
  InstallRenderer(std::make_unique<TextRenderer>(out));
  Log().Reset();
  std::future<INT_PTR> result = std::async(std::launch::async, [] {
    return DialogBoxIndirectParamW(nullptr, &kQuietDialog, nullptr, RecordingProc, 0);
  });
  HWND window = AwaitWindow();
  ASSERT_NE(window, nullptr);
  // No range was set, so the bar's default of 0 to 100 applies and position 100 is 100%.
  SendDlgItemMessageW(window, kProgress, PBM_SETPOS, 100, 0);
  EndDialog(window, 0);
  result.get();
  UninstallRenderer();
  std::rewind(out);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  EXPECT_STREQ(line, "Quiet 100%\n");
  std::fclose(out);
}

}  // namespace
}  // namespace nimbrel::ui
