/*
 * Holds a dialog snapshot, paints it onto a Canvas and turns keys and clicks into UserInput values
 * for the caller to pass on. Apply is the way new state comes in: it replaces the dialog's or one
 * control's state and then settles the focus, so focus_ is either -1 or the index of a control
 * that can take it. Input handlers move focus_ themselves but leave the list selection alone.
 * Painting and hit testing share ControlCells, ListItems, ListTop and Client, so HandleClick must
 * be given the screen size that was last painted.
 */
#include "ui/terminal_dialog_view.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

namespace nimbrel::ui {
namespace {

constexpr int kUnitsPerColumn = 4;
constexpr int kUnitsPerRow = 8;
constexpr int kPercentCells = 5;  // " 100%"
constexpr int kPageStep = 5;

int Columns(int units) { return std::max(1, units / kUnitsPerColumn); }
int Rows(int units) { return std::max(1, units / kUnitsPerRow); }

// Shifts a rectangle from client coordinates to screen coordinates; the size is unchanged.
CellRect Offset(const CellRect& rect, const CellRect& client) {
  return {client.col + rect.col, client.row + rect.row, rect.width, rect.height};
}

std::u16string ButtonLabel(const std::u16string& text) { return u"[ " + text + u" ]"; }

bool IsDefaultButton(const WindowState& control) {
  // The low four bits hold one button type as a number, not as separate flags, so they are
  // compared whole. Testing one bit would also match other types, such as 3 for an automatic check
  // box.
  return control.kind == WindowKind::kPushButton && (control.style & 0xF) == BS_DEFPUSHBUTTON;
}

// The inner cells of a list box: inside its frame when it has one.
CellRect ListItems(const CellRect& cells, const WindowState& list) {
  // A box under three cells either way has no room inside a frame, so its items use all its cells.
  if ((list.style & WS_BORDER) == 0 || cells.width < 3 || cells.height < 3) return cells;
  return {cells.col + 1, cells.row + 1, cells.width - 2, cells.height - 2};
}

void PaintProgress(Canvas& canvas, const CellRect& cells, const WindowState& bar) {
  // The ends of the range may come in either order.
  int low = std::min(bar.range_low, bar.range_high);
  int high = std::max(bar.range_low, bar.range_high);
  // Widened first, since the distance between two ints can exceed an int, and so can the products
  // with 100 and bar_cells below.
  long long span = static_cast<long long>(high) - low;
  // A position outside the range counts as its nearer end, which keeps the percentage between 0
  // and 100.
  long long done = std::clamp(static_cast<long long>(bar.position), static_cast<long long>(low),
                              static_cast<long long>(high)) - low;
  // Rounds down, and an empty range shows 0% rather than dividing by zero. With range 0 to 200 and
  // position 50 this gives 25.
  int percent = span > 0 ? static_cast<int>(done * 100 / span) : 0;
  std::string label = std::to_string(percent) + "%";
  // Right-aligns the label so that the bar keeps its length as digits are added: "25%" gets two
  // blanks. The label has at most four characters, so the subtraction cannot wrap.
  label.insert(0, static_cast<size_t>(kPercentCells) - label.size(), ' ');
  int row = cells.row + (cells.height - 1) / 2;
  int bar_cells = cells.width - kPercentCells;
  // Too narrow for a bar and a label; the number alone is drawn.
  if (bar_cells <= 0) {
    canvas.Text(row, cells.col, label);
    return;
  }
  // Also rounded down, so the last cell fills only at the top of the range: 50 of 200 over 20
  // cells fills 5.
  int filled = span > 0 ? static_cast<int>(done * bar_cells / span) : 0;
  for (int i = 0; i < bar_cells; ++i) canvas.Put(row, cells.col + i, i < filled ? kFullBlock : kLightShade);
  canvas.Text(row, cells.col + bar_cells, label);
}

void PaintList(Canvas& canvas, const CellRect& cells, const WindowState& list, bool focused) {
  bool framed = (list.style & WS_BORDER) != 0;
  if (framed) canvas.Frame(cells);
  CellRect inner = ListItems(cells, list);
  int count = static_cast<int>(list.items.size());
  int top = ListTop(count, list.selection, inner.height);
  for (int row = 0; row < inner.height; ++row) {
    int item = top + row;
    if (item >= count) break;
    unsigned attributes = item == list.selection ? (focused ? kReverse : kBold) : kPlain;
    // Cuts a long item at the inner edge, so it does not overwrite the right side of the frame.
    canvas.SetClip(inner);
    // Filling the whole row first makes the highlight span the list's width, not just the item's
    // text.
    canvas.Fill({inner.col, inner.row + row, inner.width, 1}, U' ', attributes);
    canvas.Text(inner.row + row, inner.col, list.items[static_cast<size_t>(item)], attributes);
    canvas.ClearClip();
  }
  if (!framed) return;
  // The arrows replace a frame cell just left of the right-hand corners, so they come after Frame,
  // and a list without a frame has none.
  if (top > 0) canvas.Put(cells.row, cells.Right() - 2, kUpArrow);
  if (top + inner.height < count) canvas.Put(cells.Bottom() - 1, cells.Right() - 2, kDownArrow);
}

}  // namespace

CellRect ControlCells(const WindowState& control) {
  return {control.x / kUnitsPerColumn, control.y / kUnitsPerRow, Columns(control.cx), Rows(control.cy)};
}

CellRect DialogFrame(const WindowState& self, ScreenSize screen) {
  // The extra two cells are the frame's sides. A width of 200 units is 50 columns, 52 with the
  // frame, and starts at column 14 of an 80-column screen.
  int width = Columns(self.cx) + 2;
  int height = Rows(self.cy) + 2;
  // A dialog larger than the screen starts at the top left corner, and its right and bottom ends
  // are cut off.
  return {std::max(0, (screen.cols - width) / 2), std::max(0, (screen.rows - height) / 2), width, height};
}

DialogView::DialogView(DialogSnapshot snapshot) : snapshot_(std::move(snapshot)) { SettleFocus(); }

std::optional<int> DialogView::FocusedId() const {
  if (focus_ < 0) return std::nullopt;
  return snapshot_.controls[static_cast<size_t>(focus_)].id;
}

// States are replaced in place and controls are neither added nor removed, so focus_ still means
// the same control afterwards. A change for a window that is not in the snapshot is ignored.
void DialogView::Apply(const DialogChange& change) {
  if (change.window == snapshot_.window) {
    snapshot_.self = change.state;
  } else {
    auto found = std::ranges::find_if(snapshot_.controls,
                                      [&](const WindowState& control) { return control.window == change.window; });
    if (found == snapshot_.controls.end()) return;
    *found = change.state;
  }
  SettleFocus();
}

bool DialogView::Focusable(size_t index) const {
  const WindowState& control = snapshot_.controls[index];
  bool kind = control.kind == WindowKind::kPushButton || control.kind == WindowKind::kListBox;
  return kind && control.visible && control.enabled;
}

void DialogView::SettleFocus() {
  size_t count = snapshot_.controls.size();
  // The search begins at the focused control itself, so the focus stays put while that control can
  // still take it. With no focus it begins at the first control, which lets a dialog regain the
  // focus once a control is enabled or shown.
  size_t start = focus_ < 0 ? 0 : static_cast<size_t>(focus_);
  for (size_t step = 0; step < count; ++step) {
    size_t index = (start + step) % count;
    if (Focusable(index)) {
      focus_ = static_cast<int>(index);
      return;
    }
  }
  focus_ = -1;
}

void DialogView::MoveFocus(int step) {
  if (focus_ < 0) return;
  int count = static_cast<int>(snapshot_.controls.size());
  // Starts one step away and stops before coming round to the focused control; when no other can
  // take the focus, it stays.
  for (int i = 1; i < count; ++i) {
    // The remainder of a negative number is negative in C++, so count is added before the second
    // one. With 5 controls, focus 1, step -1 and i 3, the sum is -2 and the index becomes 3.
    int index = ((focus_ + step * i) % count + count) % count;
    if (Focusable(static_cast<size_t>(index))) {
      focus_ = index;
      return;
    }
  }
}

// Picks the control with the lowest score among those whose centre lies in the given direction.
// Going right, one 40 ahead and in line scores 40, while one 10 ahead but 20 aside scores 50 and
// loses.
void DialogView::MoveFocusToward(Key::Code direction) {
  if (focus_ < 0) return;
  auto centre = [](const WindowState& control) {
    return std::pair{control.x * 2 + control.cx, control.y * 2 + control.cy};  // doubled, to stay whole
  };
  auto [from_x, from_y] = centre(snapshot_.controls[static_cast<size_t>(focus_)]);
  int best = -1;
  long long best_score = std::numeric_limits<long long>::max();
  for (size_t i = 0; i < snapshot_.controls.size(); ++i) {
    if (static_cast<int>(i) == focus_ || !Focusable(i)) continue;
    auto [x, y] = centre(snapshot_.controls[i]);
    long long along = 0, across = 0;
    switch (direction) {
      case Key::Code::kLeft: along = from_x - x, across = y - from_y; break;
      case Key::Code::kRight: along = x - from_x, across = y - from_y; break;
      case Key::Code::kUp: along = from_y - y, across = x - from_x; break;
      default: along = y - from_y, across = x - from_x; break;
    }
    // Drops controls that are behind or exactly level, including those straight above or below
    // when moving sideways.
    if (along <= 0) continue;
    // Staying in line counts more than being close.
    long long score = along + 2 * std::llabs(across);
    // A strict comparison, so the earlier control in the snapshot wins a tie.
    if (score < best_score) best_score = score, best = static_cast<int>(i);
  }
  if (best >= 0) focus_ = best;
}

std::optional<UserInput> DialogView::PressDefault() const {
  for (const WindowState& control : snapshot_.controls) {
    // A default button that is hidden or disabled is passed over, and Enter then does nothing.
    if (IsDefaultButton(control) && control.visible && control.enabled)
      return UserInput{UserInput::Kind::kClick, control.id, -1};
  }
  return std::nullopt;
}

std::optional<UserInput> DialogView::MoveSelection(const WindowState& list, Key::Code code) const {
  int count = static_cast<int>(list.items.size());
  if (count == 0) return std::nullopt;
  int current = list.selection;
  int next = current;
  switch (code) {
    // A selection of -1 means none; Up then takes the first item, as Down does through -1 + 1.
    case Key::Code::kUp: next = current < 0 ? 0 : current - 1; break;
    case Key::Code::kDown: next = current + 1; break;
    case Key::Code::kHome: next = 0; break;
    case Key::Code::kEnd: next = count - 1; break;
    case Key::Code::kPageUp: next = current - kPageStep; break;
    default: next = current + kPageStep; break;
  }
  // Page steps stop at the ends: in a list of 12 with item 10 selected, Page Down asks for 15 and
  // gets 11.
  next = std::clamp(next, 0, count - 1);
  // Already at the end, so the manager is not asked to select the same item again.
  if (next == current) return std::nullopt;
  return UserInput{UserInput::Kind::kSelect, list.id, next};
}

std::optional<UserInput> DialogView::HandleKey(const Key& key) {
  // While the dialog is disabled, as the owner of an open modal child is, even Esc is swallowed.
  if (!snapshot_.self.enabled) return std::nullopt;
  if (key.code == Key::Code::kEscape) return UserInput{UserInput::Kind::kCancel, 0, -1};
  const WindowState* focused = focus_ < 0 ? nullptr : &snapshot_.controls[static_cast<size_t>(focus_)];
  bool on_list = focused != nullptr && focused->kind == WindowKind::kListBox;
  bool on_button = focused != nullptr && focused->kind == WindowKind::kPushButton;
  switch (key.code) {
    case Key::Code::kTab: MoveFocus(1); return std::nullopt;
    case Key::Code::kBackTab: MoveFocus(-1); return std::nullopt;
    case Key::Code::kUp:
    case Key::Code::kDown:
    case Key::Code::kHome:
    case Key::Code::kEnd:
    case Key::Code::kPageUp:
    case Key::Code::kPageDown:
      // The focus stays on the list even when the selection is already at its end.
      if (on_list) return MoveSelection(*focused, key.code);
      if (key.code == Key::Code::kUp || key.code == Key::Code::kDown) MoveFocusToward(key.code);
      return std::nullopt;
    case Key::Code::kLeft:
    case Key::Code::kRight: MoveFocusToward(key.code); return std::nullopt;
    case Key::Code::kEnter:
      if (on_button) return UserInput{UserInput::Kind::kClick, focused->id, -1};
      // Reached with a list box focused or with no focus at all.
      return PressDefault();
    case Key::Code::kChar:
      if (key.ch == U' ' && on_button) return UserInput{UserInput::Kind::kClick, focused->id, -1};
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<UserInput> DialogView::HandleClick(int row, int col, ScreenSize screen) {
  if (!snapshot_.self.enabled) return std::nullopt;
  CellRect client = Client(screen);
  // The first control in snapshot order that contains the cell takes the click.
  for (size_t i = 0; i < snapshot_.controls.size(); ++i) {
    const WindowState& control = snapshot_.controls[i];
    // Skipping these lets a click reach a button or list inside a group box.
    if (!Focusable(i)) continue;
    CellRect cells = Offset(ControlCells(control), client);
    if (control.kind == WindowKind::kPushButton) {
      // The label may run on past the button's cells; it is clickable too.
      int label = static_cast<int>(CellText(ButtonLabel(control.text)).size());
      // Widened to the right only, because PaintControl starts an overlong label at the button's
      // left cell.
      if (label > cells.width) cells.width = label;
      if (!cells.Contains(row, col)) continue;
      focus_ = static_cast<int>(i);
      return UserInput{UserInput::Kind::kClick, control.id, -1};
    }
    if (!cells.Contains(row, col)) continue;
    focus_ = static_cast<int>(i);
    CellRect inner = ListItems(cells, control);
    // A click on the list's frame moves the focus but selects nothing.
    if (!inner.Contains(row, col)) return std::nullopt;
    // Uses the same first item as PaintList. With 12 items, selection 8 and 5 rows the top is 4,
    // so the third row is item 6.
    int item = ListTop(static_cast<int>(control.items.size()), control.selection, inner.height) + row - inner.row;
    // The row is blank, below the last item.
    if (item >= static_cast<int>(control.items.size())) return std::nullopt;
    return UserInput{UserInput::Kind::kSelect, control.id, item};
  }
  return std::nullopt;
}

CellRect DialogView::Client(ScreenSize screen) const {
  CellRect frame = DialogFrame(snapshot_.self, screen);
  return {frame.col + 1, frame.row + 1, frame.width - 2, frame.height - 2};
}

void DialogView::Paint(Canvas& canvas) const {
  ScreenSize screen{canvas.rows(), canvas.cols()};
  CellRect frame = DialogFrame(snapshot_.self, screen);
  CellRect client = Client(screen);
  // Blanks whatever a lower layer left in these cells before anything is drawn.
  canvas.Fill(frame);
  canvas.Frame(frame, snapshot_.self.enabled ? kPlain : kDim);
  if (!snapshot_.self.text.empty() && frame.width > 4) {
    // Leaves out the corner cells, so a long title cannot overwrite the right one.
    canvas.SetClip({frame.col + 1, frame.row, frame.width - 2, 1});
    canvas.Text(frame.row, frame.col + 2, u" " + snapshot_.self.text + u" ", kBold);
    canvas.ClearClip();
  }
  // Group boxes first, so the controls they hold are drawn over their lines.
  for (size_t i = 0; i < snapshot_.controls.size(); ++i) {
    if (snapshot_.controls[i].kind == WindowKind::kGroupBox) PaintControl(canvas, client, i);
  }
  for (size_t i = 0; i < snapshot_.controls.size(); ++i) {
    if (snapshot_.controls[i].kind != WindowKind::kGroupBox) PaintControl(canvas, client, i);
  }
}

void DialogView::PaintControl(Canvas& canvas, const CellRect& client, size_t index) const {
  const WindowState& control = snapshot_.controls[index];
  if (!control.visible) return;
  CellRect cells = Offset(ControlCells(control), client);
  bool focused = snapshot_.self.enabled && static_cast<int>(index) == focus_;
  // Keeps a label or a line of static text that runs past its control off the dialog's frame.
  canvas.SetClip(client);
  switch (control.kind) {
    case WindowKind::kGroupBox:
      canvas.Frame(cells);
      if (!control.text.empty()) canvas.Text(cells.row, cells.col + 1, u" " + control.text + u" ");
      break;
    case WindowKind::kPushButton: {
      std::u16string label = ButtonLabel(control.text);
      int width = static_cast<int>(CellText(label).size());
      // A label of 10 cells in a button of 16 starts 3 cells in.
      int col = width <= cells.width ? cells.col + (cells.width - width) / 2 : cells.col;
      // The order decides: disabled wins over focused, and focused over default.
      unsigned attributes = !control.enabled ? kDim : focused ? kReverse : IsDefaultButton(control) ? kBold : kPlain;
      canvas.Text(cells.row + (cells.height - 1) / 2, col, label, attributes);
      break;
    }
    case WindowKind::kStatic: {
      unsigned attributes = control.enabled ? kPlain : kDim;
      size_t start = 0;
      // Stops at the control's last row or after the last line. For "a\nb" start is 0, then 2,
      // then 4, which is past the size of 3 and ends the loop.
      for (int row = cells.row; row < cells.Bottom() && start <= control.text.size(); ++row) {
        size_t end = control.text.find(u'\n', start);
        if (end == std::u16string::npos) end = control.text.size();
        std::u16string_view line(control.text.data() + start, end - start);
        // Lines may end in "\r\n"; a carriage return left in place would show as '?'.
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        canvas.Text(row, cells.col, line, attributes);
        start = end + 1;
      }
      break;
    }
    case WindowKind::kListBox:
      PaintList(canvas, cells, control, focused);
      break;
    case WindowKind::kProgressBar:
      PaintProgress(canvas, cells, control);
      break;
    case WindowKind::kDialog:
    case WindowKind::kOther:
      break;
  }
  canvas.ClearClip();
}

}  // namespace nimbrel::ui
