// The keys the terminal renderer's layers understand, read from the terminal
// by the screen and handed to the topmost layer.
#pragma once

namespace nimbrel::ui {

struct Key {
  enum class Code {
    kChar,  // a printable character in `ch`
    kTab,
    kBackTab,
    kUp,
    kDown,
    kLeft,
    kRight,
    kHome,
    kEnd,
    kPageUp,
    kPageDown,
    kEnter,
    kEscape,
    kBackspace,
    kNextType,  // F2: the next file type in a file dialog
  };
  Code code = Code::kEscape;
  char32_t ch = 0;
};

struct ScreenSize {
  int rows = 0;
  int cols = 0;
};

}  // namespace nimbrel::ui
