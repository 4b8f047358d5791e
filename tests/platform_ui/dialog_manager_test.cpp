/*
 * Runs real modal dialogs against a scripted headless renderer and checks the window calls around
 * them. A dialog lives on the thread that opened it, so tests that act from outside start it with
 * RunOnThread, wait for its handle with AwaitWindow, send or change something, end it and collect
 * the result from the future. Tests that need only user input script it first and open the dialog
 * on their own thread. What the procedure received is read from the shared Log(), and what the
 * user would have seen from the renderer's dialog records.
 */
#include "ui/dialog_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "tests/platform_ui/test_dialogs.h"
#include "ui/headless_renderer.h"

namespace nimbrel::ui {
namespace {

using namespace testing;

// The installed renderer belongs to the dialog manager; script only refers to it. A test that
// installs another renderer works through the reference InstallRenderer returns and leaves script
// alone.
class DialogManagerTest : public ::testing::Test {
 protected:
  // The log is shared by all tests, so it is emptied before each one; several tests count its
  // entries exactly.
  DialogManagerTest() : script(InstallRenderer(std::make_unique<HeadlessRenderer>())) { Log().Reset(); }
  ~DialogManagerTest() override { UninstallRenderer(); }

  HeadlessRenderer& script;
};

// Runs a dialog on a thread of its own and returns its result.
std::future<INT_PTR> RunOnThread(const DialogTemplate* dialog, HWND owner = nullptr, LPARAM param = 0) {
  // The async policy is required. A deferred task would run only at get(), and AwaitWindow would
  // wait for a dialog that had not been opened.
  return std::async(std::launch::async,
                    [=] { return DialogBoxIndirectParamW(nullptr, dialog, owner, RecordingProc, param); });
}

TEST_F(DialogManagerTest, EndDialogFromAnotherThreadEndsTheModalLoopWithItsValue) {
  // The modal call below blocks this thread until the dialog ends, so the ending has to come from
  // a second thread.
  std::thread ender([&] {
    HWND window = AwaitWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(EndDialog(window, 42));
    EXPECT_FALSE(EndDialog(window, 43));  // already ended
  });
  // The last argument must reach the procedure unchanged as the lparam of WM_INITDIALOG.
  INT_PTR result = DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, RecordingProc, 0x5eed);
  ender.join();

  EXPECT_EQ(result, 42);
  std::vector<ProcLog::Entry> entries = Log().Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].message, WM_INITDIALOG);
  EXPECT_EQ(entries[0].lparam, 0x5eed);
  // The procedure runs on the thread that opened the dialog, not on the one that ended it.
  EXPECT_EQ(entries[0].thread, std::this_thread::get_id());
  EXPECT_FALSE(EndDialog(entries[0].window, 44));  // closed: the handle is dead
  EXPECT_FALSE(EndDialog(nullptr, 0));
}

TEST_F(DialogManagerTest, EndDialogDuringInitDialogSkipsTheLoop) {
  // No input is scripted and no other thread helps, so the call can return 7 only if the ending
  // made during initialization is honoured.
  auto ends_at_once = [](HWND window, UINT message, WPARAM, LPARAM) -> INT_PTR {
    if (message == WM_INITDIALOG) EndDialog(window, 7);
    return FALSE;
  };
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, ends_at_once, 0), 7);
}

TEST_F(DialogManagerTest, OwnerIsDisabledWhileItsModalChildIsOpenAndEnabledAfter) {
  std::future<INT_PTR> parent_result = RunOnThread(&kTestDialog);
  HWND parent = AwaitWindow();
  ASSERT_NE(parent, nullptr);
  ASSERT_TRUE(IsWindowEnabled(parent));

  std::future<INT_PTR> child_result = RunOnThread(&kChildDialog, parent);
  HWND child = AwaitWindow(parent);
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(IsWindowEnabled(parent));
  EXPECT_TRUE(IsWindowEnabled(child));

  EndDialog(child, 5);
  // EndDialog does not wait for the close. Taking the result does, so the owner's state is checked
  // only after the child's modal call has returned.
  EXPECT_EQ(child_result.get(), 5);
  EXPECT_TRUE(IsWindowEnabled(parent));
  EndDialog(parent, 6);
  EXPECT_EQ(parent_result.get(), 6);
}

