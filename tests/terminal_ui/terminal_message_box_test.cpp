/*
 * Checks the text-mode message box at two levels. Alone, a view is painted onto a canvas and
 * compared as rows of text, then fed keys and clicks, which return either a button's id or
 * nothing. Stacked over a dialog in a screen, the box takes the key first, and the dialog gets the
 * next one once the box has gone.
 */
#include "ui/terminal_message_box.h"

#include <gtest/gtest.h>

#include "terminal_test_support.h"
#include "ui/terminal_screen.h"

namespace nimbrel::ui {
namespace {

using testing::Rows;

TEST(TerminalMessageBox, IconKindsHaveTheirTags) {
  struct Case {
    UINT type;
    std::string tag;
  } cases[] = {{MB_OK, ""}, {MB_ICONERROR, "(!)"}, {MB_YESNO | MB_ICONQUESTION, "(?)"},
               {MB_ICONWARNING, "/!\\"}, {MB_ICONINFORMATION, "(i)"}};
  for (const Case& c : cases) EXPECT_EQ(IconTag(c.type), c.tag) << c.type;
}

TEST(TerminalMessageBox, PaintsCaptionTagTextWithTabsAndButtons) {
  // The canvas fits exactly: tag, blank and text take 18 cells, a blank on either side makes 20,
  // the frame 22. The trailing newline must not add a row.
  MessageBoxView box({nullptr, u"Update Failed.\n", u"ERROR", MB_OK | MB_ICONERROR});
  Canvas canvas(6, 22);
  box.Paint(canvas);
  std::vector<std::string> expected = {
      "┌─ ERROR ────────────┐",
      "│                    │",
      "│ (!) Update Failed. │",
      "│                    │",
      "│       [ OK ]       │",
      "└────────────────────┘",
  };
  EXPECT_EQ(Rows(canvas), expected);

  // Tabs stop at column 8, so "ID:" gets five blanks and "Ver:" four, and the values line up.
  MessageBoxView report({nullptr, u"ID:\tIMX6\r\nVer:\t1.3  (CE 8.0)", u"BSP Version", MB_OK});
  Canvas wide(7, 25);
  report.Paint(wide);
  EXPECT_EQ(wide.RowText(2), "│ ID:     IMX6          │");
  EXPECT_EQ(wide.RowText(3), "│ Ver:    1.3  (CE 8.0) │");
}

TEST(TerminalMessageBox, QuestionsNeedAnAnswerAndTakeTheirLetters) {
  MessageBoxRequest question{nullptr, u"Do you want to overwrite the file?", u"File Exists", MB_YESNO | MB_ICONQUESTION};
  MessageBoxView box(question);
  EXPECT_FALSE(box.HandleKey({Key::Code::kEscape}));
  EXPECT_EQ(box.HandleKey({Key::Code::kEnter}), IDYES);
  // Tab moves the focus from Yes to No and the blank presses it; the letters below answer wherever
  // the focus is.
  box.HandleKey({Key::Code::kTab});
  EXPECT_EQ(box.HandleKey({Key::Code::kChar, U' '}), IDNO);
  EXPECT_EQ(box.HandleKey({Key::Code::kChar, U'Y'}), IDYES);
  EXPECT_EQ(box.HandleKey({Key::Code::kChar, U'n'}), IDNO);
  EXPECT_FALSE(box.HandleKey({Key::Code::kChar, U'q'}));

  EXPECT_EQ(MessageBoxView({nullptr, u"", u"Registry", MB_OK}).HandleKey({Key::Code::kEscape}), IDOK);
  EXPECT_EQ(MessageBoxView({nullptr, u"", u"x", MB_OKCANCEL}).HandleKey({Key::Code::kEscape}), IDCANCEL);
}

TEST(TerminalMessageBox, ClicksPressButtons) {
  MessageBoxView box({nullptr, u"Overwrite?", u"File Exists", MB_YESNO});
  Canvas canvas(6, 24);
  box.Paint(canvas);
  int row = 4;
  std::string line = canvas.RowText(row);
  ASSERT_NE(line.find("[ Yes ]  [ No ]"), std::string::npos) << line;
  // Columns in cells: the frame is one cell, drawn as three bytes.
  int yes = static_cast<int>(line.find("[ Yes ]")) - 2;
  EXPECT_EQ(box.HandleClick(row, yes, {6, 24}), IDYES);
  // "[ Yes ]" is 7 cells and the gap 2, so +9 is the first cell of "[ No ]".
  EXPECT_EQ(box.HandleClick(row, yes + 9, {6, 24}), IDNO);
  EXPECT_FALSE(box.HandleClick(row - 2, yes, {6, 24}));
}

TEST(TerminalScreen, OnlyTheTopLayerTakesKeysAndAnAnsweredBoxLeaves) {
  TerminalScreen screen;
  DialogSnapshot dialog;
  dialog.window = reinterpret_cast<HWND>(0x10);
  dialog.self.window = dialog.window;
  dialog.self.cx = 40, dialog.self.cy = 24;
  screen.OpenDialog(dialog);
  int box = screen.OpenBox({dialog.window, u"Registry successfully saved", u"Registry", MB_OK});
  // The answer takes the box off the stack without a CloseLayer, so the same key next cancels the
  // dialog.
  ScreenEvent answer = screen.HandleKey({Key::Code::kEscape});
  EXPECT_FALSE(answer.input);
  EXPECT_EQ(answer.layer, box);
  EXPECT_EQ(answer.answer, IDOK);
  ScreenEvent cancel = screen.HandleKey({Key::Code::kEscape});
  EXPECT_EQ(cancel.dialog, dialog.window);
  ASSERT_TRUE(cancel.input);
  EXPECT_EQ(cancel.input->kind, UserInput::Kind::kCancel);

  // Escape cannot answer a Yes/No box, so only CloseLayer lets the key reach the dialog again.
  int unanswered = screen.OpenBox({nullptr, u"x", u"y", MB_YESNO});
  screen.CloseLayer(unanswered);
  EXPECT_EQ(screen.HandleKey({Key::Code::kEscape}).dialog, dialog.window);
  screen.CloseDialog(dialog.window);
  EXPECT_EQ(screen.FindDialog(dialog.window), nullptr);
  EXPECT_FALSE(screen.HandleKey({Key::Code::kEscape}).input);
}

}  // namespace
}  // namespace nimbrel::ui
