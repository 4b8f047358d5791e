// One dialog as the terminal shows it: its snapshot, kept current from the
// manager's changes, the control that has the focus, and the cells it
// occupies.
//
// Cells. Dialog units map to character cells as dialog units are defined
// for the "System" font: 4 horizontal units a column and 8 vertical units a
// row. A position is unit / 4 (columns) and unit / 8 (rows) rounded down; a
// size is rounded down too but is never less than one cell, so a 12-unit
// button is one row. The client area (cx / 4 by cy / 8 cells) is centred on
// the screen inside a one-cell frame whose top line carries the title.
//
// Drawing. Group boxes are frames with their text in the top line. A push
// button is "[ Text ]", centred in its cells; a label wider than the button
// starts at its left cell and runs on to the right. The focused button is in
// reverse video, a disabled one dim, the default button bold. Static text is
// drawn from the control's left cell, one row per line. A list box (framed
// with WS_BORDER) shows the items that fit, scrolled so that the selection
// is in view; the selection is reverse video while the list has the focus,
// bold otherwise, and arrows on the frame tell that more items lie above or
// below. A progress bar fills cells in proportion to position over range and
// ends in the percentage. A disabled dialog (the owner of an open modal
// child) has a dim frame and shows no focus.
//
// Input. Tab / Shift-Tab move the focus among the visible, enabled push
// buttons and list boxes in template order; arrows move it to the nearest
// such control in their direction, except that Up, Down, Home, End, Page Up
// and Page Down in a focused list box select another item. Enter or Space
// presses the focused button; Enter in a list box presses the default
// button. Esc is IDCANCEL. A click presses a button or selects a list item
// and moves the focus there. What a key or click asks of the dialog comes
// back as the UserInput for the manager; the selection itself changes only
// when the manager reports it.
#pragma once

#include <optional>

#include "ui/renderer.h"
#include "ui/terminal_canvas.h"
#include "ui/terminal_keys.h"

namespace nimbrel::ui {

// The cells of a control, relative to the dialog's client area.
CellRect ControlCells(const WindowState& control);
// The frame of a dialog of `self`'s size centred on a screen of `screen`.
CellRect DialogFrame(const WindowState& self, ScreenSize screen);

class DialogView {
 public:
  explicit DialogView(DialogSnapshot snapshot);

  HWND window() const { return snapshot_.window; }
  const DialogSnapshot& snapshot() const { return snapshot_; }
  // The control id that has the focus; nothing when no control can take it.
  std::optional<int> FocusedId() const;

  void Apply(const DialogChange& change);

  void Paint(Canvas& canvas) const;
  std::optional<UserInput> HandleKey(const Key& key);
  std::optional<UserInput> HandleClick(int row, int col, ScreenSize screen);

 private:
  bool Focusable(size_t index) const;
  // Keeps the focus on a control that can take it (the next one when the
  // focused control went away), or on none.
  void SettleFocus();
  void MoveFocus(int step);
  void MoveFocusToward(Key::Code direction);
  std::optional<UserInput> PressDefault() const;
  std::optional<UserInput> MoveSelection(const WindowState& list, Key::Code code) const;
  CellRect Client(ScreenSize screen) const;
  void PaintControl(Canvas& canvas, const CellRect& client, size_t index) const;

  DialogSnapshot snapshot_;
  int focus_ = -1;  // index into snapshot_.controls
};

}  // namespace nimbrel::ui
