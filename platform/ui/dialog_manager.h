// The process's dialog manager: the windows behind the HWNDs of ce/user_api.h,
// their modal loops, and the renderer that shows them.
//
// Handles: an HWND is an opaque number, never reused within the process, so
// a call on the handle of a closed dialog fails harmlessly instead of
// reaching another window.
//
// Threads: a dialog belongs to the thread that runs its modal loop. Messages
// sent to the dialog from another thread run its procedure on that thread
// while the sender waits (and the sender meanwhile runs messages sent to its
// own dialogs). Messages to controls, SetWindowTextW, EnableWindow,
// ShowWindow and EndDialog act directly, from any thread. A thread inside a
// message box or a file dialog runs no sent messages until it returns.
//
// Without a renderer installed, DialogBoxIndirectParamW returns -1,
// MessageBoxW returns 0 and the file dialogs return FALSE.
#pragma once

#include <memory>
#include <optional>

#include "ce/user_api.h"
#include "ui/renderer.h"

namespace nimbrel::ui {

// Makes `renderer` the process's renderer, uninstalling the one before, and
// returns it. It stays valid until UninstallRenderer.
Renderer& InstallRenderer(std::unique_ptr<Renderer> renderer);
template <typename R>
R& InstallRenderer(std::unique_ptr<R> renderer) {
  return static_cast<R&>(InstallRenderer(std::unique_ptr<Renderer>(std::move(renderer))));
}

// Takes the renderer away: new dialogs and boxes fail from here on, every
// open dialog is ended with IDCANCEL, and the call waits until their modal
// loops have returned. Must not be called from a dialog's own thread. The
// renderer is destroyed when the last call into it returns. Harmless when
// none is installed.
void UninstallRenderer();

// The state of an open dialog; nothing for any other handle.
std::optional<DialogSnapshot> Snapshot(HWND dialog);

// The program's instance handle for its resource table (see LoadDialogTemplate).
HINSTANCE MakeInstance(const ResourceTable* resources);

}  // namespace nimbrel::ui
