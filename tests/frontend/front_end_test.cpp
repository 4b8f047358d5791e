// The dialogs and workers through the headless renderer, on an i.MX6 module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "ce/windows.h"
#include "frontend/command_line.h"
#include "frontend/front_end.h"
#include "frontend/tool_state.h"
#include "frontend/workers.h"
#include "host/services.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "src/updatelib/update_lib.h"
#include "ui/dialog_manager.h"
#include "ui/headless_renderer.h"

namespace nimbrel {
namespace {

using testing::ModuleFixture;

// Shared fixture for driving the front end without a screen. Tests load g_ToolState or a command
// line, queue answers in script_, call the worker, dialog or batch entry directly, and then read
// back the boxes, dialogs and files that resulted.
class FrontEnd : public ::testing::Test {
 protected:
  // module_ is built in the initializer list, before the body, so UpdateLib_Open already meets the
  // simulated module. The handle is not checked here, because gtest's fatal assertions cannot be
  // used in a constructor; tests that depend on it assert it themselves.
  explicit FrontEnd(sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6)) : module_(config) {
    // The renderer is handed over with its unique_ptr and script_ merely borrows it, so script_
    // must not be used after UninstallRenderer.
    script_ = &ui::InstallRenderer(std::make_unique<ui::HeadlessRenderer>());
    g_ToolState.AppInstance = ui::MakeInstance(&kNimbrelResources);
    g_ToolState.LibraryHandle = UpdateLib_Open();
  }
  // Teardown order matters: first the worker ends, then the library handle closes, then the
  // renderer goes. module_ is a member, so it is destroyed after this body and outlasts them.
  ~FrontEnd() override {
    // A worker a dialog started may still be finishing; the next test must not meet it.
    for (int i = 0; i < 10000 && IsWorkerRunning(); ++i) Sleep(1);
    // The wait above is bounded, so a stuck worker shows up here as a failure instead of hanging
    // the whole run.
    EXPECT_FALSE(IsWorkerRunning());
    // The handle may be null at this point, since the batch tests close it and clear it
    // themselves.
    if (g_ToolState.LibraryHandle != nullptr) UpdateLib_Close(g_ToolState.LibraryHandle);
    ui::UninstallRenderer();
  }
  // A file of the module's namespace.
  std::filesystem::path HostPath(const std::string& relative) { return module_.dir() / "files" / relative; }
  // Missing parent folders are created and an existing file is overwritten. The relative path uses
  // host separators: "USB HD/cb.cfg" is what the module sees as \USB HD\cb.cfg.
  void WriteHostFile(const std::string& relative, const std::string& bytes) {
    std::filesystem::create_directories(HostPath(relative).parent_path());
    std::ofstream(HostPath(relative), std::ios::binary) << bytes;
  }
  // The return value of the query is ignored. The buffer starts zeroed, so a query that writes
  // nothing gives an empty string, which then fails the caller's comparison. The size is passed in
  // bytes, not characters.
  std::u16string LibraryString(LPCWSTR name) {
    WCHAR buffer[300] = {};
    UpdateLib_GetParamString(g_ToolState.LibraryHandle, name, buffer, sizeof(buffer));
    return buffer;
  }
  // Runs a batch as the entry does; RunCommands opens the library itself.
  BOOL RunBatch(std::u16string line) {
    // The fixture's own handle is closed and then set to null, so that neither the destructor nor
    // a later RunBatch closes it a second time.
    if (g_ToolState.LibraryHandle != nullptr) UpdateLib_Close(g_ToolState.LibraryHandle);
    g_ToolState.LibraryHandle = nullptr;
    // The line was taken by value, which gives the parser a writable buffer that stays alive until
    // RunCommands has returned.
    ParseCommandLine(line.data());
    return RunCommands(g_ToolState.AppInstance);
  }
  // A valid config-block file: its header and 126 sectors.
  static std::string ConfigBlockFile() { return "KVLIMXCFGBLK1.00" + std::string(0xFC00, '\x5a'); }

