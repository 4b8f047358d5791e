/*
 * Drives the dialog view without a terminal: a snapshot built from a resource template goes into
 * DialogView, changes are pushed in through Apply, and keys or clicks go in through HandleKey and
 * HandleClick. What comes back is an optional UserInput, a request such as a click or a selection,
 * or nothing when the input has no effect outside the view. Painting goes to a Canvas whose rows
 * and cell attributes are compared with expected text. The first tests cover the conversion from
 * dialog units to character cells on which the drawings rest.
 */
#include "ui/terminal_dialog_view.h"

#include <gtest/gtest.h>

#include "frontend/front_end.h"
#include "terminal_test_support.h"
#include "ui/dialog_manager.h"

namespace nimbrel::ui {
namespace {

using testing::ControlById;
using testing::Rows;
using testing::SnapshotOf;

// The result of the lookup is dereferenced at once, so the id must belong to a template in
// kNimbrelResources.
const DialogTemplate& Template(int id) { return *LoadDialogTemplate(MakeInstance(&kNimbrelResources), id); }

// Wraps the complete state of one window, not just the field that changed. Braced initialisers are
// evaluated left to right, so state.window is read before state is moved from; keep the move last.
DialogChange Change(const DialogSnapshot& dialog, WindowState state, ChangeKind kind) {
  return {dialog.window, dialog.template_id, state.window, kind, std::move(state)};
}

// A cell is 4 units wide and 8 high, and each value is divided on its own. For the first case 7/4
// gives column 1, 13/8 row 1, 49/4 width 12 and 12/8 height 1.
TEST(TerminalCells, DialogUnitsMapToCellsRoundedDown) {
  struct Case {
    short x, y, cx, cy;
    CellRect cells;
  } cases[] = {
      {7, 13, 49, 12, {1, 1, 12, 1}},   // a 12-unit button is one row
      {5, 82, 49, 19, {1, 10, 12, 2}},  // 19 units are two rows
      {3, 1, 112, 29, {0, 0, 28, 3}},
      {0, 0, 3, 7, {0, 0, 1, 1}},       // never less than one cell
      {85, 13, 38, 13, {21, 1, 9, 1}},
  };
  for (const Case& c : cases) {
    WindowState control;
    control.x = c.x, control.y = c.y, control.cx = c.cx, control.cy = c.cy;
    CellRect cells = ControlCells(control);
    EXPECT_EQ(cells.col, c.cells.col) << c.x;
    EXPECT_EQ(cells.row, c.cells.row) << c.y;
    EXPECT_EQ(cells.width, c.cells.width) << c.cx;
    EXPECT_EQ(cells.height, c.cells.height) << c.cy;
  }
}

// The screen size is given as rows, then columns. Centring 31 x 15 on 100 columns and 35 rows
// gives (100-31)/2 = 34 and (35-15)/2 = 10. On the smaller screen both differences are negative,
// so the origin is held at 0 to keep the top left corner visible.
TEST(TerminalCells, DialogIsCentredAndClampedToTheScreen) {
  WindowState self;
  self.cx = 118, self.cy = 106;  // 29 x 13 cells, 31 x 15 with the frame
  CellRect frame = DialogFrame(self, {35, 100});
  EXPECT_EQ(frame.col, 34);
  EXPECT_EQ(frame.row, 10);
  EXPECT_EQ(frame.width, 31);
  EXPECT_EQ(frame.height, 15);
  frame = DialogFrame(self, {10, 20});
  EXPECT_EQ(frame.col, 0);
  EXPECT_EQ(frame.row, 0);
}

TEST(TerminalDialogView, PaintsTheMainDialogFromItsTemplate) {
  DialogSnapshot main = SnapshotOf(Template(kMainDialogId));
  DialogView view(main);
  // The template leaves Coldboot disabled, so it is enabled through a change here; otherwise it
  // would be drawn dim like Warmboot.
  view.Apply(Change(main, [&] {
    WindowState coldboot = ControlById(main, kIdColdboot);
    coldboot.enabled = true;
    return coldboot;
  }(), ChangeKind::kEnabled));
  // Exactly the size of the framed dialog, so the frame starts at row 0, column 0 and canvas
  // positions can be read straight off the expected drawing.
  Canvas canvas(15, 31);
  view.Paint(canvas);
  std::vector<std::string> expected = {
      "┌─ Nimbrel ───────────────────┐",
      "│┌ Registry ────────────────┐ │",
      "││  [ Save ]     [ Clear ]  │ │",
      "│└──────────────────────────┘ │",
      "│                             │",
      "│┌ Flash sections ──────────┐ │",
      "││ [ Update ]    [ Backup ] │ │",
      "││                          │ │",
      "││[ Version Info ]          │ │",
      "│└──────────────────────────┘ │",
      "│                             │",
      "│ [ Warmboot ]   [ Coldboot ] │",
      "│                             │",
      "│                             │",
      "└─────────────────────────────┘",
  };
  EXPECT_EQ(Rows(canvas), expected);
  // Save has the focus; Warmboot is disabled.
  EXPECT_EQ(canvas.At(2, 4).attributes, kReverse);
  // The highlight begins at the label's opening bracket in column 4; the blank cell before it
  // stays plain.
  EXPECT_EQ(canvas.At(2, 3).attributes, kPlain);
  EXPECT_EQ(canvas.At(11, 2).attributes, kDim);
  EXPECT_EQ(canvas.At(11, 17).attributes, kPlain);
}

// Neither boot button is enabled in the template, so five buttons take part in the cycle.
TEST(TerminalDialogView, TabSkipsDisabledButtonsAndWraps) {
  DialogView view(SnapshotOf(Template(kMainDialogId)));
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    // The focus is recorded before the key is sent, so the first entry is the initial focus and
    // the sixth shows the wrap. The sixth Tab then leaves the focus on Clear, from where two back
    // tabs pass Save and wrap to Version Info.
    order.push_back(view.FocusedId().value_or(0));
    view.HandleKey({Key::Code::kTab});
  }
  EXPECT_EQ(order, (std::vector<int>{kIdSave, kIdClear, kIdUpdate, kIdBackup, kIdVersionInfo, kIdSave}));
  view.HandleKey({Key::Code::kBackTab});
  view.HandleKey({Key::Code::kBackTab});
  EXPECT_EQ(view.FocusedId(), kIdVersionInfo);
}

// Each step starts from the focus the previous one left, so the order of the table matters. Where
// no enabled control lies in the direction, the focus stays put: unlike Tab, arrows do not wrap,
// as the last Left on Save shows.
TEST(TerminalDialogView, ArrowsMoveToTheNearestControlInTheirDirection) {
  DialogView view(SnapshotOf(Template(kMainDialogId)));
  struct Step {
    Key::Code key;
    int focused;
  } steps[] = {
      {Key::Code::kRight, kIdClear}, {Key::Code::kDown, kIdBackup}, {Key::Code::kLeft, kIdUpdate},
      {Key::Code::kDown, kIdVersionInfo}, {Key::Code::kDown, kIdVersionInfo},  // Warmboot is disabled
      {Key::Code::kUp, kIdUpdate},   {Key::Code::kUp, kIdSave},     {Key::Code::kLeft, kIdSave},
  };
  for (const Step& step : steps) {
    view.HandleKey({step.key});
    EXPECT_EQ(view.FocusedId(), step.focused);
  }
}

// Tab first moves the focus to Clear, so the ids prove that the focused button is pressed and not
// simply the first one. Other characters give no input.
TEST(TerminalDialogView, EnterAndSpacePressTheFocusedButtonEscCancels) {
  DialogView view(SnapshotOf(Template(kMainDialogId)));
  view.HandleKey({Key::Code::kTab});
  std::optional<UserInput> enter = view.HandleKey({Key::Code::kEnter});
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->kind, UserInput::Kind::kClick);
  EXPECT_EQ(enter->control_id, kIdClear);
  std::optional<UserInput> space = view.HandleKey({Key::Code::kChar, U' '});
  ASSERT_TRUE(space);
  EXPECT_EQ(space->control_id, kIdClear);
  EXPECT_FALSE(view.HandleKey({Key::Code::kChar, U'x'}));
  std::optional<UserInput> escape = view.HandleKey({Key::Code::kEscape});
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->kind, UserInput::Kind::kCancel);
}

