// A message box as the terminal shows it: a frame centred on the screen with
// the caption in its top line, the icon kind as a short tag before the text
// ("(!)" error, "/!\" warning, "(?)" question, "(i)" information, nothing
// for none), the text with its line breaks (tabs to the next multiple of 8,
// lines too wide for the screen broken), and a row of buttons: "[ OK ]",
// "[ OK ]  [ Cancel ]" or "[ Yes ]  [ No ]" (any other button set shows OK).
//
// Keys: Tab, Shift-Tab and the arrows move the focus among the buttons
// (the first has it at the start), Enter or Space presses the focused one,
// the first letter of a button presses it, and Esc answers IDOK to an OK box,
// IDCANCEL to an OK / Cancel box and nothing to a Yes / No box (a question
// has to be answered). A click presses a button.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/renderer.h"
#include "ui/terminal_canvas.h"
#include "ui/terminal_keys.h"

namespace nimbrel::ui {

std::string IconTag(UINT type);

class MessageBoxView {
 public:
  explicit MessageBoxView(const MessageBoxRequest& box);

  void Paint(Canvas& canvas) const;
  // The answer, once the person has given one.
  std::optional<int> HandleKey(const Key& key);
  std::optional<int> HandleClick(int row, int col, ScreenSize screen) const;

 private:
  struct Button {
    std::string label;
    int answer;
  };
  struct Layout {
    CellRect frame;
    std::vector<std::u32string> lines;
    int text_col = 0;
    std::vector<CellRect> buttons;
  };

  Layout Arrange(ScreenSize screen) const;

  std::u16string caption_;
  std::u16string text_;
  std::string icon_;
  std::vector<Button> buttons_;
  std::optional<int> escape_answer_;
  size_t focus_ = 0;
};

}  // namespace nimbrel::ui