TEST_F(DialogManagerTest, OwnerDisabledBeforeTheChildStaysDisabledAfter) {
  std::future<INT_PTR> parent_result = RunOnThread(&kTestDialog);
  HWND parent = AwaitWindow();
  ASSERT_NE(parent, nullptr);
  // EnableWindow returns whether the window was disabled before the call, not whether the call
  // worked.
  EXPECT_FALSE(EnableWindow(parent, FALSE));  // was enabled
  EXPECT_TRUE(EnableWindow(parent, FALSE));   // was disabled

  std::future<INT_PTR> child_result = RunOnThread(&kChildDialog, parent);
  HWND child = AwaitWindow(parent);
  EndDialog(child, 0);
  child_result.get();
  // The owner gets back the state it had before the child opened; enabling it unconditionally on
  // close would fail here.
  EXPECT_FALSE(IsWindowEnabled(parent));
  EndDialog(parent, 0);
  parent_result.get();
}

// Looks at a box's owner while the box is up.
class BoxOwnerProbe : public HeadlessRenderer {
 public:
  // The owner is enabled again by the time MessageBoxW returns, so its state has to be sampled
  // from inside the renderer call.
  int ShowMessageBox(const MessageBoxRequest& box) override {
    owner_enabled_during_box = IsWindowEnabled(box.owner);
    return HeadlessRenderer::ShowMessageBox(box);
  }
  // It starts as TRUE, so the test also fails if the renderer is never asked to show the box.
  std::atomic<BOOL> owner_enabled_during_box{TRUE};
};

TEST_F(DialogManagerTest, MessageBoxDisablesItsOwnerWhileOpen) {
  auto& probe = InstallRenderer(std::make_unique<BoxOwnerProbe>());
  std::future<INT_PTR> parent_result = RunOnThread(&kTestDialog);
  HWND parent = AwaitWindow();
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(MessageBoxW(parent, u"text", u"caption", MB_OK), IDOK);
  EXPECT_FALSE(probe.owner_enabled_during_box);
  EXPECT_TRUE(IsWindowEnabled(parent));
  EndDialog(parent, 0);
  parent_result.get();
  ASSERT_EQ(probe.Boxes().size(), 1u);
  EXPECT_EQ(probe.Boxes()[0].owner, parent);
}

TEST_F(DialogManagerTest, SentMessageRunsOnTheDialogThreadAndTheSenderGetsTheResult) {
  std::future<INT_PTR> result = RunOnThread(&kTestDialog);
  HWND window = AwaitWindow();
  ASSERT_NE(window, nullptr);
  // The first entry is WM_INITDIALOG, which gives the id of the thread running the dialog.
  std::thread::id dialog_thread = Log().Entries()[0].thread;
  ASSERT_NE(dialog_thread, std::this_thread::get_id());

  // The procedure answers this message with wparam plus one, so 41 comes back as 42, and the
  // sender is held until that answer exists.
  EXPECT_EQ(SendMessageW(window, kEchoMessage, 41, 0), 42);
  EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kGoButton, BN_CLICKED), 0), TRUE);
  std::vector<ProcLog::Entry> entries = Log().Entries();
  // The three entries are WM_INITDIALOG, the echo message and the command, in the order they were
  // sent.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].message, kEchoMessage);
  EXPECT_EQ(entries[1].thread, dialog_thread);
  EXPECT_EQ(entries[2].message, WM_COMMAND);
  EXPECT_EQ(entries[2].wparam, MAKEWPARAM(kGoButton, BN_CLICKED));
  EXPECT_EQ(entries[2].thread, dialog_thread);

  // IDCANCEL sent from here ends the dialog on its own thread.
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  EXPECT_EQ(result.get(), IDCANCEL);
  EXPECT_EQ(SendMessageW(window, kEchoMessage, 1, 0), 0);  // closed
}