  // Declared before script_ and built first; tests reach through it for fault injection, the debug
  // output and the reboot count.
  ModuleFixture module_;
  ui::HeadlessRenderer* script_ = nullptr;
};

TEST_F(FrontEnd, UpdateFileDialogListsTheNineImx6TypesAndTheTypeChoosesTheSection) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  // The content is no valid image on purpose: the update has to fail, but not before the chosen
  // type has set the library's parameters.
  WriteHostFile("USB HD/IMAGES/V2/nk.bin", "not a bin image");
  // The filter index counts from one, so 2 stands for the second row of the list below, *.bin.
  script_->AnswerFileDialogs({ui::ChooseFile(u"\\USB HD\\IMAGES\\V2\\nk.bin", 2)});
  EXPECT_EQ(UpdateWorker(nullptr), static_cast<DWORD>(FALSE));

  std::vector<ui::FileDialogRecord> dialogs = script_->FileDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  const ui::FileRequest& request = dialogs[0].request;
  EXPECT_FALSE(request.save);
  EXPECT_EQ(request.initial_dir, u"\\USB HD\\IMAGES");
  EXPECT_EQ(request.flags, OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST);
  // The order is part of the contract, because the dialog reports the chosen type by its position.
  // The last pattern is a bare file name without a wildcard.
  const std::vector<std::pair<std::u16string, std::u16string>> want = {
      {u"i.MX6 compressed os image", u"*.nbx"}, {u"i.MX6 os image", u"*.bin"},
      {u"i.MX6 bootloader image", u"*.imx"},    {u"i.MX6 SPL bootloader image", u"*.spl"},
      {u"i.MX6 Registry", u"*.i6r"},            {u"i.MX6 config block", u"*.cfg"},
      {u"i.MX6 splash screen", u"*.kss"},       {u"i.MX6 filesystem image", u"*.i6f"},
      {u"i.MX6 SPL", u"SPL"}};
  // Fatal, because the loop below indexes the request's filters by the expected count.
  ASSERT_EQ(request.filters.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(request.filters[i].description, want[i].first);
    EXPECT_EQ(request.filters[i].pattern, want[i].second);
  }
  // The second type sets section os in format bin; the file's own extension plays no part.
  EXPECT_EQ(LibraryString(u"sections"), u"os");
  EXPECT_EQ(LibraryString(u"format"), u"bin");
  // The remembered folder keeps its trailing backslash, and the next dialog receives it in that
  // form.
  EXPECT_EQ(std::u16string(g_ToolState.LastFolder), u"\\USB HD\\IMAGES\\V2\\");
  // A failed update is always reported, and the selection is emptied.
  std::vector<ui::BoxRecord> boxes = script_->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Update Failed.\n");
  EXPECT_EQ(boxes[0].caption, u"ERROR");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_EQ(g_ToolState.SelectedFileName[0], 0);

  // The next file dialog opens in the folder of the last file.
  script_->AnswerFileDialogs({ui::CancelFile()});
  // The failed run emptied the selection, which is why this second call asks for a file again
  // instead of retrying nk.bin.
  UpdateWorker(nullptr);
  ASSERT_EQ(script_->FileDialogs().size(), 2u);
  EXPECT_EQ(script_->FileDialogs()[1].request.initial_dir, u"\\USB HD\\IMAGES\\V2\\");
}

// A cancel returns FALSE like a failure, but it is the user's own choice, so nothing is reported.
// The missing progress dialog shows that the worker stopped before the update began.
TEST_F(FrontEnd, CancellingTheFileDialogFailsWithoutABox) {
  script_->AnswerFileDialogs({ui::CancelFile()});
  EXPECT_EQ(UpdateWorker(nullptr), static_cast<DWORD>(FALSE));
  EXPECT_TRUE(script_->Boxes().empty());
  EXPECT_TRUE(script_->Dialogs(kProgressDialogId).empty());
}

TEST_F(FrontEnd, FailedUpdateIsShownEvenWithErrorsSuppressed) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  g_ToolState.ShowErrors = FALSE;
  // With section, format and file all filled in, the worker skips the file dialog and goes
  // straight to the update. The named file was not created, so that update fails.
  wcscpy(g_ToolState.SelectedSections, u"os");
  wcscpy(g_ToolState.SelectedFormat, u"bin");
  wcscpy(g_ToolState.SelectedFileName, u"\\USB HD\\IMAGES\\missing.bin");
  EXPECT_EQ(UpdateWorker(nullptr), static_cast<DWORD>(FALSE));
  ASSERT_EQ(script_->Boxes().size(), 1u);
  EXPECT_EQ(script_->Boxes()[0].text, u"Update Failed.\n");
}

