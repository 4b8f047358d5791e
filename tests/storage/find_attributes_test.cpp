/*
 * Checks how the simulated CE file calls search directories and keep attributes and file times.
 * gtest builds a new fixture for each test, so each starts with a module_ of its own. Files are
 * put in place with MakeFile under CE paths, or with WriteHostFile straight into the module's host
 * folder, and the tests then compare what the calls report. GetLastError is read right after a
 * failing call, before another call can replace the code.
 */
#include <gtest/gtest.h>

#include "ce/windows.h"
#include "storage_test_support.h"

namespace nimbrel::testing {
namespace {

class FindAttributesTest : public ::testing::Test {
 protected:
  ModuleFixture module_{Imx6Config()};
};

TEST_F(FindAttributesTest, SearchListsMatchesInNameOrder) {
  MakeFile(u"\\Hard Disk\\b.txt", "");
  MakeFile(u"\\Hard Disk\\A.bin", "");
  MakeFile(u"\\Hard Disk\\c.TXT", "");
  ASSERT_TRUE(CreateDirectoryW(u"\\Hard Disk\\dir", nullptr));
  // The files were made in the order b, A, c, so this order comes from the search and not from
  // creation.
  EXPECT_EQ(Find(u"\\Hard Disk\\*"), (std::vector<std::u16string>{u"A.bin", u"b.txt", u"c.TXT", u"dir"}));
  EXPECT_EQ(Find(u"\\hard disk\\*.txt"), (std::vector<std::u16string>{u"b.txt", u"c.TXT"}));
  EXPECT_EQ(Find(u"\\Hard Disk\\?.bin"), (std::vector<std::u16string>{u"A.bin"}));
  // Without a wildcard the path names the folder's own entry, not its contents, and the stored
  // spelling comes back.
  EXPECT_EQ(Find(u"\\HARD DISK"), (std::vector<std::u16string>{u"Hard Disk"}));
  // Host names that differ only in case: a plain name finds the file an open would open.
  MakeFile(u"\\Hard Disk\\abc.txt", "lower");
  // Written on the host side so that both spellings exist side by side, which needs a
  // case-sensitive host file system.
  WriteHostFile(module_.dir() / "files" / "Hard Disk" / "ABC.txt", "upper");
  EXPECT_EQ(Find(u"\\Hard Disk\\abc.txt"), (std::vector<std::u16string>{u"abc.txt"}));
  EXPECT_EQ(Find(u"\\Hard Disk\\ABC.txt"), (std::vector<std::u16string>{u"ABC.txt"}));
  // No entry is spelled exactly like this, so a match that ignores case decides. ABC.txt also
  // comes first in code order, 'B' being 0x42 and 'b' 0x62.
  EXPECT_EQ(Find(u"\\Hard Disk\\Abc.txt"), (std::vector<std::u16string>{u"ABC.txt"}));

  WIN32_FIND_DATAW data;
  // An empty directory and a missing one fail with different codes, and the empty one lists no .
  // or .. entry.
  EXPECT_EQ(FindFirstFileW(u"\\Hard Disk\\dir\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_EQ(FindFirstFileW(u"\\Hard Disk\\missing\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(FindFirstFileW(u"\\Hard Disk\\..\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FindAttributesTest, EntriesCarrySizeAndVolumeInTheirObjectId) {
  MakeFile(u"\\Hard Disk\\f", std::string(20000, 'x'));
  MakeFile(u"\\FlashDisk\\g", "g");
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(u"\\Hard Disk\\f", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  EXPECT_EQ(data.nFileSizeLow, 20000u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  // The bits above kObjectIdVolumeShift number the volume: 1 for Hard Disk here, 0 for FlashDisk
  // below.
  EXPECT_EQ(data.dwOID >> kObjectIdVolumeShift, 1u);
  search = FindFirstFileW(u"\\FlashDisk\\g", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  EXPECT_EQ(data.dwOID >> kObjectIdVolumeShift, 0u);
}

TEST_F(FindAttributesTest, CreateDirectoryReportsAnExistingEntry) {
  ASSERT_TRUE(CreateDirectoryW(u"\\Hard Disk\\d", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"\\hard disk\\D", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(u"\\Hard Disk", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // x does not exist and the call makes no missing parents, so the error is about the path and not
  // about y.
  EXPECT_FALSE(CreateDirectoryW(u"\\Hard Disk\\x\\y", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FindAttributesTest, AttributesSurviveARoundTrip) {
  MakeFile(u"\\Hard Disk\\f", "x");
  ASSERT_TRUE(CreateDirectoryW(u"\\Hard Disk\\d", nullptr));
  // Rows run in order on the same two entries, so a new set must replace the old one. The last row
  // passes READONLY alone for d: DIRECTORY stays, HIDDEN from the row before goes.
  struct Case {
    const char16_t* path;
    DWORD set;
    DWORD expected;
  } cases[] = {
      {u"\\Hard Disk\\f", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {u"\\Hard Disk\\f", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM},
      {u"\\Hard Disk\\f", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
      {u"\\Hard Disk\\d", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {u"\\Hard Disk\\d", FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetFileAttributesW(c.path, c.set)) << GetLastError();
    EXPECT_EQ(GetFileAttributesW(c.path), c.expected);
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(c.path, &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    EXPECT_EQ(data.dwFileAttributes, c.expected);
  }
  // A read-only directory still takes new entries, as on FAT.
  MakeFile(u"\\Hard Disk\\d\\inside", "i");
  // A read-only file refuses writers.
  ASSERT_TRUE(SetFileAttributesW(u"\\Hard Disk\\f", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(CreateFileW(u"\\Hard Disk\\f", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(FindAttributesTest, CreateFileKeepsTheAttributesAskedFor) {
  MakeFile(u"\\Hard Disk\\h", "x", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetFileAttributesW(u"\\Hard Disk\\h"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
}

TEST_F(FindAttributesTest, AllThreeTimesSurviveARoundTrip) {
  // Ticks of 100 ns since 1601, in the order creation, last access, last write. The three differ
  // within a row, so a swapped pair would show.
  const uint64_t table[][3] = {
      {0x01D9A1B2C3D4E5F6, 0x01D9A1B2C3D4E5F7, 0x01D9A1B2C3D4E5F8},  // 2023, 100 ns apart
      {0, 1, 2},                                                   // 1601
      {0x7FFFFFFFFFFFFFFF, 0x0123456789ABCDEF, 0x7FFFFFFFFFFFFFFE},  // beyond what the host keeps
  };
  for (const auto& times : table) {
    MakeFile(u"\\Hard Disk\\t", "x", FILE_ATTRIBUTE_READONLY);
    // The read-only attribute binds later opens, not the handle that creates the file, so
    // SetFileTime still works through it.
    HANDLE file = CreateFileW(u"\\Hard Disk\\t2", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const FILETIME c = Time(times[0]), a = Time(times[1]), w = Time(times[2]);
    ASSERT_TRUE(SetFileTime(file, &c, &a, &w)) << GetLastError();
    CloseHandle(file);
    file = CreateFileW(u"\\Hard Disk\\t2", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME c2, a2, w2;
    ASSERT_TRUE(GetFileTime(file, &c2, &a2, &w2));
    char byte;
    DWORD got;
    ReadFile(file, &byte, 1, &got, nullptr);  // reading leaves the times alone
    CloseHandle(file);
    EXPECT_EQ(Ticks(c2), times[0]);
    EXPECT_EQ(Ticks(a2), times[1]);
    EXPECT_EQ(Ticks(w2), times[2]);
    WIN32_FIND_DATAW data;
    // This search runs after the byte was read and the file closed, so it would show an access
    // time moved by the read. GetFileTime above ran before the read.
    HANDLE search = FindFirstFileW(u"\\Hard Disk\\t2", &data);
    FindClose(search);
    EXPECT_EQ(Ticks(data.ftLastWriteTime), times[2]);
    EXPECT_EQ(Ticks(data.ftLastAccessTime), times[1]);
    // The read-only attribute goes first because it would make the deletion fail, and the next row
    // creates both names again.
    SetFileAttributesW(u"\\Hard Disk\\t", FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW(u"\\Hard Disk\\t2", FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(u"\\Hard Disk\\t");
    DeleteFileW(u"\\Hard Disk\\t2");
  }
}

TEST_F(FindAttributesTest, WritingAFileMovesItsLastWriteTime) {
  HANDLE file = CreateFileW(u"\\Hard Disk\\w", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // A time in the year 2000, so the write below has to give a larger value from the present clock.
  const FILETIME old = Time(0x01C0000000000000);
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &old));
  DWORD written;
  ASSERT_TRUE(WriteFile(file, "data", 4, &written, nullptr));
  FILETIME now;
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &now));
  EXPECT_GT(Ticks(now), Ticks(old));
  CloseHandle(file);
  // SetFileTime needs write access, which this handle was not opened with.
  HANDLE reader = CreateFileW(u"\\Hard Disk\\w", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(SetFileTime(reader, &old, &old, &old));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
}

}  // namespace
}  // namespace nimbrel::testing