// Two dialog threads that send to each other while each waits for the other.
HWND g_first = nullptr;
// The handles are globals because a dialog procedure is a plain function and cannot capture them.
// Both are set before the first kAskSecond is sent.
HWND g_second = nullptr;
constexpr UINT kAskSecond = WM_USER + 1;
constexpr UINT kAskFirstBack = WM_USER + 2;
constexpr UINT kAnswerFirst = WM_USER + 3;

// One kAskSecond nests three sends over two threads. The first dialog asks the second, which asks
// the first back while that one is still waiting. The innermost answer is 100, the second dialog
// adds 10 and the first adds 1, so the outer sender gets 111.
INT_PTR PingPongProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kAskSecond:
      // While this send waits for the second dialog, the first thread must still serve messages
      // sent to it, or kAnswerFirst would never be handled and both threads would hang.
      return SendMessageW(g_second, kAskFirstBack, 0, 0) + 1;
    case kAskFirstBack:
      return SendMessageW(g_first, kAnswerFirst, 0, 0) + 10;
    case kAnswerFirst:
      return 100;
    default:
      return RecordingProc(window, message, wparam, lparam);
  }
}

TEST_F(DialogManagerTest, DialogThreadsSendingToEachOtherDoNotDeadlock) {
  auto run = [] { return DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, PingPongProc, 0); };
  std::future<INT_PTR> first = std::async(std::launch::async, run);
  g_first = AwaitWindow();
  std::future<INT_PTR> second = std::async(std::launch::async, run);
  // The second dialog is started only once the first handle is known. Both use the same template,
  // so the order of opening is what tells them apart.
  g_second = AwaitWindow(g_first);
  ASSERT_NE(g_second, nullptr);

  EXPECT_EQ(SendMessageW(g_first, kAskSecond, 0, 0), 111);
  EndDialog(g_first, 1);
  EndDialog(g_second, 2);
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
}

TEST_F(DialogManagerTest, ProgressBarMessagesFromAnotherThreadAreHandledByTheBar) {
  std::future<INT_PTR> result = RunOnThread(&kQuietDialog);
  HWND window = AwaitWindow();
  ASSERT_NE(window, nullptr);

  // The range is widened first; under the default 0 to 100 both positions below would be clamped
  // to 100.
  EXPECT_EQ(SendDlgItemMessageW(window, kProgress, PBM_SETRANGE, 0, MAKELPARAM(0, 0xFFFF)), MAKELPARAM(0, 100));
  EXPECT_EQ(SendDlgItemMessageW(window, kProgress, PBM_SETPOS, 1000, 0), 0);
  EXPECT_EQ(SendDlgItemMessageW(window, kProgress, PBM_SETPOS, 65535, 0), 1000);
  EXPECT_EQ(SendDlgItemMessageW(window, kProgress, PBM_GETPOS, 0, 0), 65535);
  // Messages addressed to a control are answered by the control itself and do not pass through the
  // dialog procedure.
  EXPECT_EQ(Log().Entries().size(), 1u);  // only WM_INITDIALOG reached the procedure

  EndDialog(window, 0);
  result.get();
  ASSERT_EQ(script.Dialogs().size(), 1u);
  // The record holds each position that was set, in order. The starting 0 and the range change add
  // no entry.
  EXPECT_EQ(script.Dialogs()[0].Control(kProgress)->positions, (std::vector<int>{1000, 65535}));
}

