/*
 * Lays out, paints and answers a message box. The constructor turns the request's type into an
 * icon tag, a button row and an Esc answer, which then stay fixed; only the focus changes later.
 * Paint and HandleClick both call Arrange anew, so a click is tested against the rectangles that
 * were painted for that screen size. The handlers return an empty optional until the person has
 * answered.
 */
#include "ui/terminal_message_box.h"

#include <algorithm>

namespace nimbrel::ui {
namespace {

constexpr UINT kButtonsMask = 0xF;
constexpr UINT kIconMask = 0xF0;
constexpr int kTabStop = 8;
constexpr int kButtonGap = 2;

// The text's lines, tabs expanded, each broken into pieces of at most
// `width` cells.
std::vector<std::u32string> TextLines(std::u16string_view text, int width) {
  std::vector<std::u32string> lines;
  std::u32string line;
  auto finish = [&] {
    lines.push_back(std::move(line));
    line.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'\r' || c == u'\n') {
      // A CR LF pair counts as one break, while a lone CR or LF is a break of its own.
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      finish();
      continue;
    }
    if (c == u'\t') {
      // At least one space is added even on a tab stop: after "ab" the line grows to 8 cells, and
      // a line of 8 grows to 16.
      do line.push_back(U' ');
      while (line.size() % kTabStop != 0);
      continue;
    }
    // A high surrogate is taken together with the unit after it, so a pair reaches CellText in one
    // piece.
    size_t length = i + 1 < text.size() && c >= 0xD800 && c <= 0xDBFF ? 2 : 1;
    line += CellText(text.substr(i, length));
    i += length - 1;
  }
  // A break at the very end adds no blank line, but empty text still gives one empty line, so the
  // result is never empty.
  if (!line.empty() || lines.empty()) finish();
  std::vector<std::u32string> broken;
  for (std::u32string& whole : lines) {
    if (width <= 0 || static_cast<int>(whole.size()) <= width) {
      broken.push_back(std::move(whole));
      continue;
    }
    // With width 10, a line of 25 cells becomes pieces of 10, 10 and 5; the cut ignores word
    // boundaries.
    for (size_t start = 0; start < whole.size(); start += static_cast<size_t>(width))
      broken.push_back(whole.substr(start, static_cast<size_t>(width)));
  }
  return broken;
}

}  // namespace

std::string IconTag(UINT type) {
  switch (type & kIconMask) {
    case MB_ICONERROR: return "(!)";
    case MB_ICONQUESTION: return "(?)";
    case MB_ICONWARNING: return "/!\\";
    case MB_ICONINFORMATION: return "(i)";
    default: return "";
  }
}

MessageBoxView::MessageBoxView(const MessageBoxRequest& box)
    : caption_(box.caption), text_(box.text), icon_(IconTag(box.type)) {
  switch (box.type & kButtonsMask) {
    case MB_YESNO:
      buttons_ = {{"Yes", IDYES}, {"No", IDNO}};
      break;
    case MB_OKCANCEL:
      buttons_ = {{"OK", IDOK}, {"Cancel", IDCANCEL}};
      escape_answer_ = IDCANCEL;
      break;
    default:
      buttons_ = {{"OK", IDOK}};
      escape_answer_ = IDOK;
      break;
  }
}