// Disabling the dialog's own window, not its controls, must block keys and clicks alike, Escape
// included. Save loses its reverse highlight and the frame turns dim.
TEST(TerminalDialogView, ADisabledDialogTakesNoInputAndShowsNoFocus) {
  DialogSnapshot main = SnapshotOf(Template(kMainDialogId));
  DialogView view(main);
  WindowState self = main.self;
  self.enabled = false;
  view.Apply(Change(main, self, ChangeKind::kEnabled));
  EXPECT_FALSE(view.HandleKey({Key::Code::kEnter}));
  EXPECT_FALSE(view.HandleKey({Key::Code::kEscape}));
  Canvas canvas(15, 31);
  view.Paint(canvas);
  EXPECT_EQ(canvas.At(2, 4).attributes, kPlain);
  EXPECT_EQ(canvas.At(0, 0).attributes, kDim);
  // Row 2, column 5 lies on Save's label, so only the disabled state can make this click give
  // nothing.
  EXPECT_FALSE(view.HandleClick(2, 5, {15, 31}));
}

// Keeps a local copy of the list's state beside the view, playing the part of the dialog manager:
// the view asks for a selection, and the test decides whether to apply it.
class BackupDialogView : public ::testing::Test {
 protected:
  BackupDialogView() : snapshot_(SnapshotOf(Template(kBackupDialogId))), view_(snapshot_) {
    list_ = ControlById(snapshot_, kIdSectionList);
    list_.items = {u"configblock(raw)", u"registry(raw)", u"filesystem(raw)"};
    view_.Apply(Change(snapshot_, list_, ChangeKind::kListContents));
  }
  // list_ still holds the items, so the change carries them along with the new selection.
  void Select(int item) {
    list_.selection = item;
    view_.Apply(Change(snapshot_, list_, ChangeKind::kSelection));
  }
  void EnableBackup() {
    WindowState button = ControlById(snapshot_, kIdBackupStart);
    button.enabled = true;
    view_.Apply(Change(snapshot_, button, ChangeKind::kEnabled));
  }

