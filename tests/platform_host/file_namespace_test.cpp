/*
 * Builds a small host folder tree with case variants, links and a USB folder, opens a
 * FileNamespace over it, and checks how CE paths are mapped onto host files. Most tests go through
 * CreateFileW, GetFileAttributesW or DeleteFileW, which find the namespace through
 * CurrentServices(), and compare the result and the exact error code with a table. Names are
 * matched without regard to case, and links are followed only while they stay inside the tree.
 * SetUp makes a new tree for each fixture test, so a test may add, swap or delete entries freely.
 */
#include "host/file_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ce/base_api.h"
#include "host/utf_convert.h"
#include "host_test_support.h"

namespace nimbrel::host {
namespace {

using testing::ReadHostFile;
using testing::ServicesGuard;
using testing::TempDir;
using testing::WriteHostFile;

// A module's files/ folder, a folder beside it that must stay unreachable,
// and a USB folder:
//
//   files/FlashDisk/Readme.TXT          "readme"
//   files/FlashDisk/up -> ../Windows    (link inside the tree)
//   files/FlashDisk/deep -> ../../outside
//   files/FlashDisk/here -> .
//   files/Windows/win.ini               "ini"
//   files/USB HD/IMAGES/NK.BIN          "module usb"  (hidden by --usb)
//   files/dup/{ABC,Abc,abc}.txt         "upper", "mixed", "lower"
//   files/Ärger.txt                     "latin1"
//   files/inlink -> FlashDisk
//   files/absolute -> <files>/FlashDisk/Readme.TXT
//   files/escape_dir -> <outside>
//   files/escape_file -> ../outside/secret.txt
//   outside/secret.txt                  "secret"
//   usb/IMAGES/nk.bin                   "usb"
class FileNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteHostFile(files() + "/FlashDisk/Readme.TXT", "readme");
    WriteHostFile(files() + "/Windows/win.ini", "ini");
    WriteHostFile(files() + "/USB HD/IMAGES/NK.BIN", "module usb");
    WriteHostFile(files() + "/dup/ABC.txt", "upper");
    WriteHostFile(files() + "/dup/Abc.txt", "mixed");
    WriteHostFile(files() + "/dup/abc.txt", "lower");
    // The bytes C3 84 are the UTF-8 form of a capital A umlaut. The lookup table asks for the
    // small letter U+00E4, so case folding has to work beyond ASCII.
    WriteHostFile(files() + "/\xC3\x84rger.txt", "latin1");
    WriteHostFile(dir_ / "outside/secret.txt", "secret");
    WriteHostFile(dir_ / "usb/IMAGES/nk.bin", "usb");
    ASSERT_EQ(::symlink("../Windows", (files() + "/FlashDisk/up").c_str()), 0);
    // From FlashDisk, the first ".." reaches files/ and the second leaves it, so this link leads
    // out of the tree although it starts deep inside.
    ASSERT_EQ(::symlink("../../outside", (files() + "/FlashDisk/deep").c_str()), 0);
    ASSERT_EQ(::symlink(".", (files() + "/FlashDisk/here").c_str()), 0);
    ASSERT_EQ(::symlink("FlashDisk", (files() + "/inlink").c_str()), 0);
    // An absolute link names a host path. This one starts with the tree's own root and is
    // accepted, while escape_dir below is absolute too but points outside.
    ASSERT_EQ(::symlink((files() + "/FlashDisk/Readme.TXT").c_str(), (files() + "/absolute").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (files() + "/escape_dir").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/secret.txt", (files() + "/escape_file").c_str()), 0);
    // Starts as a failure code, so the ERROR_SUCCESS checked below must have been written by Open.
    DWORD error = ERROR_GEN_FAILURE;
    names_ = FileNamespace::Open(files(), dir_ / "usb", &error);
    ASSERT_NE(names_, nullptr);
    ASSERT_EQ(error, ERROR_SUCCESS);
    // The services get a plain pointer while names_ keeps ownership, so the namespace must live as
    // long as CE calls are made.
    CurrentServices().files = names_.get();
  }

  std::string files() const { return dir_ / "files"; }

  // Reads the file at `path` through the CE calls; the error code on failure.
  struct OpenResult {
    DWORD error;
    std::string content;
  };
  static OpenResult ReadThroughCe(const std::u16string& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {GetLastError(), ""};
    // Large enough for every text the tests put in the tree, the longest being "module usb" with
    // 10 bytes. A single read is made, so longer content would come back cut.
    char buffer[64];
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_TRUE(CloseHandle(file));
    return {ERROR_SUCCESS, std::string(buffer, read)};
  }
  // Each case's path (a PathCase below) reads its content, or fails with its code.
  template <typename Cases>
  static void ExpectReads(const Cases& cases) {
    // Works on any range whose items have path, error and content. It is a template because
    // PathCase is declared only after this class.
    for (const auto& c : cases) {
      // The replacing conversion is needed because one of the paths holds an unpaired surrogate,
      // which has no UTF-8 form.
      SCOPED_TRACE(Utf16ToUtf8Replacing(c.path));
      const OpenResult result = ReadThroughCe(c.path);
      EXPECT_EQ(result.error, c.error);
      EXPECT_EQ(result.content, c.content);
    }
  }

  TempDir dir_;
  ServicesGuard services_guard_;
  std::unique_ptr<FileNamespace> names_;
};

// One row of a lookup table. On failure content is empty, which matches what ReadThroughCe returns
// with an error code.
struct PathCase {
  std::u16string path;
  DWORD error;
  std::string content;  // when error is ERROR_SUCCESS
};

// The codes tell the kinds of failure apart. A malformed path (no leading backslash, a slash, a
// drive letter, an empty or "." part, a forbidden character) gives ERROR_INVALID_NAME. A ".."
// part, a link that leaves the tree or a folder opened as a file gives ERROR_ACCESS_DENIED. A
// missing folder on the way, or a file used as one, gives ERROR_PATH_NOT_FOUND, and only a missing
// last name gives ERROR_FILE_NOT_FOUND.
TEST_F(FileNamespaceTest, ResolvesPathsOrRefusesThemWithTheExactCode) {
  // An exact name wins over a folded one. "aBC.TXT" matches no entry exactly but folds to all
  // three files in dup; capitals sort before small letters in byte order, so ABC.txt comes first
  // and "upper" is read. In the last row the path has 257 characters, within the limit of 259, but
  // its single name of 256 is too long for the host.
  const PathCase cases[] = {
      {u"\\FlashDisk\\Readme.TXT", ERROR_SUCCESS, "readme"},
      {u"\\flashdisk\\readme.txt", ERROR_SUCCESS, "readme"},
      {u"\\FLASHDISK\\README.TXT", ERROR_SUCCESS, "readme"},
      {u"\\\u00E4rger.txt", ERROR_SUCCESS, "latin1"},
      {u"\\dup\\abc.txt", ERROR_SUCCESS, "lower"},
      {u"\\dup\\ABC.txt", ERROR_SUCCESS, "upper"},
      {u"\\dup\\aBC.TXT", ERROR_SUCCESS, "upper"},  // no exact match: first in byte order
      {u"\\usb hd\\images\\nk.bin", ERROR_SUCCESS, "usb"},
      {u"\\inlink\\readme.txt", ERROR_SUCCESS, "readme"},
      {u"\\flashdisk\\up\\win.ini", ERROR_SUCCESS, "ini"},
      // Two names looked up without regard to case in one folder.
      {u"\\FlashDisk\\HERE\\README.TXT", ERROR_SUCCESS, "readme"},
      {u"\\FlashDisk\\here\\HERE\\here\\readme.txt", ERROR_SUCCESS, "readme"},
      {u"\\dup\\ABC.txt\\x", ERROR_PATH_NOT_FOUND, ""},
      {u"\\absolute", ERROR_SUCCESS, "readme"},
      {u"\\..\\outside\\secret.txt", ERROR_ACCESS_DENIED, ""},
      {u"\\flashdisk\\..\\windows\\win.ini", ERROR_ACCESS_DENIED, ""},
      {u"\\escape_file", ERROR_ACCESS_DENIED, ""},
      {u"\\escape_dir\\secret.txt", ERROR_ACCESS_DENIED, ""},
      {u"\\flashdisk\\deep\\secret.txt", ERROR_ACCESS_DENIED, ""},
      {u"\\flashdisk", ERROR_ACCESS_DENIED, ""},
      {u"\\", ERROR_ACCESS_DENIED, ""},
      {u"\\flashdisk\\.\\readme.txt", ERROR_INVALID_NAME, ""},
      {u"flashdisk\\readme.txt", ERROR_INVALID_NAME, ""},
      {u"/etc/passwd", ERROR_INVALID_NAME, ""},
      {u"\\flashdisk/readme.txt", ERROR_INVALID_NAME, ""},
      {u"c:\\flashdisk\\readme.txt", ERROR_INVALID_NAME, ""},
      {u"\\flashdisk\\\\readme.txt", ERROR_INVALID_NAME, ""},
      {u"\\flashdisk\\read\tme.txt", ERROR_INVALID_NAME, ""},
      {u"\\flashdisk\\read?me.txt", ERROR_INVALID_NAME, ""},
      {u"\\flashdisk\\\xD800.txt", ERROR_INVALID_NAME, ""},
      {u"", ERROR_INVALID_NAME, ""},
      {u"\\missing\\readme.txt", ERROR_PATH_NOT_FOUND, ""},
      {u"\\flashdisk\\readme.txt\\x", ERROR_PATH_NOT_FOUND, ""},
      {u"\\flashdisk\\missing.txt", ERROR_FILE_NOT_FOUND, ""},
      // "\flashdisk\" is 11 characters: 259 in all is the longest path.
      {u"\\flashdisk\\" + std::u16string(248, u'a'), ERROR_FILE_NOT_FOUND, ""},
      {u"\\flashdisk\\" + std::u16string(249, u'a'), ERROR_FILENAME_EXCED_RANGE, ""},
      {u"\\" + std::u16string(256, u'a'), ERROR_FILENAME_EXCED_RANGE, ""},  // past the host's name limit
  };
  ExpectReads(cases);
}

// Folders on the way that are all there under their exact names are opened
// in one step; a link after them still steps back through each of them.
TEST_F(FileNamespaceTest, LinksAfterExactFoldersStepBackLevelByLevel) {
  WriteHostFile(files() + "/FlashDisk/sub/deeper/here.txt", "deeper");
  ASSERT_EQ(::symlink("../Readme.TXT", (files() + "/FlashDisk/sub/back").c_str()), 0);
  // Three steps up from deeper pass sub and FlashDisk and end at files/, so the target is still
  // inside the tree.
  ASSERT_EQ(::symlink("../../../Windows/win.ini", (files() + "/FlashDisk/sub/deeper/ini").c_str()), 0);
  // The fourth step up goes above files/, so this link must be refused even though the folders
  // before it matched exactly.
  ASSERT_EQ(::symlink("../../../../outside/secret.txt", (files() + "/FlashDisk/sub/deeper/out").c_str()), 0);
  // The second row spells "SUB" in the wrong case, so the exact names do not match there and the
  // folded lookup must lead to the same file.
  const PathCase cases[] = {
      {u"\\FlashDisk\\sub\\deeper\\here.txt", ERROR_SUCCESS, "deeper"},
      {u"\\FlashDisk\\SUB\\deeper\\here.txt", ERROR_SUCCESS, "deeper"},
      {u"\\FlashDisk\\sub\\back", ERROR_SUCCESS, "readme"},
      {u"\\FlashDisk\\sub\\deeper\\ini", ERROR_SUCCESS, "ini"},
      {u"\\FlashDisk\\sub\\deeper\\out", ERROR_ACCESS_DENIED, ""},
  };
  ExpectReads(cases);
}

TEST_F(FileNamespaceTest, WithoutUsbFolderTheModulesOwnUsbHdIsShown) {
  DWORD error = ERROR_GEN_FAILURE;
  std::unique_ptr<FileNamespace> plain = FileNamespace::Open(files(), "", &error);
  ASSERT_NE(plain, nullptr);
  // Replaces the fixture's namespace for the CE calls. The same path reads "usb" when the USB
  // folder is given and "module usb" here.
  CurrentServices().files = plain.get();
  EXPECT_EQ(ReadThroughCe(u"\\usb hd\\images\\nk.bin").content, "module usb");
}

TEST_F(FileNamespaceTest, LinkSwappedForAMiddleDirectoryCannotBeFollowedOutside) {
  // A link that replaces a directory a path walks through is resolved by
  // the namespace again on the next call, never by the host.
  std::filesystem::remove_all(files() + "/Windows");
  // The namespace was opened in SetUp, before this swap, so it must judge the entry as it is now
  // and not as it was then.
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (files() + "/Windows").c_str()), 0);
  EXPECT_EQ(ReadThroughCe(u"\\windows\\secret.txt").error, ERROR_ACCESS_DENIED);
  // This path reaches the swapped entry through a second link, up -> ../Windows, so the target of
  // a link is checked for links as well.
  EXPECT_EQ(ReadThroughCe(u"\\flashdisk\\up\\secret.txt").error, ERROR_ACCESS_DENIED);
}

