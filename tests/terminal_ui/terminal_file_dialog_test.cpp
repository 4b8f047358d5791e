/*
 * Checks the terminal file dialog by feeding key events straight to a view and reading back its
 * folder, list, name and message. The fixture builds a real folder tree under /tmp for each test
 * and opens it as a module's file namespace, which the views borrow to list and resolve paths. A
 * key press returns no outcome while the dialog stays open; an outcome with a choice accepts a
 * path, and one without cancels. Pattern matching and the namespace's own folder listing are also
 * tested directly, without a view.
 */
#include "ui/terminal_file_dialog.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ce/base_api.h"

namespace nimbrel::ui {
namespace {

namespace fs = std::filesystem;

// Patterns are separated by semicolons, and a space after one is skipped. As on Windows, "*.*"
// also takes a name with no dot, while an empty pattern list takes nothing.
TEST(FilePattern, MatchesWildcardsWithoutRegardToCase) {
  struct Case {
    const char16_t* name;
    const char16_t* patterns;
    bool matches;
  } cases[] = {
      {u"nk.bin", u"*.bin", true},      {u"NK.BIN", u"*.bin", true},   {u"nk.bin.old", u"*.bin", false},
      {u"reg.i6r", u"*.bin;*.i6r", true}, {u"a.nb0", u"*.bin; *.nb0", true}, {u"ab", u"a?", true},
      {u"abc", u"a?", false},           {u"README", u"*.*", true},      {u"x", u"", false},
  };
  // The pointer difference prints the index of the failing row.
  for (const Case& c : cases) EXPECT_EQ(MatchesFilePattern(c.name, c.patterns), c.matches) << static_cast<int>(&c - cases);
}

class FileDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable string, not a
    // literal.
    std::string pattern = "/tmp/nimbrel-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "files" / "USB HD" / "IMAGES" / "V2");
    fs::create_directories(root_ / "files" / "FlashDisk");
    fs::create_directories(root_ / "usb" / "IMAGES");
    Touch("files/USB HD/IMAGES/nk.bin");
    Touch("files/USB HD/IMAGES/Eboot.NB0");
    Touch("files/USB HD/IMAGES/reg.i6r");
    Touch("files/USB HD/IMAGES/b.BIN");
    Touch("usb/IMAGES/from-usb.bin");
    // One link leads out of the tree and one stays inside it, so a listing has to judge a link by
    // its target.
    fs::create_symlink("/etc", root_ / "files" / "USB HD" / "IMAGES" / "outside");
    fs::create_symlink("V2", root_ / "files" / "USB HD" / "IMAGES" / "inside");
    DWORD error = 0;
    files_ = host::FileNamespace::Open((root_ / "files").string(), "", &error);
    ASSERT_TRUE(files_) << error;
  }
  void TearDown() override {
    std::error_code ignored;
    // remove_all deletes symbolic links without following them, so the link to /etc costs nothing
    // outside the tree. The error code overload keeps a failed cleanup from throwing.
    fs::remove_all(root_, ignored);
  }
  // The stream creates no folders and reports no failure here, so the parent folder must be made
  // first.
  void Touch(const std::string& path) { std::ofstream(root_ / path) << "x"; }

  FileRequest OpenRequest() {
    FileRequest request;
    request.filters = {{u"i.MX6 os image", u"*.bin"}, {u"i.MX6 Registry", u"*.i6r"}};
    request.initial_dir = u"\\USB HD\\IMAGES";
    request.flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    return request;
  }
  // Sends one key per UTF-16 unit and drops the outcomes, so Enter has to be sent separately.
  static void Type(FileDialogView& view, std::u16string_view text) {
    for (char16_t c : text) view.HandleKey({Key::Code::kChar, c});
  }

  fs::path root_;
  // Views get a raw pointer to this, so they must not outlive the fixture; each is a local of its
  // test body.
  std::unique_ptr<host::FileNamespace> files_;
};

// Order ignores case: by character code "V2" would come before "inside". Eboot.NB0 fits neither
// type and is never listed.
TEST_F(FileDialog, ListsFoldersFirstThenTheFilesOfTheType) {
  FileDialogView view(OpenRequest(), files_.get());
  EXPECT_EQ(view.folder(), u"\\USB HD\\IMAGES\\");
  // The link that leaves the namespace is left out; the one inside counts as its folder.
  EXPECT_EQ(view.ListedNames(), (std::vector<std::u16string>{u"..\\", u"inside\\", u"V2\\", u"b.BIN", u"nk.bin"}));
  view.HandleKey({Key::Code::kNextType});
  // Filter indexes count from 1, as in the Windows file dialogs.
  EXPECT_EQ(view.filter_index(), 2u);
  EXPECT_EQ(view.ListedNames(), (std::vector<std::u16string>{u"..\\", u"inside\\", u"V2\\", u"reg.i6r"}));
}

