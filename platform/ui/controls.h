// The controls of a dialog and the messages they handle themselves
// (progress bar and list box). The dialog manager calls these under the
// dialog's lock; nothing here knows about threads or renderers.
#pragma once

#include <optional>
#include <vector>

#include "ce/user_api.h"
#include "ui/renderer.h"

namespace nimbrel::ui {

struct ControlData {
  WindowState state;
  std::vector<LPARAM> item_data;  // one per list item, beside state.items
};

// The kind of window a template control makes: BUTTON with BS_GROUPBOX is a
// group box, BUTTON with BS_PUSHBUTTON or BS_DEFPUSHBUTTON a push button;
// class names compare without regard to ASCII case. Anything else is kOther
// and takes no messages and no input.
WindowKind KindOf(const DialogControl& control);

// The control as the template creates it: visible with WS_VISIBLE, disabled
// with WS_DISABLED, null texts as empty, a progress range of 0 to 100.
ControlData MakeControl(const DialogControl& control, HWND window);

// Handles PBM_SETRANGE, PBM_SETPOS, PBM_GETPOS on a progress bar and the LB_*
// messages on a list box with their Win32 results (LB_ERR for an index out
// of range or a missing text). Any other message, or a message meant for
// another kind of control, returns 0 and changes nothing. Sets `changed` when
// the control's visible state changed. LB_GETTEXT writes the item and its
// terminator to lParam, which must be large enough, as in Win32.
LRESULT HandleControlMessage(ControlData& control, UINT message, WPARAM wparam, LPARAM lparam,
                             std::optional<ChangeKind>& changed);

// Selects `item` as a person would; false when the item does not exist.
bool SelectListItem(ControlData& control, int item);

}  // namespace nimbrel::ui
