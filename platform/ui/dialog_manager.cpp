// Design note: every window lives in one process-wide table from handle
// number to {dialog, control index}; a dialog carries the queue of the
// thread that runs its modal loop. Lock order: the table's mutex, a thread
// queue's mutex and a dialog's state mutex are each taken alone, and none is
// held while a dialog procedure or the renderer runs.
#include "ui/dialog_manager.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "ui/controls.h"
#include "ui/file_dialog.h"

namespace nimbrel::ui {
namespace {

constexpr UINT kMessageBoxButtonsMask = 0xF;
// Starting above zero keeps a null handle from ever matching a window.
constexpr uintptr_t kFirstHandle = 0x10000;

struct ThreadQueue;

// A message sent to a dialog of another thread. It lives on the sender's
// stack until answered.
struct SentMessage {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  // Shared, so that the sender's mutex and condition stay valid while Answer uses them.
  std::shared_ptr<ThreadQueue> sender;
  LRESULT result = 0;
  bool answered = false;  // guarded by sender->mutex
};

// The messages sent to one thread's dialogs; its modal loops and its waiting
// senders sleep on `wake`.
struct ThreadQueue {
  std::mutex mutex;
  std::condition_variable wake;
  // Holds pointers to messages on the senders' stacks; an entry must be answered after it is taken
  // out, or its sender waits forever.
  std::deque<SentMessage*> incoming;
};

std::shared_ptr<ThreadQueue> CurrentThreadQueue() {
  // Dialogs and sent messages hold their own references, so a queue can outlive the thread it was
  // made for.
  thread_local std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
  return queue;
}

struct Dialog {
  // The fields from here down to the renderer are set in Register before the dialog can be looked
  // up and do not change afterwards, so they are read without a lock.
  HWND handle = nullptr;
  HWND owner = nullptr;
  int template_id = 0;
  // Points at the caller's template, which must outlive the dialog.
  const DialogTemplate* source = nullptr;
  DLGPROC proc = nullptr;
  std::shared_ptr<ThreadQueue> thread;
  std::shared_ptr<Renderer> renderer;  // the one that showed it, to the end

  std::mutex state_mutex;  // guards self and controls
  WindowState self;
  std::vector<ControlData> controls;