TEST_F(FileNamespaceTest, LinkLoopIsRefused) {
  // symlink does not check its target, so loop_a can be made before loop_b exists. Each then names
  // the other, and resolving has to stop with an error instead of going round for ever.
  ASSERT_EQ(::symlink("loop_b", (files() + "/loop_a").c_str()), 0);
  ASSERT_EQ(::symlink("loop_a", (files() + "/loop_b").c_str()), 0);
  EXPECT_EQ(ReadThroughCe(u"\\loop_a").error, ERROR_ACCESS_DENIED);
}

TEST_F(FileNamespaceTest, OpenFailsForAMissingFolder) {
  DWORD error = ERROR_SUCCESS;
  EXPECT_EQ(FileNamespace::Open(dir_ / "nowhere", "", &error), nullptr);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  // The main folder is fine here; a missing USB folder alone makes Open fail, and no namespace is
  // returned.
  EXPECT_EQ(FileNamespace::Open(files(), dir_ / "nowhere", &error), nullptr);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

// The descriptor handed out moves bytes as asked: its access mode, and
// blocking I/O (the open itself never blocks on what it finds).
TEST_F(FileNamespaceTest, OpenedFilesHaveTheAccessAskedForAndBlock) {
  struct FlagCase {
    std::u16string path;
    int flags;
    bool existed;
  };
  // The order matters: the third row creates new.dat, where O_EXCL requires that it is not there
  // yet, and the fourth opens that same file.
  const FlagCase cases[] = {
      {u"\\flashdisk\\readme.txt", O_RDONLY, true},
      {u"\\FLASHDISK\\README.TXT", O_RDWR, true},
      {u"\\windows\\new.dat", O_WRONLY | O_CREAT | O_EXCL, false},
      {u"\\windows\\new.dat", O_RDWR | O_TRUNC, true},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8Replacing(c.path));
    UniqueFd fd;
    // Starts as the opposite of the expected value, so the check fails if OpenFile leaves it
    // untouched.
    bool existed = !c.existed;
    ASSERT_EQ(names_->OpenFile(c.path, c.flags, 0644, &fd, &existed), ERROR_SUCCESS);
    EXPECT_EQ(existed, c.existed);
    const int status = ::fcntl(fd.get(), F_GETFL);
    // F_GETFL returns other status flags too; the mask leaves just the access mode to compare.
    EXPECT_EQ(status & O_ACCMODE, c.flags & O_ACCMODE);
    EXPECT_EQ(status & O_NONBLOCK, 0);
  }
}