TEST_F(FileDialog, ChoosingAFileReturnsItsPathAndTheTypeIndex) {
  FileDialogView view(OpenRequest(), files_.get());
  view.HandleKey({Key::Code::kNextType});
  view.HandleKey({Key::Code::kNextType});  // wraps back to the first type
  // From "..\" at the top, four steps pass inside, V2 and b.BIN and land on nk.bin.
  for (int i = 0; i < 4; ++i) view.HandleKey({Key::Code::kDown});
  EXPECT_EQ(view.name(), u"nk.bin");
  std::optional<FileDialogView::Outcome> outcome = view.HandleKey({Key::Code::kEnter});
  ASSERT_TRUE(outcome && outcome->choice);
  EXPECT_EQ(outcome->choice->path, u"\\USB HD\\IMAGES\\nk.bin");
  EXPECT_EQ(outcome->choice->filter_index, 1u);
}

TEST_F(FileDialog, FoldersOpenAndBackspaceGoesUp) {
  FileDialogView view(OpenRequest(), files_.get());
  view.HandleKey({Key::Code::kDown});
  view.HandleKey({Key::Code::kDown});  // V2
  EXPECT_FALSE(view.HandleKey({Key::Code::kEnter}));
  EXPECT_EQ(view.folder(), u"\\USB HD\\IMAGES\\V2\\");
  // With no name typed, Backspace leaves the folder instead of deleting a character: V2 to IMAGES,
  // then to USB HD.
  view.HandleKey({Key::Code::kBackspace});
  view.HandleKey({Key::Code::kBackspace});
  EXPECT_EQ(view.folder(), u"\\USB HD\\");
  EXPECT_FALSE(view.HandleKey({Key::Code::kEnter}));  // ".." to the root
  EXPECT_EQ(view.folder(), u"\\");
  // The root has no parent, so its list has no "..\" entry.
  EXPECT_EQ(view.ListedNames(), (std::vector<std::u16string>{u"FlashDisk\\", u"USB HD\\"}));
}

TEST_F(FileDialog, TypedNamesAreCheckedAgainstTheFlags) {
  FileDialogView view(OpenRequest(), files_.get());
  Type(view, u"missing.bin");
  EXPECT_FALSE(view.HandleKey({Key::Code::kEnter}));
  EXPECT_EQ(view.message(), "There is no such file.");
  // Exactly the 11 characters of missing.bin; one more Backspace would meet an empty name and go
  // up a folder.
  for (int i = 0; i < 11; ++i) view.HandleKey({Key::Code::kBackspace});
  Type(view, u"\\USB HD\\IMAGES\\v2");  // a folder, spelt in another case
  EXPECT_FALSE(view.HandleKey({Key::Code::kEnter}));
  // The folder keeps the case as typed, not the spelling on disk.
  EXPECT_EQ(view.folder(), u"\\USB HD\\IMAGES\\v2\\");
  Type(view, u"..\\x.bin");
  // A typed ".." is refused even though the parent of v2 lies inside the namespace.
  EXPECT_FALSE(view.HandleKey({Key::Code::kEnter}));
  EXPECT_EQ(view.message(), "This name cannot be used.");
  EXPECT_TRUE(view.HandleKey({Key::Code::kEscape}));
  // Cancelling gives an outcome that holds no choice.
  EXPECT_FALSE(view.HandleKey({Key::Code::kEscape})->choice);
}

TEST_F(FileDialog, ANameTooLongForTheCallerIsRefusedWithAMessage) {
  FileRequest request;
  request.save = true;
  request.filters = {{u"i.MX6 config block", u"*.cfg"}};
  request.default_ext = u"cfg";
  request.initial_dir = u"\\";
  request.flags = OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  FileDialogView view(request, files_.get());
  // "\" + 254 characters + ".cfg" is 259: it fits; one more does not.
  Type(view, std::u16string(254, u'a'));
  // The typed name has no extension, so default_ext is added before the length is checked. 259
  // characters plus the terminator fill MAX_PATH, 260.
  std::optional<FileDialogView::Outcome> outcome = view.HandleKey({Key::Code::kEnter});
  ASSERT_TRUE(outcome && outcome->choice);
  FileDialogView longer(request, files_.get());
  Type(longer, std::u16string(255, u'a'));
  EXPECT_FALSE(longer.HandleKey({Key::Code::kEnter}));
  EXPECT_EQ(longer.message(), "The name is too long.");
}