  // Guarded by thread->mutex, where the modal loop waits for them.
  bool ended = false;
  bool destroyed = false;
  INT_PTR result = 0;
};

struct WindowRef {
  std::shared_ptr<Dialog> dialog;
  int control = -1;  // index into dialog->controls; -1 for the dialog itself
};

struct Manager {
  std::mutex mutex;
  std::condition_variable dialogs_gone;
  std::shared_ptr<Renderer> renderer;
  // Has one entry for each open dialog and one for each of its controls.
  std::unordered_map<uintptr_t, WindowRef> windows;
  std::vector<std::shared_ptr<Dialog>> open;
  uintptr_t next_handle = kFirstHandle;
};

// Never destroyed: a detached thread still inside a dialog call while the
// process exits must not find the table gone. UninstallRenderer empties it.
Manager& TheManager() {
  static Manager* manager = new Manager;
  return *manager;
}

std::optional<WindowRef> Find(HWND window) {
  Manager& manager = TheManager();
  std::lock_guard lock(manager.mutex);
  auto found = manager.windows.find(reinterpret_cast<uintptr_t>(window));
  if (found == manager.windows.end()) return std::nullopt;
  // Returns a copy whose shared pointer keeps the dialog alive even if its own thread unregisters
  // it while the caller is still using it.
  return found->second;
}

std::shared_ptr<Dialog> FindDialog(HWND window) {
  std::optional<WindowRef> ref = Find(window);
  // The handle of a control is refused here, so calls that need a dialog treat it like an unknown
  // window.
  if (!ref || ref->control >= 0) return nullptr;
  return ref->dialog;
}

// The dialog a window belongs to (itself for a dialog); null for no window.
HWND DialogOf(HWND window) {
  std::optional<WindowRef> ref = Find(window);
  return ref ? ref->dialog->handle : nullptr;
}

std::shared_ptr<Renderer> CurrentRenderer() {
  Manager& manager = TheManager();
  std::lock_guard lock(manager.mutex);
  return manager.renderer;
}

// The caller holds the manager's mutex. The number only counts up, so a handle kept after its
// dialog closed finds nothing instead of a newer window.
HWND NewHandle(Manager& manager) {
  HWND handle = reinterpret_cast<HWND>(manager.next_handle);
  ++manager.next_handle;
  return handle;
}

// Creates the dialog's windows and enters them in the table; null when no
// renderer is installed.
std::shared_ptr<Dialog> Register(const DialogTemplate& source, HWND owner, DLGPROC proc) {
  auto dialog = std::make_shared<Dialog>();
  dialog->owner = owner;
  dialog->template_id = source.id;
  dialog->source = &source;
  dialog->proc = proc;
  // The calling thread becomes the dialog's thread, and the modal loop has to run on it because
  // that loop serves this queue.
  dialog->thread = CurrentThreadQueue();
  WindowState& self = dialog->self;
  self.id = source.id;
  self.kind = WindowKind::kDialog;
  self.style = source.style;
  if (source.title != nullptr) self.text = source.title;
  self.enabled = (source.style & WS_DISABLED) == 0;
  self.cx = source.cx;
  self.cy = source.cy;

  Manager& manager = TheManager();
  std::lock_guard lock(manager.mutex);
  // The renderer check and the entry into `open` happen under one lock. UninstallRenderer
  // therefore either finds this dialog in the list and ends it, or has already taken the renderer
  // and the dialog is never created.
  if (!manager.renderer) return nullptr;
  dialog->renderer = manager.renderer;
  dialog->handle = self.window = NewHandle(manager);
  manager.windows[reinterpret_cast<uintptr_t>(dialog->handle)] = {dialog, -1};
  // Control handles follow the dialog's own: a first dialog with two controls gets 0x10000, then
  // 0x10001 and 0x10002. No other thread can look them up until the lock is released, so the
  // controls are filled without the state mutex. The vector does not change size afterwards, which
  // keeps the stored indexes valid.
  for (size_t i = 0; i < source.controlCount; ++i) {
    HWND handle = NewHandle(manager);
    dialog->controls.push_back(MakeControl(source.controls[i], handle));
    manager.windows[reinterpret_cast<uintptr_t>(handle)] = {dialog, static_cast<int>(i)};
  }
  manager.open.push_back(dialog);
  return dialog;
}

void Unregister(const std::shared_ptr<Dialog>& dialog) {
  Manager& manager = TheManager();
  std::lock_guard lock(manager.mutex);
  manager.windows.erase(reinterpret_cast<uintptr_t>(dialog->handle));
  for (const ControlData& control : dialog->controls)
    manager.windows.erase(reinterpret_cast<uintptr_t>(control.state.window));
  std::erase(manager.open, dialog);
  // Wakes UninstallRenderer, which waits for the list of open dialogs to become empty.
  manager.dialogs_gone.notify_all();
}

DialogSnapshot SnapshotOf(Dialog& dialog) {
  DialogSnapshot snapshot;
  snapshot.window = dialog.handle;
  snapshot.owner = dialog.owner;
  snapshot.template_id = dialog.template_id;
  snapshot.source = dialog.source;
  // One lock covers the dialog and its controls, so the snapshot shows them all at the same
  // moment.
  std::lock_guard lock(dialog.state_mutex);
  snapshot.self = dialog.self;
  for (const ControlData& control : dialog.controls) snapshot.controls.push_back(control.state);
  return snapshot;
}

// Must be called with the state mutex released, so that the renderer can call back into functions
// that take it. It uses the dialog's own renderer, which still works after the manager has given
// its reference up.
void Notify(Dialog& dialog, ChangeKind kind, WindowState state) {
  HWND window = state.window;
  dialog.renderer->DialogChanged({dialog.handle, dialog.template_id, window, kind, std::move(state)});
}

// Runs `change` on the window's state under its dialog's lock; tells the
// renderer when it returns true.
template <typename Change>
void UpdateWindow(const WindowRef& ref, ChangeKind kind, Change change) {
  Dialog& dialog = *ref.dialog;
  std::optional<WindowState> after;
  {
    std::lock_guard lock(dialog.state_mutex);
    WindowState& state = ref.control < 0 ? dialog.self : dialog.controls[static_cast<size_t>(ref.control)].state;
    // The state is copied while locked, so the renderer gets the result of this change even if
    // another thread alters the window before the call.
    if (change(state)) after = state;
  }
  if (after) Notify(dialog, kind, std::move(*after));
}

// Sets whether a window takes input; its previous state, nothing for no window.
std::optional<bool> SetEnabled(HWND window, bool enable) {
  std::optional<WindowRef> ref = Find(window);
  if (!ref) return std::nullopt;
  bool was_enabled = false;
  UpdateWindow(*ref, ChangeKind::kEnabled, [&](WindowState& state) {
    was_enabled = state.enabled;
    state.enabled = enable;
    // Reports a change only when the flag really flips, so repeated calls do not reach the
    // renderer.
    return was_enabled != enable;
  });
  return was_enabled;
}

// Disables an owner dialog for the life of a modal child and enables it
// again afterwards, unless it was disabled already.
class OwnerDisabled {
 public:
  // True only if this object did the disabling. A message box over a dialog that a modal child has
  // already disabled gets false, and so does not enable that dialog when the box closes. A null
  // owner finds no window and also gives false.
  explicit OwnerDisabled(HWND owner) : owner_(owner), disabled_(SetEnabled(owner, false).value_or(false)) {}
  ~OwnerDisabled() {
    if (disabled_) SetEnabled(owner_, true);
  }
  OwnerDisabled(const OwnerDisabled&) = delete;
  OwnerDisabled& operator=(const OwnerDisabled&) = delete;

