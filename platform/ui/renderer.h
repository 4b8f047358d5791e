// What the dialog manager asks of a renderer: to show dialogs and their
// changes, to answer message boxes and file dialogs, and to be the source of
// user input for a modal loop. The manager keeps the state and the Win32
// semantics; a renderer only presents it and reports what a person did.
//
// Threads: DialogOpened, DialogClosed and WaitForInput run on the thread of
// the dialog's modal loop; DialogChanged runs on whichever thread changed the
// window (a worker moving a progress bar, for one); ShowMessageBox and
// AskForFile run on the caller's thread. The manager holds none of its locks
// while it calls a renderer, so a renderer may call back into the manager
// (Snapshot, EndDialog, IsWindowEnabled ...), but it must not wait for a
// dialog's own thread from DialogChanged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ce/user_api.h"

namespace nimbrel::ui {

enum class WindowKind { kDialog, kPushButton, kGroupBox, kStatic, kListBox, kProgressBar, kOther };

// The state of one window (a dialog or one of its controls) at one moment.
struct WindowState {
  HWND window = nullptr;
  int id = 0;  // the control id; the template id for a dialog
  WindowKind kind = WindowKind::kOther;
  DWORD style = 0;
  std::u16string text;  // the title for a dialog
  bool enabled = true;
  bool visible = true;
  short x = 0, y = 0, cx = 0, cy = 0;  // dialog units, as in the template
  // Progress bar.
  int range_low = 0;
  int range_high = 100;
  int position = 0;
  // List box.
  std::vector<std::u16string> items;
  int selection = -1;
};

// A dialog and its controls, in template order.
struct DialogSnapshot {
  HWND window = nullptr;
  HWND owner = nullptr;
  int template_id = 0;
  const DialogTemplate* source = nullptr;
  WindowState self;
  std::vector<WindowState> controls;
};

enum class ChangeKind { kTitle, kText, kEnabled, kVisible, kRange, kPosition, kListContents, kSelection };

// One change of a dialog or of one of its controls; `state` is the changed
// window after the change (window == dialog when the dialog itself changed).
struct DialogChange {
  HWND dialog = nullptr;
  int template_id = 0;
  HWND window = nullptr;
  ChangeKind kind = ChangeKind::kTitle;
  WindowState state;
};

// What a person did in a dialog. The manager checks it against the state
// (a disabled dialog or control takes nothing) and turns it into messages.
struct UserInput {
  enum class Kind {
    kClick,   // a push button: WM_COMMAND(MAKEWPARAM(id, BN_CLICKED))
    kSelect,  // a list item: selection, then LBN_SELCHANGE with LBS_NOTIFY
    kCancel,  // Esc or the close box: WM_COMMAND(IDCANCEL)
  };
  Kind kind = Kind::kCancel;
  int control_id = 0;
  int item = -1;
};

struct MessageBoxRequest {
  HWND owner = nullptr;
  std::u16string text;
  std::u16string caption;
  UINT type = MB_OK;
};

// The answer a box gets when no person can give one: No to a question, OK otherwise.
int DefaultAnswer(UINT type);

struct FileFilter {
  std::u16string description;
  std::u16string pattern;
};

// A file-open or file-save dialog, read from the caller's OPENFILENAMEW.
struct FileRequest {
  bool save = false;
  HWND owner = nullptr;
  std::vector<FileFilter> filters;
  DWORD filter_index = 1;  // 1-based; 1 when the caller gave none or one out of range
  std::u16string initial_name;
  std::u16string initial_dir;
  std::u16string title;
  std::u16string default_ext;
  DWORD flags = 0;
};

struct FileChoice {
  std::u16string path;     // the full path as chosen; the manager adds the default extension
  DWORD filter_index = 1;  // 1-based, one of the request's filters
};

// Given to WaitForInput: tells the renderer when the modal loop has other
// work (a message sent from another thread, or the dialog ended).
class ModalWait {
 public:
  virtual ~ModalWait() = default;
  virtual bool HasWork() const = 0;
  // Blocks until HasWork() or `limit` has passed; returns HasWork().
  virtual bool WaitFor(std::chrono::milliseconds limit) = 0;
  // Blocks until HasWork().
  virtual void Wait() = 0;
  // Makes HasWork() true for the rest of this WaitForInput call; any thread
  // may call it, but only while that call runs (a renderer's input thread
  // uses it to hand over input it has read).
  virtual void Wake() = 0;
};

class Renderer {
 public:
  virtual ~Renderer() = default;

  // A dialog is about to run (before WM_INITDIALOG). False refuses it:
  // DialogBoxIndirectParamW then returns -1 without calling the procedure.
  virtual bool DialogOpened(const DialogSnapshot& dialog) = 0;
  // Must return promptly: a worker reporting progress is waiting.
  virtual void DialogChanged(const DialogChange& change) = 0;
  virtual void DialogClosed(HWND dialog, int template_id, INT_PTR result) = 0;

  // The modal loop of `dialog` has nothing to do. Returns the next input for
  // it, or nothing once wait.HasWork() is true (and may return nothing
  // earlier; the loop then asks again).
  virtual std::optional<UserInput> WaitForInput(HWND dialog, int template_id, ModalWait& wait) = 0;

  // Returns the button chosen (IDOK, IDCANCEL, IDYES, IDNO).
  virtual int ShowMessageBox(const MessageBoxRequest& box) = 0;
  // Nothing when cancelled.
  virtual std::optional<FileChoice> AskForFile(const FileRequest& request) = 0;
};

}  // namespace nimbrel::ui