TEST_F(FrontEnd, ProgressBarEndsAt65535) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  // The file is 16 header bytes plus 0xFC00 (64512) bytes of data, 64528 in total, which the
  // configblock section accepts in format raw.
  WriteHostFile("USB HD/IMAGES/cb.cfg", ConfigBlockFile());
  wcscpy(g_ToolState.SelectedSections, u"configblock");
  wcscpy(g_ToolState.SelectedFormat, u"raw");
  wcscpy(g_ToolState.SelectedFileName, u"\\USB HD\\IMAGES\\cb.cfg");
  // Success is any nonzero value, so the result is compared against FALSE rather than TRUE.
  EXPECT_NE(UpdateWorker(nullptr), static_cast<DWORD>(FALSE));
  EXPECT_TRUE(script_->Boxes().empty());
  // The worker ends the dialog; its modal loop closes it on its own thread.
  EXPECT_TRUE(script_->WaitFor([this] { return !script_->Dialogs(kProgressDialogId).at(0).open; }));
  // The records are copied after the wait, so they show the closed dialog. The bar pointer below
  // points into this copy and is valid as long as it lives.
  std::vector<ui::DialogRecord> progress = script_->Dialogs(kProgressDialogId);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].titles.back(), u"Update...");
  const ui::ControlRecord* bar = progress[0].Control(kIdProgressBar);
  ASSERT_NE(bar, nullptr);
  ASSERT_FALSE(bar->positions.empty());
  // 65535 is the top of the bar's range, so the last position reported means a full bar.
  EXPECT_EQ(bar->positions.back(), 65535);
}

TEST_F(FrontEnd, BackupDialogOffersTheThreeBackupRowsAndProposesTheirName) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  // Rows count from zero, so 1 picks configblock. The wait before Escape keeps the dialog open
  // until the started worker has asked for a file name; without it the dialog could close first
  // and the request might be missed.
  script_->OnDialog(kBackupDialogId, {ui::Pick(kIdSectionList, 1), ui::Click(kIdBackupStart),
                                      ui::WaitUntil([this] { return !script_->FileDialogs().empty(); }),
                                      ui::PressEscape()});
  // The answer has to be queued before the modal call below, which does not return until the
  // dialog has ended.
  script_->AnswerFileDialogs({ui::CancelFile()});
  INT_PTR result = DialogBoxIndirectParamW(g_ToolState.AppInstance,
                                           LoadDialogTemplate(g_ToolState.AppInstance, kBackupDialogId), nullptr,
                                           BackupDialogProc, 0);
  EXPECT_EQ(result, 0);
  std::vector<ui::DialogRecord> backup = script_->Dialogs(kBackupDialogId);
  ASSERT_EQ(backup.size(), 1u);
  const ui::ControlRecord* list = backup[0].Control(kIdSectionList);
  ASSERT_NE(list, nullptr);
  // Each row is a section with its format in brackets. The os section, which an update accepts, is
  // missing because it has no backup.
  EXPECT_EQ(list->items, (std::vector<std::u16string>{u"registry(raw)", u"configblock(raw)", u"filesystem(raw)"}));
  EXPECT_TRUE(backup[0].Control(kIdBackupStart)->enabled);

  std::vector<ui::FileDialogRecord> dialogs = script_->FileDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].request.save);
  EXPECT_EQ(dialogs[0].request.title, u"Save Section As");
  // The proposed name takes its extension from the picked row: configblock gives cfg, which is
  // also the default extension.
  EXPECT_EQ(dialogs[0].request.initial_name, u"Backup.cfg");
  EXPECT_EQ(dialogs[0].request.default_ext, u"cfg");
  // OFN_OVERWRITEPROMPT is absent: the dialog does not ask about an existing file, because
  // BackupWorker puts that question itself.
  EXPECT_EQ(dialogs[0].request.flags, OFN_PATHMUSTEXIST | OFN_HIDEREADONLY);
  ASSERT_EQ(dialogs[0].request.filters.size(), 1u);
  EXPECT_EQ(dialogs[0].request.filters[0].description, u"i.MX6 config block");
  EXPECT_TRUE(script_->Boxes().empty());
}