 private:
  HWND owner_;
  bool disabled_;
};

void Answer(SentMessage& sent, LRESULT result) {
  // Once the message is answered and the lock released, the sender may return and its stack frame
  // with `sent` is gone. The local copy of the queue pointer is what makes unlocking and the last
  // use of the queue possible without touching the message.
  std::shared_ptr<ThreadQueue> sender = sent.sender;
  std::lock_guard lock(sender->mutex);
  sent.result = result;
  sent.answered = true;
  sender->wake.notify_all();
}

// Runs a message sent from another thread on this, the dialog's, thread.
void Deliver(SentMessage& sent) {
  // Looks the dialog up by handle again, so a message for one that is no longer in the table is
  // answered with 0. The answer is sent in either case, because the sender sleeps until it comes.
  std::shared_ptr<Dialog> dialog = FindDialog(sent.window);
  LRESULT result = 0;
  if (dialog) result = dialog->proc(dialog->handle, sent.message, sent.wparam, sent.lparam);
  Answer(sent, result);
}

// Waits for `sent` to be answered, running meanwhile what other threads
// send to this thread's dialogs, so two dialog threads sending to each other
// cannot deadlock.
void AwaitAnswer(ThreadQueue& self, SentMessage& sent) {
  std::unique_lock lock(self.mutex);
  while (!sent.answered) {
    if (self.incoming.empty()) {
      // Another thread may wake this one for a new message as well as for the answer, so both
      // conditions are tested again after each wake.
      self.wake.wait(lock);
      continue;
    }
    SentMessage* next = self.incoming.front();
    self.incoming.pop_front();
    // Released while the dialog procedure runs, since it may send messages itself and other
    // threads must still be able to queue theirs or answer.
    lock.unlock();
    Deliver(*next);
    lock.lock();
  }
}

LRESULT SendToDialog(Dialog& dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<ThreadQueue> self = CurrentThreadQueue();
  SentMessage sent{dialog.handle, message, wparam, lparam, self};
  {
    std::lock_guard lock(dialog.thread->mutex);
    // The test and the push share the mutex under which Destroy sets the flag. A message is thus
    // either queued in time for Destroy to find it or not queued at all, and no sender is left
    // waiting on a dead dialog.
    if (dialog.destroyed) return 0;
    if (self != dialog.thread) {
      dialog.thread->incoming.push_back(&sent);
      dialog.thread->wake.notify_all();
    }
  }
  // On the dialog's own thread the procedure is called directly; queueing would make the thread
  // wait for itself.
  if (self == dialog.thread) return dialog.proc(dialog.handle, message, wparam, lparam);
  AwaitAnswer(*self, sent);
  return sent.result;
}

// Control messages run on the sender's thread under the state mutex and never enter the queue. A
// worker can move a progress bar while the dialog's thread is busy, and the renderer's
// DialogChanged can therefore be called from any thread that sends.
LRESULT SendToControl(const WindowRef& ref, UINT message, WPARAM wparam, LPARAM lparam) {
  Dialog& dialog = *ref.dialog;
  std::optional<ChangeKind> changed;
  WindowState after;
  LRESULT result;
  {
    std::lock_guard lock(dialog.state_mutex);
    ControlData& control = dialog.controls[static_cast<size_t>(ref.control)];
    result = HandleControlMessage(control, message, wparam, lparam, changed);
    if (changed) after = control.state;
  }
  if (changed) Notify(dialog, *changed, std::move(after));
  return result;
}

// Marks the dialog gone and answers 0 to what is still queued for it.
void Destroy(Dialog& dialog) {
  std::vector<SentMessage*> orphans;
  {
    std::lock_guard lock(dialog.thread->mutex);
    dialog.destroyed = true;
    std::deque<SentMessage*>& incoming = dialog.thread->incoming;
    // The pointers are collected before the erase, because afterwards the queue no longer leads to
    // them.
    for (SentMessage* sent : incoming) {
      if (sent->window == dialog.handle) orphans.push_back(sent);
    }
    std::erase_if(incoming, [&](SentMessage* sent) { return sent->window == dialog.handle; });
  }
  // Answered after the dialog's queue is unlocked, since Answer takes the mutex of the sender's
  // queue and only one mutex may be held at a time.
  for (SentMessage* sent : orphans) Answer(*sent, 0);
}

// Lets the renderer sleep for input and still wake when the dialog ends, when another thread sends
// a message or when someone calls Wake. The queue must be that of the dialog's own thread, because
// its mutex guards all three conditions.
class LoopWait final : public ModalWait {
 public:
  LoopWait(ThreadQueue& queue, const Dialog& dialog) : queue_(queue), dialog_(dialog) {}

