/*
 * Checks the headless renderer, which plays scripted actions into dialogs and answers message
 * boxes and file dialogs from queues. A test first queues its script, then opens a dialog with a
 * procedure that reacts to the Go button, and afterwards compares the renderer's records with what
 * the procedure saw. The procedures pass their messages on to RecordingProc, which logs them and
 * ends the dialog on IDCANCEL. The log is shared by the whole process, so the fixture resets it
 * before each test.
 */
#include "ui/headless_renderer.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/platform_ui/test_dialogs.h"
#include "ui/dialog_manager.h"

namespace nimbrel::ui {
namespace {

using namespace testing;

// The renderer is handed over in a unique_ptr and the fixture keeps just a reference to it. Tests
// may use `script` until the destructor uninstalls the renderer.
class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() : script(InstallRenderer(std::make_unique<HeadlessRenderer>())) { Log().Reset(); }
  ~HeadlessTest() override { UninstallRenderer(); }

  HeadlessRenderer& script;
};

// On "Go": asks twice and shows the answers in the label and the title.
std::atomic<int> g_first_answer{0};
std::atomic<int> g_second_answer{0};

// Both boxes are answered inside the WM_COMMAND handler, so the click is not finished before they
// are. The command reaches RecordingProc after that. Disabling the button at the end keeps a
// second scripted click from asking again.
INT_PTR AskingProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COMMAND && LOWORD(wparam) == kGoButton) {
    g_first_answer = MessageBoxW(window, u"Overwrite?", u"File Exists", MB_YESNO | MB_ICONQUESTION);
    g_second_answer = MessageBoxW(window, u"Again?", u"File Exists", MB_YESNO);
    SetWindowTextW(GetDlgItem(window, kLabel), u"asked");
    SetWindowTextW(window, u"Asked");
    EnableWindow(GetDlgItem(window, kGoButton), FALSE);
  }
  return RecordingProc(window, message, wparam, lparam);
}

TEST_F(HeadlessTest, ClicksRunInOrderAndBoxesTakeTheQueuedAnswersThenTheDefault) {
  script.OnDialog(kTestDialogId, {Click(kGoButton), Click(kGoButton), PressEscape()});
  // One answer for two boxes: the first takes IDYES, the second finds the queue empty and gets
  // IDNO, the default for MB_YESNO.
  script.AnswerBoxes({IDYES});
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, AskingProc, 0), IDCANCEL);

  EXPECT_EQ(g_first_answer, IDYES);
  EXPECT_EQ(g_second_answer, IDNO);
  std::vector<BoxRecord> boxes = script.Boxes();
  ASSERT_EQ(boxes.size(), 2u);  // the second click met a disabled button
  std::vector<DialogRecord> dialogs = script.Dialogs(kTestDialogId);
  ASSERT_EQ(dialogs.size(), 1u);
  // Ties the box to the dialog that asked, since AskingProc passes its own window as the owner.
  EXPECT_EQ(boxes[0].owner, dialogs[0].window);
  EXPECT_EQ(boxes[0].text, u"Overwrite?");
  EXPECT_EQ(boxes[0].caption, u"File Exists");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
  EXPECT_EQ(boxes[0].answer, IDYES);
  EXPECT_EQ(boxes[1].answer, IDNO);

  const DialogRecord& dialog = dialogs[0];
  EXPECT_FALSE(dialog.open);
  EXPECT_EQ(dialog.result, IDCANCEL);
  EXPECT_FALSE(dialog.ended_by_idle_limit);
  // The title from the template is the first entry, and SetWindowTextW in the procedure adds the
  // second.
  EXPECT_EQ(dialog.titles, (std::vector<std::u16string>{u"Test", u"Asked"}));
  EXPECT_EQ(dialog.Control(kLabel)->text, u"asked");
  EXPECT_FALSE(dialog.Control(kGoButton)->enabled);
  // An id that the dialog does not have gives null, so a lookup may be dereferenced just for ids
  // in its template.
  EXPECT_EQ(dialog.Control(12345), nullptr);
  EXPECT_EQ(Log().Commands().size(), 2u);  // Go once, then IDCANCEL
}

// On "Go": asks for a file to open and one to save; shows the paths.
INT_PTR FileProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COMMAND && LOWORD(wparam) == kGoButton) {
    // Asks in the order open, save, open. The buffer and the record are built anew for every
    // request, so a path or filter index written by one cannot show up in the next.
    for (bool save : {false, true, false}) {
      WCHAR file[MAX_PATH] = u"Backup";
      OPENFILENAMEW record{};
      record.lStructSize = kOpenFileNameTargetSize;
      record.hwndOwner = window;
      record.lpstrFilter = u"OS image\0*.bin\0Config\0*.cfg\0";
      record.nFilterIndex = 1;
      record.lpstrFile = file;
      record.nMaxFile = MAX_PATH;
      record.lpstrDefExt = u"cfg";
      record.lpstrTitle = save ? u"Save Section As" : nullptr;
      BOOL chosen = save ? GetSaveFileNameW(&record) : GetOpenFileNameW(&record);
      // Every request adds two items to the list: the path, or "-" when cancelled, and then the
      // filter index left in the record.
      SendDlgItemMessageW(window, kNotifyList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(chosen ? file : u"-"));
      SendDlgItemMessageW(window, kNotifyList, LB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>(record.nFilterIndex == 2 ? u"2" : u"1"));
    }
  }
  return RecordingProc(window, message, wparam, lparam);
}