TEST_F(DialogManagerTest, PickingAListItemSelectsItAndNotifiesOnlyWithLbsNotify) {
  // The lists are filled during WM_INITDIALOG, so the items exist before the first scripted pick.
  auto fill_lists = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> INT_PTR {
    if (message == WM_INITDIALOG) {
      for (int list : {kNotifyList, kSilentList}) {
        SendDlgItemMessageW(window, list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"zero"));
        SendDlgItemMessageW(window, list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"one"));
        SendDlgItemMessageW(window, list, LB_SETITEMDATA, 1, 77);
      }
    }
    if (message == WM_COMMAND && LOWORD(wparam) == kNotifyList) {
      // The selection is already made when the notification arrives.
      EXPECT_EQ(SendDlgItemMessageW(window, kNotifyList, LB_GETCURSEL, 0, 0), 1);
      EXPECT_EQ(SendDlgItemMessageW(window, kNotifyList, LB_GETITEMDATA, 1, 0), 77);
    }
    return RecordingProc(window, message, wparam, lparam);
  };
  // The first pick selects without a notification, the second selects and notifies, and index 5 is
  // beyond the two items and does neither. Escape then ends the dialog, which leaves two commands
  // in the log.
  script.OnDialog(kTestDialogId, {Pick(kSilentList, 0), Pick(kNotifyList, 1), Pick(kNotifyList, 5), PressEscape()});
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, fill_lists, 0), IDCANCEL);

  std::vector<ProcLog::Entry> commands = Log().Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].wparam, MAKEWPARAM(kNotifyList, LBN_SELCHANGE));
  EXPECT_EQ(commands[1].wparam, MAKEWPARAM(IDCANCEL, BN_CLICKED));
  DialogRecord record = script.Dialogs()[0];
  EXPECT_EQ(record.Control(kSilentList)->selection, 0);
  EXPECT_EQ(record.Control(kNotifyList)->selection, 1);
  EXPECT_EQ(record.Control(kNotifyList)->items, (std::vector<std::u16string>{u"zero", u"one"}));
}

TEST_F(DialogManagerTest, OnlyVisibleEnabledPushButtonsTakeClicks) {
  // Only the click on kGoButton may reach the procedure. The others aim at a disabled button, a
  // hidden one, controls that are not push buttons, and the id 999. The closing Escape adds the
  // second command.
  script.OnDialog(kTestDialogId, {Click(kDisabledButton), Click(kHiddenButton), Click(kGroup), Click(kLabel),
                                  Click(999), Click(kGoButton), PressEscape()});
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, RecordingProc, 0), IDCANCEL);

  std::vector<ProcLog::Entry> commands = Log().Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].wparam, MAKEWPARAM(kGoButton, BN_CLICKED));
  // A click carries the button's own window handle in lparam. The record keeps that handle after
  // the dialog has closed, so it can still be compared.
  EXPECT_EQ(commands[0].lparam, reinterpret_cast<LPARAM>(script.Dialogs()[0].Control(kGoButton)->window));
  EXPECT_EQ(commands[1].wparam, MAKEWPARAM(IDCANCEL, BN_CLICKED));
}

// Hands its inputs to the loop whatever the dialog's state, so the manager's
// own checks are what is tested.
class ForcedInputRenderer : public HeadlessRenderer {
 public:
  explicit ForcedInputRenderer(std::vector<UserInput> inputs) : inputs_(inputs.begin(), inputs.end()) {}
  // Inputs are handed out one per call without looking at the dialog. Once they run out the base
  // class takes over, and its wait is what applies the idle limit.
  std::optional<UserInput> WaitForInput(HWND dialog, int template_id, ModalWait& wait) override {
    if (inputs_.empty()) return HeadlessRenderer::WaitForInput(dialog, template_id, wait);
    UserInput next = inputs_.front();
    inputs_.pop_front();
    return next;
  }

 private:
  std::deque<UserInput> inputs_;
};

