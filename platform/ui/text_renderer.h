// The renderer for a session without a terminal to draw dialogs on. Message
// boxes become lines ("CAPTION: text"), questions are answered No and other
// boxes OK, file dialogs are cancelled. A dialog that needs a person (one with
// a visible, enabled push button or list box) is refused with a line naming
// it; any other dialog (the progress dialog) runs without input, and its
// progress bar is shown as one rewritten line on a terminal, or as plain
// lines at 0, 25, 50, 75 and 100 percent (each at most once) otherwise.
// The host may name what a progress dialog works on and add a line when its
// work succeeded (see ProgressNotes).
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ui/renderer.h"

namespace nimbrel::ui {

class TextRenderer final : public Renderer {
 public:
  enum class ProgressStyle { kRewrittenLine, kPlainLines, kSilent };

  // What the host adds to one progress dialog. With a result hook, the
  // progress line starts at 0 percent as the title is set, a dialog whose
  // work succeeded (it closes with no error box shown while it was open, and
  // the hook does not say it failed) ends it at 100 percent, as a tool may
  // report few steps or none, and the result line follows.
  struct ProgressNote {
    // The text shown before the percentage (the title and what the work is on).
    std::string label;
    // Called when the dialog closes with no error box shown while it was
    // open: the line to show, "" for none, or nullopt when the host knows
    // the work failed (no line, and the progress line is not finished).
    std::function<std::optional<std::string>()> result;
  };
  // Called when a dialog's title is set; each dialog keeps its own note, so
  // one that closes late still reports its own work.
  using ProgressNotes = std::function<ProgressNote(const std::string& title)>;

  // Writes to `out` (not owned; stderr in the product), rewriting the
  // progress line when `out` is a terminal.
  explicit TextRenderer(FILE* out, ProgressNotes notes = {});
  TextRenderer(FILE* out, ProgressStyle style, ProgressNotes notes = {});

  bool DialogOpened(const DialogSnapshot& dialog) override;
  void DialogChanged(const DialogChange& change) override;
  void DialogClosed(HWND dialog, int template_id, INT_PTR result) override;
  std::optional<UserInput> WaitForInput(HWND dialog, int template_id, ModalWait& wait) override;
  int ShowMessageBox(const MessageBoxRequest& box) override;
  std::optional<FileChoice> AskForFile(const FileRequest& request) override;

 private:
  struct ShownDialog {
    std::string title;
    std::function<std::optional<std::string>()> result;  // from the host's note; null: none
    bool failed = false;  // an error box was shown while it was open
    int last_percent = -1;  // rewritten line
    int next_milestone = 0;  // plain lines
    size_t line_width = 0;
  };

  void ShowProgress(ShownDialog& shown, const WindowState& bar);
  void WritePercent(ShownDialog& shown, int percent);
  void FinishProgress(ShownDialog& shown);
  void Write(const std::string& text);

  FILE* out_;
  ProgressStyle style_;
  ProgressNotes notes_;
  std::mutex mutex_;  // guards shown_ and keeps lines whole
  std::map<HWND, ShownDialog> shown_;
};

}  // namespace nimbrel::ui