TEST_F(FileDialog, SaveStartsOnTheNameAndTakesANewFile) {
  FileRequest request;
  request.save = true;
  request.filters = {{u"i.MX6 config block", u"*.cfg"}};
  request.initial_name = u"Backup.cfg";
  request.flags = OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  FileDialogView view(request, files_.get());
  EXPECT_EQ(view.folder(), u"\\USB HD\\");  // no initial folder: the platform's default
  // Three Backspaces cut "Backup.cfg" to "Backup.", so the typed ending gives Backup.bin, which is
  // accepted although the type is *.cfg.
  view.HandleKey({Key::Code::kBackspace});
  view.HandleKey({Key::Code::kBackspace});
  view.HandleKey({Key::Code::kBackspace});
  Type(view, u"bin");
  std::optional<FileDialogView::Outcome> outcome = view.HandleKey({Key::Code::kEnter});
  ASSERT_TRUE(outcome && outcome->choice);
  EXPECT_EQ(outcome->choice->path, u"\\USB HD\\Backup.bin");
  EXPECT_EQ(outcome->choice->filter_index, 1u);

  // Without OFN_FILEMUSTEXIST a new file is fine, but OFN_PATHMUSTEXIST still requires its folder
  // to exist.
  FileDialogView nowhere(request, files_.get());
  Type(nowhere, u"\\NoSuchFolder\\x.cfg");
  EXPECT_FALSE(nowhere.HandleKey({Key::Code::kEnter}));
  EXPECT_EQ(nowhere.message(), "There is no such folder.");
}

TEST_F(FileDialog, AFolderThatCannotBeListedFallsBackToTheRoot) {
  FileRequest request = OpenRequest();
  request.initial_dir = u"\\Nowhere";
  FileDialogView view(request, files_.get());
  EXPECT_EQ(view.folder(), u"\\");
  // The fallback is silent: no message greets the user.
  EXPECT_EQ(view.message(), "");
}

// The root is RAM on a real module: with no folder asked for, a dialog opens
// on the USB stick where there is one, else in the root.
TEST_F(FileDialog, WithNoFolderAskedForItOpensInTheUsbFolderWhereThereIsOne) {
  FileRequest request = OpenRequest();
  request.save = true;
  request.initial_dir.clear();
  request.initial_name = u"backup.i6r";
  FileDialogView view(request, files_.get());
  EXPECT_EQ(view.folder(), u"\\USB HD\\");
  EXPECT_EQ(view.message(), "");

  fs::remove_all(root_ / "files" / "USB HD");
  // A new view is needed, because the starting folder is picked when the view is built.
  FileDialogView without(request, files_.get());
  EXPECT_EQ(without.folder(), u"\\");
  EXPECT_EQ(without.message(), "");
}

TEST_F(FileDialog, ListFolderShowsTheUsbFolderInPlaceOfTheModulesOwn) {
  DWORD error = 0;
  auto with_usb = host::FileNamespace::Open((root_ / "files").string(), (root_ / "usb").string(), &error);
  ASSERT_TRUE(with_usb);
  std::vector<host::FileNamespace::FolderEntry> entries;
  ASSERT_EQ(with_usb->ListFolder(u"\\", &entries), ERROR_SUCCESS);
  auto usb = std::ranges::count_if(entries, [](const auto& e) { return e.name == u"USB HD" && e.directory; });
  // The tree has its own USB HD folder, so listing both would count 2.
  EXPECT_EQ(usb, 1);
  ASSERT_EQ(with_usb->ListFolder(u"\\usb hd\\images", &entries), ERROR_SUCCESS);
  // Just the USB folder's file: the module's own IMAGES is hidden, and the entries of the earlier
  // root listing are replaced, not added to.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, u"from-usb.bin");
  EXPECT_FALSE(entries[0].directory);
  // A file asked for as a folder gives the same error as a missing path, while climbing above the
  // root is denied.
  EXPECT_EQ(with_usb->ListFolder(u"\\USB HD\\IMAGES\\from-usb.bin", &entries), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(with_usb->ListFolder(u"\\Missing", &entries), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(with_usb->ListFolder(u"\\..", &entries), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace nimbrel::ui