TEST_F(FrontEnd, OverwriteQuestionAnsweredNoWritesNothing) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  WriteHostFile("USB HD/cb.cfg", "keep me");
  wcscpy(g_ToolState.SelectedSections, u"configblock");
  wcscpy(g_ToolState.SelectedFormat, u"raw");
  wcscpy(g_ToolState.SelectedFileName, u"\\USB HD\\cb.cfg");
  script_->AnswerBoxes({IDNO});
  // Answering No counts as a failed backup for the caller, but the question remains the one box
  // shown.
  EXPECT_EQ(BackupWorker(nullptr), static_cast<DWORD>(FALSE));
  ASSERT_EQ(script_->Boxes().size(), 1u);
  EXPECT_EQ(script_->Boxes()[0].text, u"Do you want to overwrite the file?");
  EXPECT_EQ(script_->Boxes()[0].caption, u"File Exists");
  EXPECT_EQ(script_->Boxes()[0].type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
  std::ifstream in(HostPath("USB HD/cb.cfg"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  // Unattended, nothing is asked.
  g_ToolState.Unattended = TRUE;
  // The selection is not filled in again, so this call relies on the refused one having left
  // section, format and file in place. The box count of 1 below is still the question from the
  // first call.
  EXPECT_NE(BackupWorker(nullptr), static_cast<DWORD>(FALSE));
  EXPECT_EQ(script_->Boxes().size(), 1u);
}

TEST_F(FrontEnd, FailedBackupLeavesNoFile) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  // The fault is added after the fixture has opened the library, so it hits the reads of the
  // backup and not the opening.
  module_.session().module().emmc()->faults().failing_codes.push_back(IOCTL_DISK_READ);
  wcscpy(g_ToolState.SelectedSections, u"registry");
  wcscpy(g_ToolState.SelectedFormat, u"raw");
  wcscpy(g_ToolState.SelectedFileName, u"\\USB HD\\reg.i6r");
  EXPECT_EQ(BackupWorker(nullptr), static_cast<DWORD>(FALSE));
  EXPECT_FALSE(std::filesystem::exists(HostPath("USB HD/reg.i6r")));
  // The backup is written under a temporary name ending in .new before it takes the target's name,
  // so both names must be gone after a failure.
  EXPECT_FALSE(std::filesystem::exists(HostPath("USB HD/reg.i6r.new")));
  ASSERT_EQ(script_->Boxes().size(), 1u);
  EXPECT_EQ(script_->Boxes()[0].text, u"Backup error when generating file.\n\\USB HD\\reg.i6r");
}

// The names of the host folder's entries, sorted.
std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // directory_iterator promises no order, so the names are sorted to make them comparable with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs several ways for a backup to fail against the same existing file. In each one the old
// content must survive, no temporary file may remain, and the boxes and debug output must match
// exactly.
TEST_F(FrontEnd, AFailedOrRefusedBackupKeepsTheFileThatWasThere) {
  // arrange sets up the fault after the target file has been written afresh; boxes and debug hold
  // just what that one run adds.
  struct Case {
    const char* what;
    std::u16string line;
    std::function<void()> arrange;
    std::vector<std::u16string> boxes;
    std::u16string debug;
  };
  // The path is in lower case although the command lines spell it in capitals: a path from the
  // command line is shown lowered.
  const std::u16string error = u"Backup error when generating file.\n\\usb hd\\images\\good.bin";
  // The first two rows are turned down for their section and format, the others fail during the
  // backup. The FIFO row stays last because the loop does not remove the FIFO, and a later
  // filesystem backup would run into it.
  const std::vector<Case> cases = {
      {"a section without backup", u"/su os,bin,\\USB HD\\IMAGES\\good.bin", [] {},
       {u"Invalid section/format selection.\n", u"Backup failed."}, u""},
      {"a format without backup", u"/su registry,bin,\\USB HD\\IMAGES\\good.bin", [] {},
       {u"Invalid section/format selection.\n", u"Backup failed."}, u""},
      {"a failing read", u"/su registry,raw,\\USB HD\\IMAGES\\good.bin",
       [this] { module_.session().module().emmc()->faults().failing_codes.push_back(IOCTL_DISK_READ); },
       {error, u"Backup failed."}, u""},
      {"a read-only target", u"/su registry,raw,\\USB HD\\IMAGES\\good.bin",
       [this] { std::filesystem::permissions(HostPath("USB HD/IMAGES/good.bin"),
                                                       std::filesystem::perms::owner_read); },
       {error, u"Backup failed."},
       u"ERROR: nimbrel: the backup cannot replace \\usb hd\\images\\good.bin (error 5)\r\n"},
      {"a volume holding a FIFO", u"/su filesystem,raw,\\USB HD\\IMAGES\\good.bin",
       [this] { ASSERT_EQ(mkfifo(HostPath("Hard Disk/fifo").c_str(), 0644), 0); }, {error, u"Backup failed."},
       u"ERROR: BackupFileSystem: \\Hard Disk\\fifo: cannot be read (error 5)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from an empty folder also gets rid of the read-only file one case leaves, which
    // WriteHostFile could not overwrite.
    std::filesystem::remove_all(HostPath("USB HD/IMAGES"));
    WriteHostFile("USB HD/IMAGES/good.bin", "keep me");
    c.arrange();
    // The renderer keeps its boxes across the cases, so the count before the run marks where this
    // case's own boxes begin.
    const size_t earlier_boxes = script_->Boxes().size();
    module_.ClearDebug();
    EXPECT_FALSE(RunBatch(c.line));
    std::vector<std::u16string> shown;
    const std::vector<ui::BoxRecord> boxes = script_->Boxes();
    for (size_t i = earlier_boxes; i < boxes.size(); ++i) shown.push_back(boxes[i].text);
    EXPECT_EQ(shown, c.boxes);
    EXPECT_EQ(testing::ReadHostFile(HostPath("USB HD/IMAGES/good.bin")), "keep me");
    // A folder listing catches a leftover temporary file whatever its name, which a check for
    // good.bin.new would not.
    EXPECT_EQ(FolderNames(HostPath("USB HD/IMAGES")), std::vector<std::string>{"good.bin"});
    EXPECT_EQ(module_.Debug(), c.debug);
    // The read fault would otherwise stay active for the cases that follow, and they would fail
    // for the wrong reason.
    module_.session().module().emmc()->faults().failing_codes.clear();
    // Clears section, format and file, so that nothing from this command line carries over into
    // the next.
    ClearSelection();
  }
}

TEST_F(FrontEnd, ABackupReplacesItsTargetWholeAndLeavesOtherFilesAlone) {
  WriteHostFile("USB HD/IMAGES/cb.cfg", "old backup");
  // A file of the user's that has the first temporary name is not taken.
  WriteHostFile("USB HD/IMAGES/cb.cfg.new", "the user's");
  EXPECT_TRUE(RunBatch(u"/su configblock,raw,\\USB HD\\IMAGES\\cb.cfg"));
  EXPECT_TRUE(script_->Boxes().empty());
  const std::string saved = testing::ReadHostFile(HostPath("USB HD/IMAGES/cb.cfg"));
  // A whole backup is the 16-byte header and 126 sectors of 512 bytes, 64528 bytes. The old
  // content was 10 bytes, so a partial or skipped write shows up in the size.
  EXPECT_EQ(saved.size(), 16u + 0xFC00u);
  EXPECT_EQ(saved.substr(0, 16), "KVLIMXCFGBLK1.00");
  EXPECT_EQ(testing::ReadHostFile(HostPath("USB HD/IMAGES/cb.cfg.new")), "the user's");
  // Since the .new name was taken, the backup had to use another temporary name; two entries mean
  // that one is gone as well.
  EXPECT_EQ(FolderNames(HostPath("USB HD/IMAGES")), (std::vector<std::string>{"cb.cfg", "cb.cfg.new"}));
}

TEST_F(FrontEnd, MainDialogEnablesColdbootOnlyAndShowsTheVersionTitle) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  // Escape is scripted beforehand because the call below blocks until the dialog ends; it closes
  // with result 0.
  script_->OnDialog(kMainDialogId, {ui::PressEscape()});
  INT_PTR result = DialogBoxIndirectParamW(g_ToolState.AppInstance,
                                           LoadDialogTemplate(g_ToolState.AppInstance, kMainDialogId), nullptr,
                                           MainDialogProc, 0);
  EXPECT_EQ(result, 0);
  std::vector<ui::DialogRecord> main = script_->Dialogs(kMainDialogId);
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0].titles.back(), u"Nimbrel 7.9.0 (2.2)");
  // On this module the cold boot button can be used and the warm boot button is greyed out.
  EXPECT_TRUE(main[0].Control(kIdColdboot)->enabled);
  EXPECT_FALSE(main[0].Control(kIdWarmboot)->enabled);
  EXPECT_TRUE(main[0].Control(kIdUpdate)->enabled);
}