  DialogSnapshot snapshot_;
  // Must stay declared after snapshot_, since members are initialised in declaration order and the
  // view is built from the snapshot.
  DialogView view_;
  WindowState list_;
};

// Arrow keys only return a request; the view's own selection moves when a change is applied. That
// is why Up gives nothing after Down and End asked for items 1 and 2: the applied selection is
// still 0. A key that would leave the selection where it is gives no input.
TEST_F(BackupDialogView, TheListHasTheFocusAndArrowsAskForItems) {
  EXPECT_EQ(view_.FocusedId(), kIdSectionList);
  std::optional<UserInput> down = view_.HandleKey({Key::Code::kDown});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->kind, UserInput::Kind::kSelect);
  EXPECT_EQ(down->control_id, kIdSectionList);
  EXPECT_EQ(down->item, 0);  // from no selection
  Select(0);
  EXPECT_EQ(view_.HandleKey({Key::Code::kDown})->item, 1);
  EXPECT_EQ(view_.HandleKey({Key::Code::kEnd})->item, 2);
  EXPECT_FALSE(view_.HandleKey({Key::Code::kUp}));  // already at the top
  Select(2);
  EXPECT_FALSE(view_.HandleKey({Key::Code::kPageDown}));
  EXPECT_EQ(view_.HandleKey({Key::Code::kHome})->item, 0);
}

// Enter on a list goes to the default button, and is dropped while that button is disabled. The
// focus remains on the list throughout.
TEST_F(BackupDialogView, EnterInTheListPressesTheDefaultButtonOnceEnabled) {
  Select(1);
  EXPECT_FALSE(view_.HandleKey({Key::Code::kEnter}));
  EXPECT_FALSE(view_.HandleKey({Key::Code::kTab}));
  EXPECT_EQ(view_.FocusedId(), kIdSectionList);  // the only control that takes the focus
  EnableBackup();
  std::optional<UserInput> enter = view_.HandleKey({Key::Code::kEnter});
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->kind, UserInput::Kind::kClick);
  EXPECT_EQ(enter->control_id, kIdBackupStart);
}

