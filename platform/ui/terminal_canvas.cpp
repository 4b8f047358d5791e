/*
 * Keeps a row-major grid of cells that layouts fill and that is read back cell by cell or, encoded
 * as UTF-8, row by row. Both Text overloads, Fill and Frame write through Put, so its bounds and
 * clip test covers them all; reads go through At, which tests the grid but not the clip. The clip
 * rectangle is state left on the canvas: it holds until SetClip replaces it or ClearClip restores
 * the whole grid.
 */
#include "ui/terminal_canvas.h"

#include <algorithm>

namespace nimbrel::ui {
namespace {

// The lead byte tells the length and each later byte carries six bits. For kHorizontal, 0x2500
// takes the three-byte branch and gives E2 94 80.
void AppendUtf8(char32_t ch, std::string* out) {
  if (ch < 0x80) {
    out->push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out->push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out->push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out->push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::u32string CellText(std::u16string_view text) {
  std::u32string cells;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // The high half gives the upper ten bits, the low half the lower ten: D83D DE00 becomes
      // 0x10000 + 0xF400 + 0x200 = 0x1F600, one cell for two units.
      cells.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c < 0x20 || c == 0x7F || IsHighSurrogate(c) || IsLowSurrogate(c)) {
      cells.push_back(U'?');
    } else {
      cells.push_back(c);
    }
  }
  return cells;
}

int ListTop(int item_count, int selection, int rows) {
  // Once scrolled, the selection sits on the last row: with 10 items, 4 rows and selection 6, the
  // top is 3 and items 3 to 6 show.
  if (rows <= 0 || selection < rows) return 0;
  return std::min(selection, item_count - 1) - rows + 1;
}

Canvas::Canvas(int rows, int cols)
    : rows_(std::max(rows, 0)),
      cols_(std::max(cols, 0)),
      cells_(static_cast<size_t>(rows_) * static_cast<size_t>(cols_)),
      clip_{0, 0, cols_, rows_} {}

const Cell& Canvas::At(int row, int col) const {
  // Static because At returns a reference, which must outlive the call.
  static const Cell kOutside;
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return kOutside;
  return cells_[static_cast<size_t>(row) * static_cast<size_t>(cols_) + static_cast<size_t>(col)];
}

void Canvas::SetClip(const CellRect& clip) { clip_ = clip; }

void Canvas::ClearClip() { clip_ = {0, 0, cols_, rows_}; }

void Canvas::Put(int row, int col, char32_t ch, unsigned attributes) {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_ || !clip_.Contains(row, col)) return;
  cells_[static_cast<size_t>(row) * static_cast<size_t>(cols_) + static_cast<size_t>(col)] = {ch, attributes};
}

int Canvas::Text(int row, int col, std::u16string_view text, unsigned attributes) {
  // The column advances for clipped cells too, so the result tells where the text would end.
  for (char32_t ch : CellText(text)) Put(row, col++, ch, attributes);
  return col;
}

int Canvas::Text(int row, int col, std::string_view ascii, unsigned attributes) {
  for (char c : ascii) Put(row, col++, static_cast<unsigned char>(c) < 0x20 ? U'?' : static_cast<char32_t>(c), attributes);
  return col;
}

void Canvas::Fill(const CellRect& rect, char32_t ch, unsigned attributes) {
  for (int row = rect.row; row < rect.Bottom(); ++row) {
    for (int col = rect.col; col < rect.Right(); ++col) Put(row, col, ch, attributes);
  }
}

void Canvas::Frame(const CellRect& rect, unsigned attributes) {
  if (rect.width < 2 || rect.height < 2) return;
  int right = rect.Right() - 1;
  int bottom = rect.Bottom() - 1;
  for (int col = rect.col + 1; col < right; ++col) {
    Put(rect.row, col, kHorizontal, attributes);
    Put(bottom, col, kHorizontal, attributes);
  }
  for (int row = rect.row + 1; row < bottom; ++row) {
    Put(row, rect.col, kVertical, attributes);
    Put(row, right, kVertical, attributes);
  }
  Put(rect.row, rect.col, kTopLeft, attributes);
  Put(rect.row, right, kTopRight, attributes);
  Put(bottom, rect.col, kBottomLeft, attributes);
  Put(bottom, right, kBottomRight, attributes);
}

std::string Canvas::RowText(int row) const {
  std::string text;
  for (int col = 0; col < cols_; ++col) AppendUtf8(At(row, col).ch, &text);
  return text;
}

}  // namespace nimbrel::ui