TEST_F(FrontEnd, RegistryBoxesAreSuppressedWhenUnattended) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  UpdateLib_Close(g_ToolState.LibraryHandle);
  g_ToolState.LibraryHandle = nullptr;
  // The u after each switch makes the command unattended, so the save and the clear both succeed
  // without a box.
  std::u16string line = u"/fu /cu";
  ParseCommandLine(line.data());
  EXPECT_TRUE(RunCommands(g_ToolState.AppInstance));
  EXPECT_TRUE(script_->Boxes().empty());
  // The same commands without u show one box each, in the order of the switches. This also shows
  // that the unattended state of the first line does not carry over into the second.
  line = u"/f /c";
  ParseCommandLine(line.data());
  EXPECT_TRUE(RunCommands(g_ToolState.AppInstance));
  std::vector<ui::BoxRecord> boxes = script_->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u"Registry successfully saved");
  EXPECT_EQ(boxes[0].caption, u"Registry");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK));
  EXPECT_EQ(boxes[1].text, u"Registry successfully cleared");
}

TEST_F(FrontEnd, ClosingTheMainDialogEndsTheRunWithSuccess) {
  UpdateLib_Close(g_ToolState.LibraryHandle);
  g_ToolState.LibraryHandle = nullptr;
  script_->OnDialog(kMainDialogId, {ui::PressEscape()});
  // With no switch on the line, RunCommands opens the main dialog. It returns TRUE when that
  // closes, although the dialog's own result is 0.
  std::u16string line = u"";
  ParseCommandLine(line.data());
  EXPECT_TRUE(RunCommands(g_ToolState.AppInstance));
  ASSERT_EQ(script_->Dialogs(kMainDialogId).size(), 1u);
  EXPECT_EQ(script_->Dialogs(kMainDialogId)[0].result, 0);
}