  bool HasWork() const override {
    std::lock_guard lock(queue_.mutex);
    return Pending();
  }
  bool WaitFor(std::chrono::milliseconds limit) override {
    std::unique_lock lock(queue_.mutex);
    // Returns false when the time runs out with nothing pending.
    return queue_.wake.wait_for(lock, limit, [this] { return Pending(); });
  }
  void Wait() override {
    std::unique_lock lock(queue_.mutex);
    queue_.wake.wait(lock, [this] { return Pending(); });
  }
  void Wake() override {
    std::lock_guard lock(queue_.mutex);
    // The flag stays set until Rearm, so a Wake that comes just before Wait is not lost.
    woken_ = true;
    queue_.wake.notify_all();
  }
  void Rearm() {
    std::lock_guard lock(queue_.mutex);
    woken_ = false;
  }

 private:
  // The caller holds the queue's mutex.
  bool Pending() const { return woken_ || dialog_.ended || !queue_.incoming.empty(); }

  ThreadQueue& queue_;
  const Dialog& dialog_;
  bool woken_ = false;  // guarded by queue_.mutex
};

// Turns what a person did into the messages Win32 would send; input to a
// disabled dialog, or to a disabled, hidden or unsuitable control, is dropped.
void ApplyInput(Dialog& dialog, const UserInput& input) {
  std::optional<WPARAM> command;
  LPARAM from = 0;
  std::optional<WindowState> selected;
  {
    std::lock_guard lock(dialog.state_mutex);
    // A dialog is disabled while a modal child is open, so even cancel is dropped then.
    if (!dialog.self.enabled) return;
    if (input.kind == UserInput::Kind::kCancel) {
      // Cancel needs no button in the template; the procedure gets IDCANCEL with a null control
      // handle.
      command = MAKEWPARAM(IDCANCEL, BN_CLICKED);
    } else {
      // The first control with the id counts, in template order.
      auto found = std::ranges::find_if(dialog.controls,
                                        [&](const ControlData& control) { return control.state.id == input.control_id; });
      if (found == dialog.controls.end() || !found->state.enabled || !found->state.visible) return;
      WindowState& state = found->state;
      from = reinterpret_cast<LPARAM>(state.window);
      if (input.kind == UserInput::Kind::kClick) {
        if (state.kind != WindowKind::kPushButton) return;
        command = MAKEWPARAM(state.id, BN_CLICKED);
      } else {
        // Refuses any control that is not a list box and any index outside the list.
        if (!SelectListItem(*found, input.item)) return;
        selected = state;
        // Without LBS_NOTIFY the selection still changes, but the procedure is not told. With it,
        // the low word carries the id and the high word the code: a list with id 1005 sends
        // 0x103ED.
        if ((state.style & LBS_NOTIFY) != 0) command = MAKEWPARAM(state.id, LBN_SELCHANGE);
      }
    }
  }
  if (selected) Notify(dialog, ChangeKind::kSelection, std::move(*selected));
  // Called with no lock held, since the procedure will typically read or change its own controls.
  // The new selection is already stored, so LB_GETCURSEL returns it here.
  if (command) dialog.proc(dialog.handle, WM_COMMAND, *command, from);
}

// Runs until the dialog is marked ended, handling queued messages before asking for input. Dialogs
// of one thread share a queue, so the loop of a nested dialog also delivers messages for the
// dialogs beneath it. An outer dialog that is ended meanwhile returns only after the inner loop
// has.
INT_PTR RunModalLoop(Dialog& dialog) {
  ThreadQueue& queue = *dialog.thread;
  LoopWait wait(queue, dialog);
  while (true) {
    SentMessage* next = nullptr;
    {
      std::lock_guard lock(queue.mutex);
      // Tested before the queue, so messages still waiting when the dialog ends are not run here.
      if (dialog.ended) return dialog.result;
      if (!queue.incoming.empty()) {
        next = queue.incoming.front();
        queue.incoming.pop_front();
      }
    }
    if (next != nullptr) {
      Deliver(*next);
      continue;
    }
    // Clears a Wake left over from the previous round, which would otherwise end the next wait at
    // once. A message that arrives after the queue check above is not missed, because the wait
    // looks at the queue itself.
    wait.Rearm();
    std::optional<UserInput> input = dialog.renderer->WaitForInput(dialog.handle, dialog.template_id, wait);
    if (input) ApplyInput(dialog, *input);
  }
}

BOOL RunFileDialog(OPENFILENAMEW* record, bool save) {
  if (record == nullptr) return FALSE;
  // This reference keeps the renderer alive until the call returns, even if it is uninstalled in
  // the meantime.
  std::shared_ptr<Renderer> renderer = CurrentRenderer();
  if (!renderer) return FALSE;
  std::optional<FileRequest> request = ReadFileRequest(*record, save);
  if (!request) return FALSE;
  OwnerDisabled disabled(DialogOf(record->hwndOwner));
  std::optional<FileChoice> choice = renderer->AskForFile(*request);
  // Without a choice the record is not written, and a choice that cannot be written back also
  // gives FALSE.
  return choice && WriteFileChoice(*choice, *request, record) ? TRUE : FALSE;
}

}  // namespace

int DefaultAnswer(UINT type) {
  // The low four bits name the button set and the rest carry icons and other options: MB_YESNO
  // with MB_ICONQUESTION is 0x24, masks to 4 and gives IDNO.
  switch (type & kMessageBoxButtonsMask) {
    case MB_YESNO:
    case MB_YESNOCANCEL:
      return IDNO;
    case MB_OKCANCEL:
      return IDCANCEL;
    default:
      return IDOK;
  }
}

// The renderer must not be null. Any earlier one is uninstalled first, before the lock is taken,
// because UninstallRenderer locks the same mutex.
Renderer& InstallRenderer(std::unique_ptr<Renderer> renderer) {
  UninstallRenderer();
  Renderer& installed = *renderer;
  Manager& manager = TheManager();
  std::lock_guard lock(manager.mutex);
  manager.renderer = std::move(renderer);
  return installed;
}

// Ends all open dialogs with IDCANCEL and returns once their loops have finished. It must not be
// called from a thread that is itself inside a dialog, as that dialog could not close while its
// thread waits here.
void UninstallRenderer() {
  Manager& manager = TheManager();
  std::shared_ptr<Renderer> old;
  std::vector<std::shared_ptr<Dialog>> open;
  {
    std::lock_guard lock(manager.mutex);
    // With the renderer taken out, Register fails, so the list of open dialogs can only shrink and
    // the wait below can end.
    old = std::move(manager.renderer);
    open = manager.open;
  }
  // Done from a copy without the lock, since EndDialog looks the handle up under the same mutex. A
  // dialog that has already ended ignores the call and keeps its result.
  for (const std::shared_ptr<Dialog>& dialog : open) EndDialog(dialog->handle, IDCANCEL);
  std::unique_lock lock(manager.mutex);
  manager.dialogs_gone.wait(lock, [&] { return manager.open.empty(); });
}

std::optional<DialogSnapshot> Snapshot(HWND dialog) {
  std::shared_ptr<Dialog> found = FindDialog(dialog);
  if (!found) return std::nullopt;
  return SnapshotOf(*found);
}

HINSTANCE MakeInstance(const ResourceTable* resources) {
  // The handle is just the table's address; LoadDialogTemplate casts it back to a const pointer.
  return reinterpret_cast<HINSTANCE>(const_cast<ResourceTable*>(resources));
}

}  // namespace nimbrel::ui