TEST_F(HeadlessTest, FileDialogsTakeTheQueuedChoicesThenAreCancelled) {
  script.OnDialog(kTestDialogId, {Click(kGoButton), PressEscape()});
  // Two choices for three requests. The first keeps its path and sets filter 2. The second has no
  // extension, so the record's default turns it into \FlashDisk\Backup.cfg, with filter 1. The
  // third finds nothing queued and is cancelled, which leaves its filter index at 1.
  script.AnswerFileDialogs({ChooseFile(u"\\USB HD\\IMAGES\\nk.bin", 2), ChooseFile(u"\\FlashDisk\\Backup")});
  DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, FileProc, 0);

  DialogRecord dialog = script.Dialogs()[0];
  EXPECT_EQ(dialog.Control(kNotifyList)->items,
            (std::vector<std::u16string>{u"\\USB HD\\IMAGES\\nk.bin", u"2", u"\\FlashDisk\\Backup.cfg", u"1", u"-",
                                         u"1"}));
  std::vector<FileDialogRecord> asked = script.FileDialogs();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_FALSE(asked[0].request.save);
  EXPECT_TRUE(asked[1].request.save);
  EXPECT_EQ(asked[1].request.title, u"Save Section As");
  EXPECT_EQ(asked[1].request.initial_name, u"Backup");
  EXPECT_EQ(asked[1].request.default_ext, u"cfg");
  EXPECT_EQ(asked[1].request.owner, dialog.window);
  ASSERT_EQ(asked[1].request.filters.size(), 2u);
  EXPECT_EQ(asked[1].request.filters[1].description, u"Config");
  // A cancelled request is recorded as well, with an empty choice.
  EXPECT_FALSE(asked[2].choice.has_value());
}

TEST_F(HeadlessTest, ADialogLeftWithoutActionsIsEndedAfterTheIdleLimit) {
  script.SetIdleLimit(std::chrono::milliseconds(20));
  // The script has no action that closes the dialog, so after the click the renderer has nothing
  // left to do and the 20 ms limit ends it.
  script.OnDialog(kTestDialogId, {Click(kGoButton)});
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, RecordingProc, 0), IDCANCEL);
  DialogRecord dialog = script.Dialogs()[0];
  EXPECT_TRUE(dialog.ended_by_idle_limit);
  EXPECT_EQ(dialog.result, IDCANCEL);
  // One command and not two: the limit ends the dialog with the result IDCANCEL without sending an
  // IDCANCEL command.
  ASSERT_EQ(Log().Commands().size(), 1u);  // the click ran first
}

TEST_F(HeadlessTest, WaitUntilHoldsBackTheActionsAfterIt) {
  // Declared before the future because the scripted condition refers to it from the dialog's
  // thread; result.get() returns before it goes out of scope.
  std::atomic<bool> go{false};
  script.OnDialog(kTestDialogId, {WaitUntil([&] { return go.load(); }), Click(kGoButton), PressEscape()});
  std::future<INT_PTR> result = std::async(std::launch::async, [] {
    return DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, RecordingProc, 0);
  });
  // Waits until the dialog is on record. Without this the empty log checked next could just mean
  // that the dialog had not opened yet.
  ASSERT_TRUE(script.WaitFor([&] { return script.Dialogs().size() == 1; }));
  EXPECT_TRUE(Log().Commands().empty());
  go = true;
  EXPECT_EQ(result.get(), IDCANCEL);
  ASSERT_EQ(Log().Commands().size(), 2u);
  EXPECT_EQ(Log().Commands()[0].wparam, MAKEWPARAM(kGoButton, BN_CLICKED));
}

TEST_F(HeadlessTest, AnOwnersActionsWaitUntilItsModalChildHasClosed) {
  // The parent's Go opens the child; the parent's Escape must not be tried
  // while the child has it disabled.
  auto parent_proc = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> INT_PTR {
    if (message == WM_COMMAND && LOWORD(wparam) == kGoButton) {
      // Does not return until the child has closed, so the parent's click is still being handled
      // while the child runs its own script.
      INT_PTR child = DialogBoxIndirectParamW(nullptr, &kChildDialog, window, RecordingProc, 0);
      SetWindowTextW(window, child == IDCANCEL ? u"child cancelled" : u"child other");
    }
    return RecordingProc(window, message, wparam, lparam);
  };
  script.OnDialog(kTestDialogId, {Click(kGoButton), PressEscape()});
  script.OnDialog(kChildDialogId, {PressEscape()});
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kTestDialog, nullptr, parent_proc, 0), IDCANCEL);

  std::vector<DialogRecord> dialogs = script.Dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].template_id, kChildDialogId);
  // Records stand in the order the dialogs were opened: the parent at 0, the child at 1.
  EXPECT_EQ(dialogs[1].owner, dialogs[0].window);
  EXPECT_EQ(dialogs[1].result, IDCANCEL);
  EXPECT_FALSE(dialogs[0].ended_by_idle_limit);
  // The owner is disabled while its modal child is open and has to be enabled again once the child
  // has gone.
  EXPECT_TRUE(dialogs[0].self.enabled);
  EXPECT_EQ(dialogs[0].titles.back(), u"child cancelled");
}

TEST_F(HeadlessTest, WaitForGivesUpAfterItsLimit) {
  EXPECT_FALSE(script.WaitFor([] { return false; }, std::chrono::milliseconds(5)));
  // With a limit of zero the condition is still tried once, so one that already holds succeeds.
  EXPECT_TRUE(script.WaitFor([] { return true; }, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace nimbrel::ui
