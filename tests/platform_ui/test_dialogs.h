// Dialog templates and a recording dialog procedure shared by the tests.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ce/user_api.h"

namespace nimbrel::ui::testing {

// Template ids, by which a script is tied to a dialog and its records are looked up.
constexpr int kTestDialogId = 900;
constexpr int kQuietDialogId = 901;
constexpr int kChildDialogId = 902;

// Control ids have to differ within one template but may recur in another: the Go button is in
// both the test and the child dialog.
constexpr int kGoButton = 10;
constexpr int kDisabledButton = 11;
constexpr int kHiddenButton = 12;
constexpr int kNotifyList = 20;
constexpr int kSilentList = 21;
constexpr int kProgress = 30;
constexpr int kLabel = 40;
constexpr int kGroup = 50;

constexpr DWORD kVisibleButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

// Offers one usable button beside a disabled one and one without WS_VISIBLE, and a list with
// LBS_NOTIFY beside one without.
inline constexpr DialogControl kTestControls[] = {
    {kGoButton, kClassButton, u"Go", kVisibleButton, 5, 5, 40, 12},
    {kDisabledButton, kClassButton, u"Off", kVisibleButton | WS_DISABLED, 50, 5, 40, 12},
    {kHiddenButton, kClassButton, u"Hidden", WS_TABSTOP | BS_PUSHBUTTON, 95, 5, 40, 12},
    {kNotifyList, kClassListBox, u"", WS_VISIBLE | LBS_NOTIFY | WS_BORDER, 5, 20, 60, 40},
    {kSilentList, kClassListBox, u"", WS_VISIBLE | WS_BORDER, 70, 20, 60, 40},
    {kProgress, kClassProgress, u"", WS_VISIBLE, 5, 65, 120, 10},
    {kLabel, kClassStatic, u"Label", WS_VISIBLE, 5, 80, 60, 8},
    {kGroup, kClassButton, u"Group", WS_VISIBLE | BS_GROUPBOX, 0, 0, 140, 95},
};
inline constexpr DialogTemplate kTestDialog = {
    kTestDialogId, u"Test", u"System", 8, 0, 140, 100, kTestControls, std::size(kTestControls)};

// Takes no input: its only button is hidden.
inline constexpr DialogControl kQuietControls[] = {
    {IDCANCEL, kClassButton, u"Abort", WS_TABSTOP | BS_PUSHBUTTON, 38, 49, 58, 11},
    {kProgress, kClassProgress, u"", WS_VISIBLE | WS_BORDER, 4, 23, 126, 13},
    {kLabel, kClassStatic, u"", WS_VISIBLE, 4, 4, 126, 17},
};
inline constexpr DialogTemplate kQuietDialog = {
    kQuietDialogId, u"Quiet", u"System", 8, 0, 134, 67, kQuietControls, std::size(kQuietControls)};

inline constexpr DialogControl kChildControls[] = {
    {kGoButton, kClassButton, u"Child", kVisibleButton, 5, 5, 40, 12},
};
inline constexpr DialogTemplate kChildDialog = {
    kChildDialogId, u"Child", u"System", 8, 0, 60, 30, kChildControls, std::size(kChildControls)};

// What RecordingProc saw. One per process; Reset() between tests.
struct ProcLog {
  struct Entry {
    HWND window;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    std::thread::id thread;
  };

  void Reset() {
    std::lock_guard lock(mutex);
    entries.clear();
    last_window = nullptr;
  }
  // Returns a copy taken under the lock, so a test can walk it while a dialog on another thread
  // goes on recording.
  std::vector<Entry> Entries() {
    std::lock_guard lock(mutex);
    return entries;
  }
  // Takes no lock itself: Entries() locks the mutex, which is not recursive.
  std::vector<Entry> Commands() {
    std::vector<Entry> commands;
    for (const Entry& entry : Entries()) {
      if (entry.message == WM_COMMAND) commands.push_back(entry);
    }
    return commands;
  }

  std::mutex mutex;
  std::vector<Entry> entries;
  // Atomic because AwaitWindow polls it without taking the mutex.
  std::atomic<HWND> last_window{nullptr};
};

// The static inside an inline function is one object for all files that include this header, and
// its first use is thread safe.
inline ProcLog& Log() {
  static ProcLog log;
  return log;
}

constexpr UINT kEchoMessage = WM_USER + 100;  // answered with wParam + 1

// Records every message; WM_INITDIALOG publishes the window; IDCANCEL ends
// the dialog with IDCANCEL.
inline INT_PTR RecordingProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  {
    // The lock ends with this block. Held any longer, a message that reenters the procedure during
    // EndDialog would block on it.
    std::lock_guard lock(Log().mutex);
    Log().entries.push_back({window, message, wparam, lparam, std::this_thread::get_id()});
  }
  switch (message) {
    case WM_INITDIALOG:
      // Published after the entry has been recorded, so a thread that sees the window also finds
      // WM_INITDIALOG in the log.
      Log().last_window = window;
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDCANCEL) EndDialog(window, IDCANCEL);
      return TRUE;
    case kEchoMessage:
      return static_cast<INT_PTR>(wparam + 1);
    default:
      return FALSE;
  }
}

// Waits (bounded) until RecordingProc has published a window other than `previous`.
inline HWND AwaitWindow(HWND previous = nullptr) {
  // 10000 sleeps of at least 1 ms give a dialog about ten seconds or more to appear; after that
  // the caller gets null.
  for (int i = 0; i < 10000; ++i) {
    HWND window = Log().last_window;
    // With one dialog already open, last_window still names it until the next one initializes, so
    // the caller passes the old window to skip it.
    if (window != nullptr && window != previous) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

}  // namespace nimbrel::ui::testing