// The CE calls, over the manager above.
using namespace nimbrel::ui;

const DialogTemplate* LoadDialogTemplate(HINSTANCE instance, int id) {
  const ResourceTable* resources = reinterpret_cast<const ResourceTable*>(instance);
  if (resources == nullptr || resources->dialogs == nullptr) return nullptr;
  // The list ends with a null pointer, which must be there for the loop to stop.
  for (const DialogTemplate* const* entry = resources->dialogs; *entry != nullptr; ++entry) {
    if ((*entry)->id == id) return *entry;
  }
  return nullptr;
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE, const DialogTemplate* source, HWND owner, DLGPROC proc, LPARAM param) {
  if (source == nullptr || proc == nullptr || (source->controlCount > 0 && source->controls == nullptr)) return -1;
  HWND owner_dialog = nullptr;
  if (owner != nullptr) {
    // The owner may be given as a control; its dialog is then the one disabled. An owner handle
    // that names no window fails the call.
    owner_dialog = DialogOf(owner);
    if (owner_dialog == nullptr) return -1;
  }
  std::shared_ptr<Dialog> dialog = Register(*source, owner_dialog, proc);
  if (!dialog) return -1;
  // If the renderer refuses the dialog, the procedure never gets WM_INITDIALOG and the owner is
  // never disabled.
  if (!dialog->renderer->DialogOpened(SnapshotOf(*dialog))) {
    Destroy(*dialog);
    Unregister(dialog);
    return -1;
  }
  INT_PTR result;
  {
    OwnerDisabled disabled(owner_dialog);
    // The procedure may call EndDialog already here; the loop then returns that result without
    // asking for input.
    dialog->proc(dialog->handle, WM_INITDIALOG, 0, param);
    result = RunModalLoop(*dialog);
    // Later sends now return 0, although the handle stays in the table until Unregister. The end
    // of this block enables the owner again before the renderer hears that the dialog closed.
    Destroy(*dialog);
  }
  dialog->renderer->DialogClosed(dialog->handle, dialog->template_id, result);
  // Comes last, so UninstallRenderer cannot return before DialogClosed has been called.
  Unregister(dialog);
  return result;
}