TEST_F(FrontEnd, ARefusedParameterShowsItsBox) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  struct Case {
    std::u16string sections, format, file, box;
  };
  // The file name cannot be refused from here: the selection holds at most
  // 259 characters and the back end takes 260.
  for (const Case& c : {Case{u"os", u"zip", u"\\f.bin", u"Error setting file format.\n"},
                        Case{u"nosuch", u"bin", u"\\f.bin", u"Error setting section.\n"}}) {
    wcscpy(g_ToolState.SelectedSections, c.sections.c_str());
    wcscpy(g_ToolState.SelectedFormat, c.format.c_str());
    wcscpy(g_ToolState.SelectedFileName, c.file.c_str());
    EXPECT_EQ(UpdateWorker(nullptr), static_cast<DWORD>(FALSE));
    ASSERT_FALSE(script_->Boxes().empty());
    // Boxes add up over the loop, so the latest one belongs to this case.
    EXPECT_EQ(script_->Boxes().back().text, c.box);
    EXPECT_EQ(script_->Boxes().back().caption, u"ERROR");
    EXPECT_EQ(g_ToolState.SelectedSections[0], 0);  // the selection is emptied
  }
  // The update itself never ran: no progress dialog was opened.
  EXPECT_TRUE(script_->Dialogs(kProgressDialogId).empty());
}