TEST_F(DialogManagerTest, ADisabledDialogTakesNoInput) {
  // The three inputs are a button click, a pick of list item 0 and a cancel. Each would leave a
  // trace if it got through: a command in the log or a changed selection.
  auto& forced = InstallRenderer(std::make_unique<ForcedInputRenderer>(std::vector<UserInput>{
      {UserInput::Kind::kClick, kGoButton, -1},
      {UserInput::Kind::kSelect, kNotifyList, 0},
      {UserInput::Kind::kCancel, 0, -1},
  }));
  // With every input refused nothing else would end the dialog, so a short idle limit keeps the
  // test from hanging.
  forced.SetIdleLimit(std::chrono::milliseconds(50));
  auto disables_itself = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> INT_PTR {
    if (message == WM_INITDIALOG) {
      SendDlgItemMessageW(window, kNotifyList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"item"));
      // Disabling comes after the item is added, so the refused pick of index 0 cannot be put down
      // to an empty list.
      EnableWindow(window, FALSE);
    }
    return RecordingProc(window, message, wparam, lparam);
  };
  // Nothing gets through; the idle limit ends the dialog.
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, disables_itself, 0), IDCANCEL);
  // IDCANCEL alone proves little, because an accepted cancel gives the same result. The empty
  // command log and the idle-limit flag tell the two apart.
  EXPECT_TRUE(Log().Commands().empty());
  EXPECT_TRUE(forced.Dialogs()[0].ended_by_idle_limit);
  EXPECT_EQ(forced.Dialogs()[0].Control(kNotifyList)->selection, -1);
}

TEST_F(DialogManagerTest, WindowTextEnabledAndVisibleStates) {
  std::future<INT_PTR> result = RunOnThread(&kTestDialog);
  HWND window = AwaitWindow();
  ASSERT_NE(window, nullptr);
  HWND label = GetDlgItem(window, kLabel);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(GetDlgItem(window, 12345), nullptr);
  EXPECT_EQ(GetDlgItem(label, kLabel), nullptr);  // not a dialog

  WCHAR buffer[8];
  EXPECT_EQ(GetWindowTextW(window, buffer, 8), 4);
  EXPECT_EQ(std::u16string(buffer), u"Test");
  EXPECT_TRUE(SetWindowTextW(label, u"A longer text"));
  // A buffer of 8 holds seven characters and the terminator, and the result counts only the
  // characters copied.
  EXPECT_EQ(GetWindowTextW(label, buffer, 8), 7);  // cut to fit, terminated
  EXPECT_EQ(std::u16string(buffer), u"A longe");
  EXPECT_TRUE(SetWindowTextW(window, u"Update..."));

  EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, kHiddenButton)));
  // ShowWindow returns whether the window was visible before, while EnableWindow below returns
  // whether it was disabled before, so the two results read in opposite senses.
  EXPECT_FALSE(ShowWindow(GetDlgItem(window, kHiddenButton), SW_SHOW));  // was hidden
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(window, kHiddenButton)));
  EXPECT_TRUE(ShowWindow(label, SW_HIDE));  // was visible
  EXPECT_FALSE(IsWindowVisible(label));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, kDisabledButton)));
  EXPECT_TRUE(EnableWindow(GetDlgItem(window, kDisabledButton), TRUE));  // was disabled

  EndDialog(window, 0);
  result.get();
  // The record is read after the result has been taken, when the dialog has finished and its final
  // state is settled.
  DialogRecord record = script.Dialogs()[0];
  EXPECT_EQ(record.titles, (std::vector<std::u16string>{u"Test", u"Update..."}));
  EXPECT_EQ(record.Control(kLabel)->text, u"A longer text");
  EXPECT_FALSE(record.Control(kLabel)->visible);
  EXPECT_TRUE(record.Control(kDisabledButton)->enabled);

  // The handles of a closed dialog are dead.
  EXPECT_EQ(GetDlgItem(window, kLabel), nullptr);
  EXPECT_FALSE(SetWindowTextW(label, u"x"));
  // The buffer still holds the earlier text, so the check after this call shows that a dead handle
  // empties it as well as returning 0.
  EXPECT_EQ(GetWindowTextW(label, buffer, 8), 0);
  EXPECT_EQ(buffer[0], u'\0');
  EXPECT_EQ(SendMessageW(label, PBM_GETPOS, 0, 0), 0);
  EXPECT_FALSE(IsWindowEnabled(window));
}

