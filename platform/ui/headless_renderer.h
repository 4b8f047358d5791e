// A renderer for tests: a script says what a person would do, and every
// dialog, box and file dialog is recorded for the test to read back.
//
//   auto& script = ui::InstallRenderer(std::make_unique<ui::HeadlessRenderer>());
//   script.OnDialog(101, {ui::Click(1004), ui::PressEscape()});
//   script.AnswerBoxes({IDNO});
//   ... run the code under test ...
//   EXPECT_EQ(script.Boxes()[0].text, u"...");
//
// Actions for a dialog run in order, one each time its modal loop is idle
// and the dialog is enabled (so not while a modal child, box or file dialog
// of it is open). Boxes take the queued answers in order, then the default
// answer (see DefaultAnswer); file dialogs take the queued answers, then are
// cancelled. When the whole UI has been quiet (no change, box, file dialog
// or action anywhere) for the idle limit while a dialog waits for input, the
// dialog is ended with IDCANCEL and the record says so, so a script that
// runs dry ends its test instead of hanging it.
//
// All members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "ui/renderer.h"

namespace nimbrel::ui {

struct Action {
  enum class Kind { kClick, kPick, kEscape, kWaitUntil };
  Kind kind = Kind::kEscape;
  int control_id = 0;
  int item = -1;
  std::function<bool()> condition;
};
Action Click(int control_id);
// Selects `item` of a list box, as a person clicking it would.
Action Pick(int list_id, int item);
Action PressEscape();
// Holds back the dialog's later actions until `condition` is true. The
// condition runs on the dialog's thread and may read the script.
Action WaitUntil(std::function<bool()> condition);

// One queued answer to a file dialog.
struct FileAnswer {
  std::optional<FileChoice> choice;  // nothing: cancel
};
FileAnswer ChooseFile(std::u16string path, DWORD filter_index = 1);
FileAnswer CancelFile();

struct BoxRecord {
  HWND owner = nullptr;
  std::u16string text;
  std::u16string caption;
  UINT type = 0;
  int answer = 0;
};

struct FileDialogRecord {
  FileRequest request;
  std::optional<FileChoice> choice;  // as the script gave it
};

struct ControlRecord : WindowState {
  std::vector<int> positions;  // every progress position, in order
};

struct DialogRecord {
  HWND window = nullptr;
  HWND owner = nullptr;
  int template_id = 0;
  std::vector<std::u16string> titles;  // at opening, then at each change
  WindowState self;                    // the latest state of the dialog itself
  std::vector<ControlRecord> controls;  // the latest state of each control
  bool open = true;
  INT_PTR result = 0;
  bool ended_by_idle_limit = false;

  // The first control with `id`; null when there is none.
  const ControlRecord* Control(int id) const;
};

class HeadlessRenderer : public Renderer {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleLimit{5000};
  static constexpr std::chrono::milliseconds kDefaultWaitLimit{10000};

  // Script.
  void OnDialog(int template_id, std::vector<Action> actions);
  void AnswerBoxes(std::vector<int> answers);
  void AnswerFileDialogs(std::vector<FileAnswer> answers);
  void SetIdleLimit(std::chrono::milliseconds limit);

  // What was shown, in order.
  std::vector<BoxRecord> Boxes() const;
  std::vector<FileDialogRecord> FileDialogs() const;
  std::vector<DialogRecord> Dialogs() const;
  std::vector<DialogRecord> Dialogs(int template_id) const;

  // Waits until `condition` is true (rechecked at each recorded event and
  // at least every 10 ms); false when `limit` passed first. The condition
  // may read the script.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kDefaultWaitLimit) const;

  bool DialogOpened(const DialogSnapshot& dialog) override;
  void DialogChanged(const DialogChange& change) override;
  void DialogClosed(HWND dialog, int template_id, INT_PTR result) override;
  std::optional<UserInput> WaitForInput(HWND dialog, int template_id, ModalWait& wait) override;
  int ShowMessageBox(const MessageBoxRequest& box) override;
  std::optional<FileChoice> AskForFile(const FileRequest& request) override;

 private:
  using Clock = std::chrono::steady_clock;

  // Called with mutex_ held.
  void Touch();
  DialogRecord* RecordOf(HWND dialog);
  // The next input from the dialog's actions, or nothing for now.
  std::optional<UserInput> NextInput(HWND dialog, int template_id);

  mutable std::mutex mutex_;
  mutable std::condition_variable events_;
  std::map<int, std::deque<Action>> actions_;
  std::deque<int> box_answers_;
  std::deque<FileAnswer> file_answers_;
  std::chrono::milliseconds idle_limit_ = kDefaultIdleLimit;
  Clock::time_point last_activity_ = Clock::now();
  std::vector<BoxRecord> boxes_;
  std::vector<FileDialogRecord> file_dialogs_;
  std::vector<DialogRecord> dialogs_;
};

}  // namespace nimbrel::ui
