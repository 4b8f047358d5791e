// What the terminal shows: a stack of layers (dialogs, message boxes, file
// dialogs) in the order they opened, each drawn over the ones before, so a
// modal child covers its owner. Keys and clicks go to the topmost layer
// only, as every layer is modal to the ones under it.
//
// Not thread-safe: the terminal renderer holds its lock around every call.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "host/file_namespace.h"
#include "ui/renderer.h"
#include "ui/terminal_canvas.h"
#include "ui/terminal_dialog_view.h"
#include "ui/terminal_file_dialog.h"
#include "ui/terminal_keys.h"
#include "ui/terminal_message_box.h"

namespace nimbrel::ui {

// What a key or click came to. A box or file dialog that got its answer has
// already left the screen.
struct ScreenEvent {
  HWND dialog = nullptr;  // with `input`: the dialog it is for
  std::optional<UserInput> input;
  int layer = 0;  // with `answer` or `file`: the box or file dialog it came from
  std::optional<int> answer;
  std::optional<FileDialogView::Outcome> file;
};

class TerminalScreen {
 public:
  void OpenDialog(const DialogSnapshot& dialog);
  void ChangeDialog(const DialogChange& change);
  void CloseDialog(HWND dialog);
  // Each returns the new layer's id (never 0).
  int OpenBox(const MessageBoxRequest& box);
  int OpenFileDialog(const FileRequest& request, const host::FileNamespace* files);
  // Takes a box or file dialog off the screen unanswered.
  void CloseLayer(int id);

  ScreenEvent HandleKey(const Key& key);
  ScreenEvent HandleClick(int row, int col, ScreenSize screen);

  // Paints every layer, bottom first, over a blank screen.
  void Paint(Canvas& canvas) const;

  const DialogView* FindDialog(HWND dialog) const;

 private:
  struct Layer {
    int id = 0;
    std::variant<DialogView, MessageBoxView, FileDialogView> view;
  };

  // Turns what the top layer said into an event, taking an answered layer off.
  template <typename Result>
  ScreenEvent Outcome(Result result);

  std::vector<Layer> layers_;
  int next_id_ = 1;
};

}  // namespace nimbrel::ui