TEST_F(FrontEnd, BatchUpdateWithoutAFileAsksForOneAfterItsBox) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  UpdateLib_Close(g_ToolState.LibraryHandle);
  g_ToolState.LibraryHandle = nullptr;
  // The line names section and format but no file. That brings one box for the command line, a
  // file dialog, which the script leaves unanswered and so cancelled, and a second box for the
  // failed update.
  std::u16string line = u"/u os,bin";
  ParseCommandLine(line.data());
  EXPECT_FALSE(RunCommands(g_ToolState.AppInstance));
  std::vector<ui::BoxRecord> boxes = script_->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u"Invalid command line.");
  EXPECT_EQ(boxes[1].text, u"Update failed.");
  EXPECT_EQ(script_->FileDialogs().size(), 1u);  // cancelled by the script

  // The added e silences both boxes, but the missing file is still asked for.
  line = u"/ue os,bin";
  ParseCommandLine(line.data());
  EXPECT_FALSE(RunCommands(g_ToolState.AppInstance));
  EXPECT_EQ(script_->Boxes().size(), 2u);  // no box at all
  EXPECT_EQ(script_->FileDialogs().size(), 2u);
}

TEST_F(FrontEnd, AFailingCommandEndsTheBatch) {
  UpdateLib_Close(g_ToolState.LibraryHandle);
  g_ToolState.LibraryHandle = nullptr;
  // The update fails on its missing file with two boxes, one from the worker and one from the
  // batch. A save by /f would have added a third.
  std::u16string line = u"/u os,bin,\\USB HD\\missing.bin /f";
  ParseCommandLine(line.data());
  EXPECT_FALSE(RunCommands(g_ToolState.AppInstance));
  std::vector<ui::BoxRecord> boxes = script_->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u"Update Failed.\n");
  EXPECT_EQ(boxes[1].text, u"Update failed.");  // and no registry box: /f never ran
}

TEST_F(FrontEnd, AColdRebootWaitsItsDelayFirst) {
  UpdateLib_Close(g_ToolState.LibraryHandle);
  g_ToolState.LibraryHandle = nullptr;
  std::vector<DWORD> waits;
  // Replaces the host's sleep with a recorder, so the 3000 ms case finishes at once and the exact
  // delays can be compared.
  host::CurrentServices().sleep = [&waits](DWORD milliseconds) { waits.push_back(milliseconds); };
  struct Case {
    std::u16string line;
    std::vector<DWORD> waits;
  };
  int reboots = module_.reboots();
  // A plain /r does not wait, /rc without a number waits 1 ms, and /rc3000 waits the 3000 ms it
  // names.
  for (const Case& c : {Case{u"/r", {}}, Case{u"/rc", {1}}, Case{u"/rc3000", {3000}}}) {
    waits.clear();
    std::u16string line = c.line;
    ParseCommandLine(line.data());
    // The result is left unchecked: the simulated reset does not end the process, so control comes
    // back here even after an accepted reboot.
    RunCommands(g_ToolState.AppInstance);
    EXPECT_EQ(waits, c.waits) << std::string(c.line.begin(), c.line.end());
    EXPECT_EQ(module_.reboots(), ++reboots);
  }
  // The recorder holds a reference to the local waits, so it must be removed before that vector
  // goes out of scope.
  host::CurrentServices().sleep = nullptr;
}

TEST_F(FrontEnd, BackupButtonStartsDisabled) {
  // Escape is pressed without picking a row first, so the button is recorded in its initial state.
  script_->OnDialog(kBackupDialogId, {ui::PressEscape()});
  DialogBoxIndirectParamW(g_ToolState.AppInstance, LoadDialogTemplate(g_ToolState.AppInstance, kBackupDialogId),
                          nullptr, BackupDialogProc, 0);
  ASSERT_EQ(script_->Dialogs(kBackupDialogId).size(), 1u);
  EXPECT_FALSE(script_->Dialogs(kBackupDialogId)[0].Control(kIdBackupStart)->enabled);
}

// The faults have to be in the configuration before the module is built, hence a fixture of its
// own rather than changes inside the test.
class FailingRegistry : public FrontEnd {
 protected:
  // Static because it runs to produce the base class's argument, before any part of this object
  // exists.
  static sim::ModuleConfig Config() {
    sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
    config.registry_flush_fails = true;
    config.failing_disk_codes = {IOCTL_DISK_WRITE};
    return config;
  }
  FailingRegistry() : FrontEnd(Config()) {}
};

