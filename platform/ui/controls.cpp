/*
 * Builds the state of a dialog's controls from template entries and applies the messages and
 * selections that change it. The template's class name and style fix a control's kind once, and
 * that kind later routes each message to the progress bar or list box handler. Handlers change the
 * state in place and report a visible change through `changed`, which they set but never clear, so
 * the caller must pass it in empty. A list's strings and item data sit in two vectors that have to
 * stay the same length.
 */
#include "ui/controls.h"

#include <algorithm>
#include <string_view>

namespace nimbrel::ui {
namespace {

// The low four style bits hold the button type as a number, not as separate flags, so they are
// masked out and compared whole.
constexpr DWORD kButtonTypeMask = 0xF;

// Both sides are folded to upper case, a to z only, so the result does not depend on a locale. A
// null name matches nothing and ends up as kOther.
bool SameClass(const WCHAR* name, std::u16string_view expected) {
  if (name == nullptr) return false;
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
  std::u16string_view given(name);
  return std::ranges::equal(given, expected, {}, fold, fold);
}

// A list index from wParam, which carries -1 as all bits set.
bool ItemIndex(const ControlData& control, WPARAM wparam, size_t* index) {
  // The signed cast turns all bits set into -1, which the range test rejects; `index` is written
  // only on success.
  INT_PTR value = static_cast<INT_PTR>(wparam);
  if (value < 0 || static_cast<size_t>(value) >= control.state.items.size()) return false;
  *index = static_cast<size_t>(value);
  return true;
}

LRESULT HandleProgressMessage(WindowState& bar, UINT message, WPARAM wparam, LPARAM lparam,
                              std::optional<ChangeKind>& changed) {
  switch (message) {
    case PBM_SETRANGE: {
      // The old range is returned packed, low limit in the low word and high limit in the high
      // word.
      LRESULT previous = MAKELPARAM(bar.range_low, bar.range_high);
      bar.range_low = LOWORD(lparam);
      bar.range_high = HIWORD(lparam);
      // The limits may come in reversed, and std::clamp needs them ordered, hence the min and max.
      // A position of 80 becomes 50 when the range shrinks to 0 to 50.
      bar.position = std::clamp(bar.position, std::min(bar.range_low, bar.range_high),
                                std::max(bar.range_low, bar.range_high));
      changed = ChangeKind::kRange;
      return previous;
    }
    case PBM_SETPOS: {
      LRESULT previous = bar.position;
      INT_PTR requested = static_cast<INT_PTR>(wparam);
      INT_PTR low = std::min(bar.range_low, bar.range_high);
      INT_PTR high = std::max(bar.range_low, bar.range_high);
      // Clamping happens at pointer width before narrowing, so a huge value cannot wrap into the
      // range: 150 in a range of 0 to 100 gives 100. Setting the position it already has reports
      // no change.
      int position = static_cast<int>(std::clamp(requested, low, high));
      if (position != bar.position) {
        bar.position = position;
        changed = ChangeKind::kPosition;
      }
      return previous;
    }
    case PBM_GETPOS:
      return bar.position;
    default:
      return 0;
  }
}

LRESULT HandleListMessage(ControlData& list, UINT message, WPARAM wparam, LPARAM lparam,
                          std::optional<ChangeKind>& changed) {
  WindowState& state = list.state;
  size_t index = 0;
  switch (message) {
    case LB_ADDSTRING: {
      const WCHAR* text = reinterpret_cast<const WCHAR*>(lparam);
      if (text == nullptr) return LB_ERR;
      state.items.emplace_back(text);
      // Grows in step with the items, so an index checked against the items is also valid for the
      // item data.
      list.item_data.push_back(0);
      changed = ChangeKind::kListContents;
      return static_cast<LRESULT>(state.items.size() - 1);
    }
    case LB_RESETCONTENT:
      state.items.clear();
      list.item_data.clear();
      // The old index would point at an item that no longer exists.
      state.selection = -1;
      changed = ChangeKind::kListContents;
      return 0;
    case LB_SETCURSEL:
      if (static_cast<INT_PTR>(wparam) == -1) {
        // Clearing the selection succeeds but reports LB_ERR, as in Win32.
        if (state.selection != -1) changed = ChangeKind::kSelection;
        state.selection = -1;
        return LB_ERR;
      }
      if (!ItemIndex(list, wparam, &index)) return LB_ERR;
      if (state.selection != static_cast<int>(index)) changed = ChangeKind::kSelection;
      state.selection = static_cast<int>(index);
      return state.selection;
    case LB_GETCURSEL:
      return state.selection;
    case LB_GETCOUNT:
      return static_cast<LRESULT>(state.items.size());
    case LB_GETTEXT: {
      WCHAR* buffer = reinterpret_cast<WCHAR*>(lparam);
      if (buffer == nullptr || !ItemIndex(list, wparam, &index)) return LB_ERR;
      const std::u16string& text = state.items[index];
      std::copy(text.begin(), text.end(), buffer);
      // The buffer needs room for one unit more than the returned length, which leaves out the
      // terminator.
      buffer[text.size()] = u'\0';
      return static_cast<LRESULT>(text.size());
    }
    case LB_SETITEMDATA:
      if (!ItemIndex(list, wparam, &index)) return LB_ERR;
      // Item data is not visible, so `changed` stays unset.
      list.item_data[index] = lparam;
      return TRUE;
    case LB_GETITEMDATA:
      if (!ItemIndex(list, wparam, &index)) return LB_ERR;
      return list.item_data[index];
    default:
      return 0;
  }
}

}  // namespace

WindowKind KindOf(const DialogControl& control) {
  if (SameClass(control.className, kClassButton)) {
    switch (control.style & kButtonTypeMask) {
      case BS_PUSHBUTTON:
      case BS_DEFPUSHBUTTON:
        return WindowKind::kPushButton;
      case BS_GROUPBOX:
        return WindowKind::kGroupBox;
      default:
        return WindowKind::kOther;
    }
  }
  if (SameClass(control.className, kClassStatic)) return WindowKind::kStatic;
  if (SameClass(control.className, kClassListBox)) return WindowKind::kListBox;
  if (SameClass(control.className, kClassProgress)) return WindowKind::kProgressBar;
  return WindowKind::kOther;
}

ControlData MakeControl(const DialogControl& control, HWND window) {
  ControlData data;
  WindowState& state = data.state;
  state.window = window;
  state.id = control.id;
  state.kind = KindOf(control);
  state.style = control.style;
  // Assigning a null pointer to the string would be undefined, so the text then keeps its empty
  // default.
  if (control.text != nullptr) state.text = control.text;
  state.enabled = (control.style & WS_DISABLED) == 0;
  state.visible = (control.style & WS_VISIBLE) != 0;
  state.x = control.x;
  state.y = control.y;
  state.cx = control.cx;
  state.cy = control.cy;
  return data;
}

LRESULT HandleControlMessage(ControlData& control, UINT message, WPARAM wparam, LPARAM lparam,
                             std::optional<ChangeKind>& changed) {
  // Choosing by kind first keeps a message number meant for one control class from being read as
  // another's.
  switch (control.state.kind) {
    case WindowKind::kProgressBar:
      return HandleProgressMessage(control.state, message, wparam, lparam, changed);
    case WindowKind::kListBox:
      return HandleListMessage(control, message, wparam, lparam, changed);
    default:
      return 0;
  }
}

// Checks only the kind and the index; whether the control is enabled and visible is for the caller
// to test. Selecting the item that is already selected also returns true.
bool SelectListItem(ControlData& control, int item) {
  if (control.state.kind != WindowKind::kListBox || item < 0 ||
      static_cast<size_t>(item) >= control.state.items.size())
    return false;
  control.state.selection = item;
  return true;
}

}  // namespace nimbrel::ui