// A refused call returns -1 before the procedure or the renderer hears of it. The stale owner is
// non-null but names no open window, so a null check alone would not catch it.
TEST_F(DialogManagerTest, RejectsMissingTemplateProcedureOrOwner) {
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, nullptr, nullptr, RecordingProc, 0), -1);
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, nullptr, 0), -1);
  HWND stale = reinterpret_cast<HWND>(uintptr_t{0x1234});
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, stale, RecordingProc, 0), -1);
  EXPECT_TRUE(Log().Entries().empty());
  EXPECT_TRUE(script.Dialogs().empty());
}

TEST_F(DialogManagerTest, UninstallEndsOpenDialogsWithCancelAndWaitsForThem) {
  std::future<INT_PTR> result = RunOnThread(&kQuietDialog);
  HWND window = AwaitWindow();
  ASSERT_NE(window, nullptr);
  // The window must be known before the renderer goes, or its absence afterwards would prove
  // nothing.
  ASSERT_TRUE(Snapshot(window).has_value());
  // No input is scripted and nobody calls EndDialog, so only this call can end the dialog. The
  // fixture's destructor uninstalls once more, so a repeated call has to do no harm.
  UninstallRenderer();
  EXPECT_FALSE(Snapshot(window).has_value());  // gone by the time the call returns
  EXPECT_EQ(result.get(), IDCANCEL);
  EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", MB_OK), 0);
}

// Without a renderer each call returns its failure value at once: -1 for a dialog, 0 for a message
// box and FALSE for the file dialogs.
TEST(DialogManagerWithoutRenderer, EverythingFailsCleanly) {
  // This test does not use the fixture, so it removes the renderer and empties the log itself
  // instead of relying on the tests before it.
  UninstallRenderer();
  Log().Reset();
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, RecordingProc, 0), -1);
  EXPECT_TRUE(Log().Entries().empty());
  EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", MB_OK), 0);
  WCHAR file[MAX_PATH] = u"";
  OPENFILENAMEW record{};
  // The record has its size, buffer and buffer length filled in, so the missing renderer is what
  // makes the calls fail.
  record.lStructSize = kOpenFileNameTargetSize;
  record.lpstrFile = file;
  record.nMaxFile = MAX_PATH;
  EXPECT_FALSE(GetOpenFileNameW(&record));
  EXPECT_FALSE(GetSaveFileNameW(&record));
}

TEST(LoadDialogTemplate, FindsTemplatesByIdInTheInstanceTable) {
  // The table ends with a null pointer, which is where the search for an id stops. The child
  // template stands second, so a lookup that just took the first entry would fail.
  const DialogTemplate* const dialogs[] = {&kTestDialog, &kChildDialog, nullptr};
  const ResourceTable resources = {dialogs};
  HINSTANCE instance = MakeInstance(&resources);
  EXPECT_EQ(LoadDialogTemplate(instance, kChildDialogId), &kChildDialog);
  EXPECT_EQ(LoadDialogTemplate(instance, kTestDialogId), &kTestDialog);
  // An id not in the table gives null, as do a null instance and an instance whose resources have
  // no dialog table.
  EXPECT_EQ(LoadDialogTemplate(instance, kQuietDialogId), nullptr);
  EXPECT_EQ(LoadDialogTemplate(nullptr, kTestDialogId), nullptr);
  const ResourceTable empty = {nullptr};
  EXPECT_EQ(LoadDialogTemplate(MakeInstance(&empty), kTestDialogId), nullptr);
}

}  // namespace
}  // namespace nimbrel::ui