// Only marks the dialog and wakes its loop, so it can be called from any thread and returns before
// the dialog is gone. The first result stands; a second call returns FALSE.
BOOL EndDialog(HWND window, INT_PTR result) {
  std::shared_ptr<Dialog> dialog = FindDialog(window);
  if (!dialog) return FALSE;
  std::lock_guard lock(dialog->thread->mutex);
  if (dialog->ended) return FALSE;
  dialog->ended = true;
  dialog->result = result;
  dialog->thread->wake.notify_all();
  return TRUE;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  std::optional<WindowRef> ref = Find(window);
  if (!ref) return 0;
  if (ref->control >= 0) return SendToControl(*ref, message, wparam, lparam);
  return SendToDialog(*ref->dialog, message, wparam, lparam);
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  // A missing id gives a null handle, which SendMessageW answers with 0.
  return SendMessageW(GetDlgItem(dialog, id), message, wparam, lparam);
}

HWND GetDlgItem(HWND window, int id) {
  std::shared_ptr<Dialog> dialog = FindDialog(window);
  if (!dialog) return nullptr;
  std::lock_guard lock(dialog->state_mutex);
  for (const ControlData& control : dialog->controls) {
    if (control.state.id == id) return control.state.window;
  }
  return nullptr;
}

BOOL EnableWindow(HWND window, BOOL enable) {
  // An unknown window gives FALSE, the same as one that was enabled.
  std::optional<bool> was_enabled = SetEnabled(window, enable != FALSE);
  // Win32 reports whether the window was disabled before.
  return was_enabled.has_value() && !*was_enabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND window) {
  std::optional<WindowRef> ref = Find(window);
  if (!ref) return FALSE;
  std::lock_guard lock(ref->dialog->state_mutex);
  const WindowState& state = ref->control < 0 ? ref->dialog->self
                                              : ref->dialog->controls[static_cast<size_t>(ref->control)].state;
  return state.enabled ? TRUE : FALSE;
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  std::optional<WindowRef> ref = Find(window);
  if (!ref) return FALSE;
  // A null text clears the window's text.
  std::u16string_view new_text = text != nullptr ? std::u16string_view(text) : std::u16string_view();
  auto kind = ref->control < 0 ? ChangeKind::kTitle : ChangeKind::kText;
  UpdateWindow(*ref, kind, [&](WindowState& state) {
    state.text = new_text;
    // Reported to the renderer even when the text is the same as before.
    return true;
  });
  return TRUE;
}