TEST_F(FileNamespaceTest, AttributesComeFromTheHostEntry) {
  WriteHostFile(files() + "/Windows/locked.dat", "x");
  ASSERT_EQ(::chmod((files() + "/Windows/locked.dat").c_str(), 0444), 0);
  struct AttributeCase {
    std::u16string path;
    DWORD attributes;
    DWORD error;
  };
  // A trailing backslash is accepted for a folder. A link inside the tree reports its target's
  // attributes, so inlink is a directory, while one that leads outside gives an error and no
  // attributes.
  const AttributeCase cases[] = {
      {u"\\", FILE_ATTRIBUTE_DIRECTORY, ERROR_SUCCESS},
      {u"\\USB HD", FILE_ATTRIBUTE_DIRECTORY, ERROR_SUCCESS},
      {u"\\usb hd\\", FILE_ATTRIBUTE_DIRECTORY, ERROR_SUCCESS},
      {u"\\windows", FILE_ATTRIBUTE_DIRECTORY, ERROR_SUCCESS},
      {u"\\flashdisk\\readme.txt", FILE_ATTRIBUTE_NORMAL, ERROR_SUCCESS},
      {u"\\windows\\locked.dat", FILE_ATTRIBUTE_READONLY, ERROR_SUCCESS},
      {u"\\inlink", FILE_ATTRIBUTE_DIRECTORY, ERROR_SUCCESS},
      {u"\\windows\\none.dat", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {u"\\none\\none.dat", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {u"\\escape_dir", INVALID_FILE_ATTRIBUTES, ERROR_ACCESS_DENIED},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8Replacing(c.path));
    // Cleared for each row, because the rows that succeed expect the last error still to be
    // ERROR_SUCCESS afterwards.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetFileAttributesW(c.path.c_str()), c.attributes);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(FileNamespaceTest, DeleteRemovesFilesAndLinksOnly) {
  WriteHostFile(files() + "/Windows/locked.dat", "x");
  // On a POSIX host, removing a name depends on the folder's permissions and not on the file's.
  // The refusal expected below therefore has to come from a check of the read-only state before
  // the delete.
  ASSERT_EQ(::chmod((files() + "/Windows/locked.dat").c_str(), 0444), 0);
  EXPECT_TRUE(DeleteFileW(u"\\FLASHDISK\\README.TXT"));
  EXPECT_FALSE(std::filesystem::exists(files() + "/FlashDisk/Readme.TXT"));

  EXPECT_TRUE(DeleteFileW(u"\\escape_file"));  // the link itself, not its target
  // is_symlink looks at the link itself, whereas exists would follow it to the target.
  EXPECT_FALSE(std::filesystem::is_symlink(files() + "/escape_file"));
  EXPECT_EQ(ReadHostFile(dir_ / "outside/secret.txt"), "secret");

  struct DeleteCase {
    std::u16string path;
    DWORD error;
  };
  // A link is removed when it is the last name of the path, as above. When it is a folder on the
  // way, as escape_dir is here, it is followed and refused for leading outside.
  const DeleteCase refused[] = {
      {u"\\windows", ERROR_ACCESS_DENIED},
      {u"\\windows\\locked.dat", ERROR_ACCESS_DENIED},
      {u"\\windows\\none.dat", ERROR_FILE_NOT_FOUND},
      {u"\\escape_dir\\secret.txt", ERROR_ACCESS_DENIED},
      {u"\\", ERROR_ACCESS_DENIED},
  };
  for (const DeleteCase& c : refused) {
    SCOPED_TRACE(Utf16ToUtf8Replacing(c.path));
    EXPECT_FALSE(DeleteFileW(c.path.c_str()));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The error codes alone do not show that nothing was removed, so the files behind two refused
  // deletes are looked up on the host.
  EXPECT_TRUE(std::filesystem::exists(files() + "/Windows/locked.dat"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "outside/secret.txt"));
}

// Uses no fixture, so there is no tree. With no namespace installed, the three calls must each
// fail in their own way (an invalid handle, invalid attributes, FALSE) but with the same code,
// ERROR_NOT_READY.
TEST(FileNamespaceServices, CallsWithoutANamespaceAreNotReady) {
  ServicesGuard guard;
  CurrentServices().files = nullptr;
  EXPECT_EQ(CreateFileW(u"\\a.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  EXPECT_EQ(GetFileAttributesW(u"\\a.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  EXPECT_FALSE(DeleteFileW(u"\\a.txt"));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
}

}  // namespace
}  // namespace nimbrel::host