TEST_F(BackupDialogView, PaintsItemsAndSelectionAndTakesClicks) {
  Select(1);
  EnableBackup();
  Canvas canvas(11, 34);
  view_.Paint(canvas);
  std::vector<std::string> expected = {
      "┌─ BackUp ───────────────────────┐",
      "│Select Section                  │",
      "│┌────────────────┐   [ Backup ] │",
      "││configblock(raw)│              │",
      "││registry(raw)   │              │",
      "││filesystem(raw) │              │",
      "││                │              │",
      "│└────────────────┘              │",
      "│                                │",
      "│                                │",
      "└────────────────────────────────┘",
  };
  EXPECT_EQ(Rows(canvas), expected);
  EXPECT_EQ(canvas.At(4, 2).attributes, kReverse);
  EXPECT_EQ(canvas.At(4, 17).attributes, kReverse);  // the whole row
  EXPECT_EQ(canvas.At(2, 22).attributes, kBold);     // the default button

  // Clicks take a row, a column and the screen size, which places the frame; at 11 x 34 it fills
  // the screen. The first item is on row 3, so row 5 is item 2, and row 6 would be item 3, which
  // does not exist.
  std::optional<UserInput> item = view_.HandleClick(5, 4, {11, 34});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, UserInput::Kind::kSelect);
  EXPECT_EQ(item->item, 2);
  EXPECT_FALSE(view_.HandleClick(6, 4, {11, 34}));  // below the last item
  // The ten-character label covers columns 22 to 31, and its last cell must still count as the
  // button. The click also takes the focus from the list.
  std::optional<UserInput> button = view_.HandleClick(2, 31, {11, 34});  // on the label's overhang
  ASSERT_TRUE(button);
  EXPECT_EQ(button->control_id, kIdBackupStart);
  EXPECT_EQ(view_.FocusedId(), kIdBackupStart);
}

// Four rows fit inside the list's frame. With item 5 selected the first visible item is 5 - 4 + 1
// = 2, so "c" to "f" are shown, "a" and "b" lie above, "g" and "h" below.
TEST(TerminalDialogView, ALongListScrollsToItsSelectionAndShowsArrows) {
  DialogSnapshot backup = SnapshotOf(Template(kBackupDialogId));
  DialogView view(backup);
  WindowState list = ControlById(backup, kIdSectionList);
  for (char16_t c = u'a'; c <= u'h'; ++c) list.items.push_back(std::u16string(1, c));
  list.selection = 5;
  view.Apply(Change(backup, list, ChangeKind::kSelection));
  Canvas canvas(11, 34);
  view.Paint(canvas);
  EXPECT_EQ(canvas.RowText(2), "│┌───────────────▲┐   [ Backup ] │");  // more above
  EXPECT_EQ(canvas.RowText(3), "││c               │              │");
  EXPECT_EQ(canvas.RowText(6), "││f               │              │");
  EXPECT_EQ(canvas.RowText(7), "│└───────────────▼┘              │");  // and below
}

// Both the filled cells and the percentage are rounded down, so a full bar and 100% appear only at
// the very end. At 0x8000, 32768 * 26 / 65535 gives 13 cells and 50%; at 0xFFFE the results are 25
// cells and 99%.
TEST(TerminalDialogView, ProgressBarFillsInProportionWithItsPercentage) {
  DialogSnapshot progress = SnapshotOf(Template(kProgressDialogId));
  struct Case {
    int position;
    std::string bar;  // 26 bar cells and the percentage, 31 cells in all
  } cases[] = {
      {0, "░░░░░░░░░░░░░░░░░░░░░░░░░░   0%"},
      {0x8000, "█████████████░░░░░░░░░░░░░  50%"},
      {0xFFFE, "█████████████████████████░  99%"},
      {0xFFFF, "██████████████████████████ 100%"},
  };
  for (const Case& c : cases) {
    DialogView view(progress);
    WindowState bar = ControlById(progress, kIdProgressBar);
    bar.range_low = 0;
    bar.range_high = 0xFFFF;
    bar.position = c.position;
    view.Apply(Change(progress, bar, ChangeKind::kPosition));
    Canvas canvas(10, 35);
    view.Paint(canvas);
    std::string row = canvas.RowText(3);
    EXPECT_EQ(row, "│ " + c.bar + " │") << c.position;
  }
}

// The progress template has no control that can take the focus at first, so the focus is empty and
// Enter has nothing to press.
TEST(TerminalDialogView, HiddenControlsAreNeitherDrawnNorFocused) {
  DialogSnapshot progress = SnapshotOf(Template(kProgressDialogId));
  DialogView view(progress);
  EXPECT_FALSE(view.FocusedId());
  Canvas canvas(10, 35);
  view.Paint(canvas);
  EXPECT_EQ(canvas.RowText(7), "│                                 │");  // Abort's row
  EXPECT_FALSE(view.HandleKey({Key::Code::kEnter}));
}

}  // namespace
}  // namespace nimbrel::ui
