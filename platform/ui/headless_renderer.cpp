/*
 * Plays a scripted user for the dialog manager and records what was shown. Tests queue actions and
 * answers; WaitForInput polls NextInput for a dialog's next action, while ShowMessageBox and
 * AskForFile answer at once from their own queues. The queues, the records and the time of the
 * last activity share mutex_, and Touch marks each recorded event, which both restarts the idle
 * clock and wakes WaitFor. Conditions supplied by a test run with the mutex released, because they
 * may call the public readers, which lock it.
 */
#include "ui/headless_renderer.h"

#include <algorithm>

namespace nimbrel::ui {
namespace {

// WaitForInput finds new actions and fulfilled conditions by polling at this step; Touch signals
// events_, which does not wake a ModalWait.
constexpr std::chrono::milliseconds kPollStep{1};
constexpr std::chrono::milliseconds kConditionRecheck{10};

UserInput ToInput(const Action& action) {
  switch (action.kind) {
    case Action::Kind::kClick:
      return {UserInput::Kind::kClick, action.control_id, -1};
    case Action::Kind::kPick:
      return {UserInput::Kind::kSelect, action.control_id, action.item};
    // Only kEscape is meant to arrive here, since NextInput consumes kWaitUntil itself.
    default:
      return {UserInput::Kind::kCancel, 0, -1};
  }
}

}  // namespace

Action Click(int control_id) { return {Action::Kind::kClick, control_id, -1, {}}; }
Action Pick(int list_id, int item) { return {Action::Kind::kPick, list_id, item, {}}; }
Action PressEscape() { return {Action::Kind::kEscape, 0, -1, {}}; }
Action WaitUntil(std::function<bool()> condition) { return {Action::Kind::kWaitUntil, 0, -1, std::move(condition)}; }

FileAnswer ChooseFile(std::u16string path, DWORD filter_index) { return {FileChoice{std::move(path), filter_index}}; }
FileAnswer CancelFile() { return {std::nullopt}; }

// The pointer leads into this record's own vector. Dialogs() returns copies, so keep the copy
// alive for as long as the pointer is used.
const ControlRecord* DialogRecord::Control(int id) const {
  auto found = std::ranges::find_if(controls, [&](const ControlRecord& control) { return control.id == id; });
  return found == controls.end() ? nullptr : &*found;
}

void HeadlessRenderer::OnDialog(int template_id, std::vector<Action> actions) {
  std::lock_guard lock(mutex_);
  // Actions are queued by template id, not by window, and closing a dialog does not clear them. If
  // a click closes dialog 101 with an Escape still queued, the next dialog made from template 101
  // receives the Escape.
  std::ranges::move(actions, std::back_inserter(actions_[template_id]));
  Touch();
}

void HeadlessRenderer::AnswerBoxes(std::vector<int> answers) {
  std::lock_guard lock(mutex_);
  box_answers_.insert(box_answers_.end(), answers.begin(), answers.end());
}

void HeadlessRenderer::AnswerFileDialogs(std::vector<FileAnswer> answers) {
  std::lock_guard lock(mutex_);
  std::ranges::move(answers, std::back_inserter(file_answers_));
}

void HeadlessRenderer::SetIdleLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  idle_limit_ = limit;
}

std::vector<BoxRecord> HeadlessRenderer::Boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

std::vector<FileDialogRecord> HeadlessRenderer::FileDialogs() const {
  std::lock_guard lock(mutex_);
  return file_dialogs_;
}

std::vector<DialogRecord> HeadlessRenderer::Dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<DialogRecord> HeadlessRenderer::Dialogs(int template_id) const {
  std::lock_guard lock(mutex_);
  std::vector<DialogRecord> matching;
  std::ranges::copy_if(dialogs_, std::back_inserter(matching),
                       [&](const DialogRecord& dialog) { return dialog.template_id == template_id; });
  return matching;
}

bool HeadlessRenderer::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
  Clock::time_point deadline = Clock::now() + limit;
  // The condition is tested before the deadline, so even a zero limit tests it once, and it is
  // tested again after the last wait.
  while (!condition()) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(mutex_);
    // An event can fall between the test and the lock, and a condition may depend on something
    // that never calls Touch, so one sleep is capped at kConditionRecheck. With 3 ms left, it
    // sleeps at most 3 ms.
    events_.wait_until(lock, std::min(deadline, now + kConditionRecheck));
  }
  return true;
}

bool HeadlessRenderer::DialogOpened(const DialogSnapshot& dialog) {
  std::lock_guard lock(mutex_);
  DialogRecord record;
  record.window = dialog.window;
  record.owner = dialog.owner;
  record.template_id = dialog.template_id;
  record.titles.push_back(dialog.self.text);
  record.self = dialog.self;
  for (const WindowState& control : dialog.controls) record.controls.push_back({control, {}});
  dialogs_.push_back(std::move(record));
  Touch();
  return true;
}