TEST_F(FailingRegistry, FailuresShowTheirBoxes) {
  ASSERT_NE(g_ToolState.LibraryHandle, nullptr);
  EXPECT_FALSE(RegistrySave(nullptr));
  EXPECT_FALSE(RegistryClear(nullptr));
  std::vector<ui::BoxRecord> boxes = script_->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u"Registry save FAILED!");
  EXPECT_EQ(boxes[0].caption, u"Registry");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_EQ(boxes[1].text, u"");
  EXPECT_EQ(boxes[1].caption, u"Registry");
  EXPECT_EQ(boxes[1].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
  // Unattended, failures are only returned.
  g_ToolState.Unattended = TRUE;
  EXPECT_FALSE(RegistrySave(nullptr));
  EXPECT_FALSE(RegistryClear(nullptr));
  EXPECT_EQ(script_->Boxes().size(), 2u);
}

// One reply of the module to the version query: how many bytes it returns, the five words behind
// it, and the exact report expected from them.
struct VersionCase {
  const char* name;
  uint32_t bytes;
  uint32_t words[5];
  std::u16string text;
};

// Does not build on FrontEnd, because each parameter needs a module with its own configuration;
// the report also works without an open library handle.
class VersionReport : public ::testing::TestWithParam<VersionCase> {};

sim::ModuleConfig WithVersion(const VersionCase& c) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
  config.version_reply_bytes = c.bytes;
  for (int i = 0; i < 5; ++i) config.version_words[i] = c.words[i];
  return config;
}

TEST_P(VersionReport, ShowsTheRunningVersions) {
  ModuleFixture module(WithVersion(GetParam()));
  auto& script = ui::InstallRenderer(std::make_unique<ui::HeadlessRenderer>());
  ShowVersionReport(nullptr);
  // The boxes are copied out before the renderer is removed, since script refers to that renderer.
  std::vector<ui::BoxRecord> boxes = script.Boxes();
  ui::UninstallRenderer();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, u"BSP Version");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK));
  EXPECT_EQ(boxes[0].text, GetParam().text);
}

// Word 0 selects the ID, words 1 and 2 give the image version, words 3 and 4 the bootloader's. A
// 12-byte reply ends after word 2, so the bootloader repeats the image's 1.3. In 0x00070003 the
// low half is the minor version 3 and the high half build 7, which marks a beta. With no reply the
// words are ignored: both versions read 0.0 and the ID falls back to KESTRIN.
INSTANTIATE_TEST_SUITE_P(
    Replies, VersionReport,
    ::testing::Values(
        VersionCase{"twenty_bytes", 20, {0x00000001, 1, 3, 2, 5},
                    u"Bootloader (running)\r\nID:\tKESTRIN IMX6\r\nVer:\t2.5 \r\n\r\n\r\n"
                    u"Image (running)\r\nID:\tKESTRIN IMX6\r\nVer:\t1.3  (CE 8.0)"},
        VersionCase{"twelve_bytes", 12, {0x00010001, 1, 3, 0, 0},
                    u"Bootloader (running)\r\nID:\tLUMETH IMX6\r\nVer:\t1.3 \r\n\r\n\r\n"
                    u"Image (running)\r\nID:\tLUMETH IMX6\r\nVer:\t1.3  (CE 8.0)"},
        VersionCase{"beta_image", 20, {0x00000001, 1, 0x00070003, 2, 5},
                    u"Bootloader (running)\r\nID:\tKESTRIN IMX6\r\nVer:\t2.5 \r\n\r\n\r\n"
                    u"Image (running)\r\nID:\tKESTRIN IMX6\r\nVer:\t1.3 BETA, Build 7 (CE 8.0)"},
        VersionCase{"refused", 0, {0x00010001, 1, 3, 2, 5},
                    u"Bootloader (running)\r\nID:\tKESTRIN IMX6\r\nVer:\t0.0 \r\n\r\n\r\n"
                    u"Image (running)\r\nID:\tKESTRIN IMX6\r\nVer:\t0.0  (CE 8.0)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel
