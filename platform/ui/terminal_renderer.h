// The renderer for a person at a terminal (ncursesw): dialogs drawn from
// their templates, message boxes and file dialogs over them, keyboard and
// mouse (see terminal_dialog_view.h, terminal_message_box.h and
// terminal_file_dialog.h for what is shown and which keys do what).
//
// Threads. One thread of the renderer's own owns the terminal: it reads
// keys and mouse events and draws. Every Renderer call only updates the
// screen model under the renderer's lock and marks it for drawing, so a
// worker moving a progress bar never waits for the terminal; the screen is
// drawn at most kMaxFramesPerSecond times a second however often it
// changes. Input for a dialog is queued for it and handed to its modal loop
// in WaitForInput. ShowMessageBox and AskForFile block their caller until
// the person answers.
//
// The terminal is taken at the first dialog, box or file dialog (stdin and
// stdout; TERM names it) and given back, as it was, by Shutdown. A dialog
// is refused when the terminal cannot be taken; after Shutdown dialogs are
// refused, boxes get their default answer and file dialogs are cancelled.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ui/renderer.h"
#include "ui/terminal_screen.h"

namespace nimbrel::ui {

class TerminalRenderer final : public Renderer {
 public:
  static constexpr int kMaxFramesPerSecond = 30;

  TerminalRenderer() = default;
  // `before_taking_terminal` runs once, just before the terminal is taken
  // (the host stops copying debug output to stderr there).
  explicit TerminalRenderer(std::function<void()> before_taking_terminal);
  ~TerminalRenderer() override;
  TerminalRenderer(const TerminalRenderer&) = delete;
  TerminalRenderer& operator=(const TerminalRenderer&) = delete;

  // Gives the terminal back and stops the renderer's thread. Any thread but
  // that one may call it, any number of times (the process calls it before
  // the module resets, as nothing runs after that).
  void Shutdown();

  bool DialogOpened(const DialogSnapshot& dialog) override;
  void DialogChanged(const DialogChange& change) override;
  void DialogClosed(HWND dialog, int template_id, INT_PTR result) override;
  std::optional<UserInput> WaitForInput(HWND dialog, int template_id, ModalWait& wait) override;
  int ShowMessageBox(const MessageBoxRequest& box) override;
  std::optional<FileChoice> AskForFile(const FileRequest& request) override;

 private:
  enum class State { kIdle, kStarting, kRunning, kStopped };

  bool EnsureTerminal();
  // The renderer's thread.
  void Run();
  // Called with mutex_ held.
  void MarkDirty();
  void Deliver(ScreenEvent event);
  void Draw();

  std::function<void()> before_taking_terminal_;
  std::mutex lifecycle_mutex_;  // serialises Shutdown
  std::thread thread_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  State state_ = State::kIdle;
  TerminalScreen screen_;
  bool dirty_ = false;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::map<HWND, std::deque<UserInput>> pending_;
  std::map<HWND, ModalWait*> waiting_;
  std::map<int, int> box_answers_;
  std::map<int, FileDialogView::Outcome> file_answers_;
};

}  // namespace nimbrel::ui
