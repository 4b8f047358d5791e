/*
 * Exercises single controls as plain data, with no window, thread or renderer. Each test builds a
 * ControlData from a template item, feeds it messages through HandleControlMessage, and checks the
 * result, the stored state and the reported change. State carries over from one message to the
 * next, so the order of the sends within a test matters.
 */
#include "ui/controls.h"

#include <gtest/gtest.h>

namespace nimbrel::ui {
namespace {

// The geometry values 1 to 4 are all different, so a mix-up between fields shows: cy must come out
// as 4.
ControlData Make(const WCHAR* class_name, DWORD style) {
  return MakeControl({7, class_name, u"text", style, 1, 2, 3, 4}, nullptr);
}

// Every call starts with an empty change and copies it out even when it stays empty. A caller
// reusing one variable therefore sees what the last message reported, not a leftover from an
// earlier one.
LRESULT Send(ControlData& control, UINT message, WPARAM wparam, LPARAM lparam,
             std::optional<ChangeKind>* changed = nullptr) {
  std::optional<ChangeKind> local;
  LRESULT result = HandleControlMessage(control, message, wparam, lparam, local);
  if (changed != nullptr) *changed = local;
  return result;
}

LPARAM Text(const WCHAR* text) { return reinterpret_cast<LPARAM>(text); }
// A negative index is sign-extended to the full width of WPARAM, so -1 arrives with all bits set
// and converts back to -1.
WPARAM Index(int index) { return static_cast<WPARAM>(static_cast<INT_PTR>(index)); }

// Class names match in any letter case, and style bits such as WS_VISIBLE must not disturb the
// button type. A null class name gives kOther instead of being read as a string.
TEST(KindOf, FollowsClassAndButtonStyle) {
  struct Case {
    const WCHAR* class_name;
    DWORD style;
    WindowKind kind;
  } cases[] = {
      {u"BUTTON", BS_PUSHBUTTON | WS_VISIBLE, WindowKind::kPushButton},
      {u"button", BS_DEFPUSHBUTTON, WindowKind::kPushButton},
      {u"Button", BS_GROUPBOX, WindowKind::kGroupBox},
      {u"BUTTON", 0x2, WindowKind::kOther},  // a check box: not supported
      {u"STATIC", 0, WindowKind::kStatic},
      {u"ListBox", LBS_NOTIFY, WindowKind::kListBox},
      {u"msctls_progress32", 0, WindowKind::kProgressBar},
      {u"EDIT", 0, WindowKind::kOther},
      {nullptr, 0, WindowKind::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KindOf({1, c.class_name, nullptr, c.style, 0, 0, 0, 0}), c.kind) << c.style;
  }
}

TEST(MakeControl, TakesStateFromTheTemplateStyle) {
  ControlData shown = Make(kClassButton, WS_VISIBLE);
  EXPECT_TRUE(shown.state.visible);
  EXPECT_TRUE(shown.state.enabled);
  EXPECT_EQ(shown.state.text, u"text");
  EXPECT_EQ(shown.state.cy, 4);
  ControlData hidden = Make(kClassButton, WS_DISABLED);
  EXPECT_FALSE(hidden.state.visible);
  EXPECT_FALSE(hidden.state.enabled);
  // A template item may have no text; the null pointer must become an empty string.
  EXPECT_TRUE(MakeControl({1, kClassStatic, nullptr, 0, 0, 0, 0, 0}, nullptr).state.text.empty());
}

TEST(ProgressBar, RangeAndPositionWithClamping) {
  ControlData bar = Make(kClassProgress, WS_VISIBLE);
  std::optional<ChangeKind> changed;
  EXPECT_EQ(Send(bar, PBM_SETPOS, 150, 0, &changed), 0);  // clamped to the default 0..100
  EXPECT_EQ(changed, ChangeKind::kPosition);
  EXPECT_EQ(Send(bar, PBM_GETPOS, 0, 0), 100);
  // PBM_SETPOS returns the position before the call, here the clamped 100, even when nothing
  // moves.
  EXPECT_EQ(Send(bar, PBM_SETPOS, 100, 0, &changed), 100);
  EXPECT_EQ(changed, std::nullopt);  // unchanged

  // The answer is the old range packed as minimum in the low word and maximum in the high word.
  // The new maximum of 65535 checks that the high word is taken as unsigned.
  EXPECT_EQ(Send(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 0xFFFF), &changed), MAKELPARAM(0, 100));
  EXPECT_EQ(changed, ChangeKind::kRange);
  EXPECT_EQ(Send(bar, PBM_SETPOS, 65535, 0), 100);
  EXPECT_EQ(Send(bar, PBM_GETPOS, 0, 0), 65535);
  // A negative position is clamped to the minimum 0; read as unsigned it would land on the maximum
  // instead.
  EXPECT_EQ(Send(bar, PBM_SETPOS, Index(-5), 0), 65535);
  EXPECT_EQ(Send(bar, PBM_GETPOS, 0, 0), 0);