void HeadlessRenderer::DialogChanged(const DialogChange& change) {
  std::lock_guard lock(mutex_);
  DialogRecord* record = RecordOf(change.dialog);
  if (record == nullptr) return;
  if (change.window == change.dialog) {
    record->self = change.state;
    if (change.kind == ChangeKind::kTitle) record->titles.push_back(change.state.text);
  } else {
    // Matched by window rather than id, because several controls may share an id.
    auto control = std::ranges::find_if(record->controls,
                                        [&](const ControlRecord& candidate) { return candidate.window == change.window; });
    if (control == record->controls.end()) return;
    // Assigns only the WindowState part, so the positions collected so far survive the update.
    static_cast<WindowState&>(*control) = change.state;
    if (change.kind == ChangeKind::kPosition) control->positions.push_back(change.state.position);
  }
  Touch();
}

void HeadlessRenderer::DialogClosed(HWND dialog, int, INT_PTR result) {
  std::lock_guard lock(mutex_);
  DialogRecord* record = RecordOf(dialog);
  if (record == nullptr) return;
  // The record stays in dialogs_ after closing, so tests can still read its final state and
  // result.
  record->open = false;
  record->result = result;
  Touch();
}

std::optional<UserInput> HeadlessRenderer::WaitForInput(HWND dialog, int template_id, ModalWait& wait) {
  {
    std::lock_guard lock(mutex_);
    // Each new wait restarts the idle clock, so time spent in the dialog's own procedure is not
    // counted as quiet.
    Touch();
  }
  while (!wait.HasWork()) {
    // Tried before the idle check, so an action that is ready wins even when the limit has just
    // run out.
    if (std::optional<UserInput> input = NextInput(dialog, template_id)) return input;
    {
      std::lock_guard lock(mutex_);
      // last_activity_ is shared by all dialogs, so activity in one keeps the others open. With
      // the default 5000 ms and a last event at 2000, the dialog ends at the first poll from 7000
      // on.
      if (Clock::now() - last_activity_ >= idle_limit_) {
        DialogRecord* record = RecordOf(dialog);
        if (EndDialog(dialog, IDCANCEL) && record != nullptr) record->ended_by_idle_limit = true;
        // Gives any other waiting dialog a full idle limit again instead of ending it right after
        // this one.
        Touch();
        return std::nullopt;
      }
    }
    wait.WaitFor(kPollStep);
  }
  return std::nullopt;
}

int HeadlessRenderer::ShowMessageBox(const MessageBoxRequest& box) {
  std::lock_guard lock(mutex_);
  int answer = DefaultAnswer(box.type);
  if (!box_answers_.empty()) {
    answer = box_answers_.front();
    box_answers_.pop_front();
  }
  boxes_.push_back({box.owner, box.text, box.caption, box.type, answer});
  Touch();
  return answer;
}

std::optional<FileChoice> HeadlessRenderer::AskForFile(const FileRequest& request) {
  std::lock_guard lock(mutex_);
  std::optional<FileChoice> choice;
  if (!file_answers_.empty()) {
    choice = file_answers_.front().choice;
    file_answers_.pop_front();
  }
  file_dialogs_.push_back({request, choice});
  Touch();
  return choice;
}

void HeadlessRenderer::Touch() {
  last_activity_ = Clock::now();
  events_.notify_all();
}

// The pointer is good only while mutex_ stays held: a dialog opening on another thread can make
// dialogs_ reallocate.
DialogRecord* HeadlessRenderer::RecordOf(HWND dialog) {
  auto found = std::ranges::find_if(dialogs_, [&](const DialogRecord& record) { return record.window == dialog; });
  return found == dialogs_.end() ? nullptr : &*found;
}

// Locks mutex_ itself, so it must be called without it. Fulfilled waits are dropped in a loop
// until an input is found, a condition is still false, or nothing can be taken.
std::optional<UserInput> HeadlessRenderer::NextInput(HWND dialog, int template_id) {
  while (true) {
    std::function<bool()> condition;
    {
      std::lock_guard lock(mutex_);
      auto found = actions_.find(template_id);
      // A disabled dialog leaves its queue as it is, so the actions wait until it is enabled
      // again.
      if (found == actions_.end() || found->second.empty() || !IsWindowEnabled(dialog)) return std::nullopt;
      Action& next = found->second.front();
      if (next.kind != Action::Kind::kWaitUntil) {
        UserInput input = ToInput(next);
        found->second.pop_front();
        Touch();
        return input;
      }
      // Copied so that it can be called after the lock is released, whatever happens to the queue
      // meanwhile.
      condition = next.condition;
    }
    // The condition may read the script, so it runs without the lock.
    if (!condition()) return std::nullopt;
    std::lock_guard lock(mutex_);
    actions_[template_id].pop_front();
    Touch();
  }
}

}  // namespace nimbrel::ui
