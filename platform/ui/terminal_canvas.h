// A grid of character cells that the terminal renderer paints its layers
// into before one pass copies it to the screen. Painting stays free of the
// terminal library, so layouts can be checked cell by cell in tests.
//
// Lines and blocks are stored as their Unicode code points (kHorizontal and
// the rest below); the screen maps exactly these to the terminal's line
// drawing set, so frames come out right whatever the locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::ui {

enum CellAttribute : unsigned {
  kPlain = 0,
  kBold = 1u << 0,
  kDim = 1u << 1,
  kReverse = 1u << 2,
  kUnderline = 1u << 3,
};

inline constexpr char32_t kHorizontal = U'\u2500';
inline constexpr char32_t kVertical = U'\u2502';
inline constexpr char32_t kTopLeft = U'\u250C';
inline constexpr char32_t kTopRight = U'\u2510';
inline constexpr char32_t kBottomLeft = U'\u2514';
inline constexpr char32_t kBottomRight = U'\u2518';
inline constexpr char32_t kFullBlock = U'\u2588';
inline constexpr char32_t kLightShade = U'\u2591';
inline constexpr char32_t kUpArrow = U'\u25B2';
inline constexpr char32_t kDownArrow = U'\u25BC';

struct Cell {
  char32_t ch = U' ';
  unsigned attributes = kPlain;
  bool operator==(const Cell&) const = default;
};

// A rectangle of cells: column, row, width, height.
struct CellRect {
  int col = 0, row = 0, width = 0, height = 0;
  int Right() const { return col + width; }    // one past the last column
  int Bottom() const { return row + height; }  // one past the last row
  bool Contains(int at_row, int at_col) const {
    return at_col >= col && at_col < Right() && at_row >= row && at_row < Bottom();
  }
};

// Every write is clipped to the grid and to the clip rectangle (the whole
// grid unless set), so a layout may run off either without harm.
class Canvas {
 public:
  Canvas(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  const Cell& At(int row, int col) const;

  void SetClip(const CellRect& clip);
  void ClearClip();

  void Put(int row, int col, char32_t ch, unsigned attributes = kPlain);
  // Writes `text` from `col` on; a control character or an unpaired
  // surrogate shows as '?'. Returns the column after the text.
  int Text(int row, int col, std::u16string_view text, unsigned attributes = kPlain);
  int Text(int row, int col, std::string_view ascii, unsigned attributes = kPlain);
  void Fill(const CellRect& rect, char32_t ch = U' ', unsigned attributes = kPlain);
  // A single-line frame on the border cells of `rect` (at least 2 x 2).
  void Frame(const CellRect& rect, unsigned attributes = kPlain);

  // The characters of one row as UTF-8, trailing blanks kept.
  std::string RowText(int row) const;

 private:
  int rows_;
  int cols_;
  std::vector<Cell> cells_;
  CellRect clip_;
};

// The first item a list of `rows` rows shows so that item `selection` (-1
// for none) is in view.
int ListTop(int item_count, int selection, int rows);

// UTF-16 text as code points, one per cell; control characters and unpaired
// surrogates become '?'.
std::u32string CellText(std::u16string_view text);

}  // namespace nimbrel::ui