  // A narrower range pulls the position in.
  Send(bar, PBM_SETPOS, 500, 0);
  Send(bar, PBM_SETRANGE, 0, MAKELPARAM(10, 20));
  EXPECT_EQ(Send(bar, PBM_GETPOS, 0, 0), 20);
}

TEST(ListBox, ItemsDataAndSelection) {
  ControlData list = Make(kClassListBox, WS_VISIBLE | LBS_NOTIFY);
  std::optional<ChangeKind> changed;
  EXPECT_EQ(Send(list, LB_GETCURSEL, 0, 0), LB_ERR);
  EXPECT_EQ(Send(list, LB_ADDSTRING, 0, Text(u"configblock(raw)"), &changed), 0);
  EXPECT_EQ(changed, ChangeKind::kListContents);
  EXPECT_EQ(Send(list, LB_ADDSTRING, 0, Text(u"registry(raw)")), 1);
  // A null string adds nothing, so the count below is still 2.
  EXPECT_EQ(Send(list, LB_ADDSTRING, 0, 0), LB_ERR);
  EXPECT_EQ(Send(list, LB_GETCOUNT, 0, 0), 2);

  EXPECT_EQ(Send(list, LB_GETITEMDATA, 1, 0), 0);
  EXPECT_EQ(Send(list, LB_SETITEMDATA, 1, 12), TRUE);
  EXPECT_EQ(Send(list, LB_GETITEMDATA, 1, 0), 12);
  // With two items the valid indexes are 0 and 1, so an index equal to the count is the first bad
  // one.
  EXPECT_EQ(Send(list, LB_SETITEMDATA, 2, 12), LB_ERR);
  EXPECT_EQ(Send(list, LB_GETITEMDATA, Index(-1), 0), LB_ERR);

  // The filler is longer than the 13 characters copied in, so a missing terminator would leave x
  // characters at the end of the string.
  WCHAR buffer[32] = u"xxxxxxxxxxxxxxxxxxxx";
  EXPECT_EQ(Send(list, LB_GETTEXT, 1, Text(buffer)), 13);
  EXPECT_EQ(std::u16string(buffer), u"registry(raw)");
  EXPECT_EQ(Send(list, LB_GETTEXT, 2, Text(buffer)), LB_ERR);
  EXPECT_EQ(Send(list, LB_GETTEXT, 0, 0), LB_ERR);

  EXPECT_EQ(Send(list, LB_SETCURSEL, 1, 0, &changed), 1);
  EXPECT_EQ(changed, ChangeKind::kSelection);
  EXPECT_EQ(Send(list, LB_SETCURSEL, 5, 0), LB_ERR);
  EXPECT_EQ(Send(list, LB_GETCURSEL, 0, 0), 1);  // a bad index leaves it
  EXPECT_EQ(Send(list, LB_SETCURSEL, Index(-1), 0, &changed), LB_ERR);  // clears, and says LB_ERR
  EXPECT_EQ(changed, ChangeKind::kSelection);
  EXPECT_EQ(Send(list, LB_GETCURSEL, 0, 0), LB_ERR);

  EXPECT_TRUE(SelectListItem(list, 0));
  EXPECT_FALSE(SelectListItem(list, 2));
  // Resetting has to drop the selection together with the items, or index 0 would stay selected in
  // an empty list.
  EXPECT_EQ(Send(list, LB_RESETCONTENT, 0, 0, &changed), 0);
  EXPECT_EQ(changed, ChangeKind::kListContents);
  EXPECT_EQ(Send(list, LB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(Send(list, LB_GETCURSEL, 0, 0), LB_ERR);
  EXPECT_EQ(Send(list, LB_GETITEMDATA, 0, 0), LB_ERR);
}

TEST(Controls, MessagesForAnotherKindAreIgnored) {
  ControlData button = Make(kClassButton, WS_VISIBLE);
  ControlData bar = Make(kClassProgress, WS_VISIBLE);
  std::optional<ChangeKind> changed;
  EXPECT_EQ(Send(button, PBM_SETPOS, 5, 0, &changed), 0);
  EXPECT_EQ(Send(button, LB_ADDSTRING, 0, Text(u"x"), &changed), 0);
  EXPECT_EQ(Send(bar, LB_ADDSTRING, 0, Text(u"x"), &changed), 0);
  EXPECT_EQ(changed, std::nullopt);
  EXPECT_TRUE(bar.state.items.empty());
  EXPECT_FALSE(SelectListItem(bar, 0));
}

}  // namespace
}  // namespace nimbrel::ui