MessageBoxView::Layout MessageBoxView::Arrange(ScreenSize screen) const {
  Layout layout;
  int tag = icon_.empty() ? 0 : static_cast<int>(icon_.size()) + 1;
  // Frame and one blank column on each side.
  int widest_text = std::max(1, screen.cols - 4 - tag);
  layout.lines = TextLines(text_, widest_text);
  // Starting one gap below zero cancels the gap counted after the last button: OK and Cancel give
  // -2 + 8 + 12 = 18 cells.
  int buttons_width = -kButtonGap;
  for (const Button& button : buttons_) buttons_width += static_cast<int>(button.label.size()) + 4 + kButtonGap;
  int text_width = 0;
  for (const std::u32string& line : layout.lines) text_width = std::max(text_width, static_cast<int>(line.size()));
  int inner = std::max({text_width + tag, buttons_width, static_cast<int>(CellText(caption_).size()) + 2});
  int width = inner + 4;
  // Blank row, text, blank row, buttons.
  int height = static_cast<int>(layout.lines.size()) + 5;
  layout.frame = {std::max(0, (screen.cols - width) / 2), std::max(0, (screen.rows - height) / 2), width, height};
  layout.text_col = layout.frame.col + 2 + tag;
  int col = layout.frame.col + (width - buttons_width) / 2;
  int row = layout.frame.Bottom() - 2;
  for (const Button& button : buttons_) {
    int cells = static_cast<int>(button.label.size()) + 4;
    // Kept in the order of buttons_, because Paint and HandleClick pair the two vectors by index.
    layout.buttons.push_back({col, row, cells, 1});
    col += cells + kButtonGap;
  }
  return layout;
}

void MessageBoxView::Paint(Canvas& canvas) const {
  Layout layout = Arrange({canvas.rows(), canvas.cols()});
  const CellRect& frame = layout.frame;
  canvas.Fill(frame);
  canvas.Frame(frame);
  // The frame is drawn first, and the clip then leaves out its side columns so that long text
  // cannot overwrite them; the top row stays inside for the caption.
  canvas.SetClip({frame.col + 1, frame.row, frame.width - 2, frame.height});
  if (!caption_.empty()) canvas.Text(frame.row, frame.col + 2, u" " + caption_ + u" ", kBold);
  if (!icon_.empty()) canvas.Text(frame.row + 2, frame.col + 2, icon_, kBold);
  for (size_t i = 0; i < layout.lines.size(); ++i) {
    int col = layout.text_col;
    for (char32_t ch : layout.lines[i]) canvas.Put(frame.row + 2 + static_cast<int>(i), col++, ch);
  }
  for (size_t i = 0; i < buttons_.size(); ++i) {
    const CellRect& cells = layout.buttons[i];
    canvas.Text(cells.row, cells.col, "[ " + buttons_[i].label + " ]", i == focus_ ? kReverse : kPlain);
  }
  canvas.ClearClip();
}

std::optional<int> MessageBoxView::HandleKey(const Key& key) {
  size_t count = buttons_.size();
  switch (key.code) {
    case Key::Code::kTab:
    case Key::Code::kRight:
    case Key::Code::kDown:
      focus_ = (focus_ + 1) % count;
      return std::nullopt;
    case Key::Code::kBackTab:
    case Key::Code::kLeft:
    case Key::Code::kUp:
      // Adding count before subtracting keeps the unsigned index from wrapping below zero: from
      // button 0 of 2 it gives (0 + 2 - 1) % 2 = 1.
      focus_ = (focus_ + count - 1) % count;
      return std::nullopt;
    case Key::Code::kEnter:
      return buttons_[focus_].answer;
    case Key::Code::kEscape:
      return escape_answer_;
    case Key::Code::kChar: {
      if (key.ch == U' ') return buttons_[focus_].answer;
      char32_t lower = key.ch >= U'A' && key.ch <= U'Z' ? key.ch - U'A' + U'a' : key.ch;
      for (const Button& button : buttons_) {
        // This lowercasing relies on labels starting with an ASCII capital, as those set in the
        // constructor do.
        char32_t first = static_cast<char32_t>(button.label[0] - 'A' + 'a');
        if (lower == first) return button.answer;
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<int> MessageBoxView::HandleClick(int row, int col, ScreenSize screen) const {
  Layout layout = Arrange(screen);
  for (size_t i = 0; i < buttons_.size(); ++i) {
    if (layout.buttons[i].Contains(row, col)) return buttons_[i].answer;
  }
  return std::nullopt;
}

}  // namespace nimbrel::ui