int GetWindowTextW(HWND window, LPWSTR buffer, int count) {
  if (buffer == nullptr || count <= 0) return 0;
  // Terminated first, so the caller gets an empty string even for an unknown window.
  buffer[0] = u'\0';
  std::optional<WindowRef> ref = Find(window);
  if (!ref) return 0;
  std::lock_guard lock(ref->dialog->state_mutex);
  const WindowState& state = ref->control < 0 ? ref->dialog->self
                                              : ref->dialog->controls[static_cast<size_t>(ref->control)].state;
  // One unit is kept for the terminator: "Update" with a count of 4 copies "Upd" and returns 3.
  size_t length = std::min(state.text.size(), static_cast<size_t>(count - 1));
  std::copy_n(state.text.begin(), length, buffer);
  buffer[length] = u'\0';
  return static_cast<int>(length);
}

BOOL ShowWindow(HWND window, int command) {
  std::optional<WindowRef> ref = Find(window);
  if (!ref) return FALSE;
  bool was_visible = false;
  // Any command but SW_HIDE shows the window; there are no minimized or maximized states here.
  bool show = command != SW_HIDE;
  UpdateWindow(*ref, ChangeKind::kVisible, [&](WindowState& state) {
    was_visible = state.visible;
    state.visible = show;
    return was_visible != show;
  });
  return was_visible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
  std::optional<WindowRef> ref = Find(window);
  if (!ref) return FALSE;
  std::lock_guard lock(ref->dialog->state_mutex);
  bool visible = ref->dialog->self.visible;
  // A control counts as visible only while its dialog is visible too, whereas IsWindowEnabled
  // looks at the window's own flag alone.
  if (ref->control >= 0) visible = visible && ref->dialog->controls[static_cast<size_t>(ref->control)].state.visible;
  return visible ? TRUE : FALSE;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  std::shared_ptr<Renderer> renderer = CurrentRenderer();
  if (!renderer) return 0;
  // A null caption is Win32's default title.
  MessageBoxRequest box{owner, text != nullptr ? text : u"", caption != nullptr ? caption : u"Error", type};
  // A control given as owner leads to its dialog, which takes no input until the box is answered.
  OwnerDisabled disabled(DialogOf(owner));
  return renderer->ShowMessageBox(box);
}

// Nothing to register: KindOf recognizes the progress bar by its class name.
void InitCommonControls() {}

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) { return RunFileDialog(ofn, false); }

BOOL GetSaveFileNameW(OPENFILENAMEW* ofn) { return RunFileDialog(ofn, true); }
