/*
 * Checks how an OPENFILENAMEW record becomes a FileRequest and how a chosen path is written back
 * into the record. The fixture owns a 32 character name buffer and a record that points at it. A
 * test adjusts the record, reads it with ReadFileRequest and, where the answer matters, hands that
 * request together with a choice to WriteFileChoice. The record has to be set up before it is
 * read, because the write is given the request as well as the record.
 */
#include "ui/file_dialog.h"

#include <gtest/gtest.h>

#include <array>

namespace nimbrel::ui {
namespace {

// "Description\0pattern\0 ... \0" as the caller builds it.
constexpr WCHAR kFilter[] = u"i.MX6 os image\0*.bin\0Config block\0*.cfg\0";

class FileDialogRecordTest : public ::testing::Test {
 protected:
  // Starts from a valid record with an empty name and the first of two filters, so a test changes
  // just the fields it is about. nMaxFile counts characters, not bytes.
  FileDialogRecordTest() {
    file.fill(u'\0');
    record.lStructSize = kOpenFileNameTargetSize;
    record.lpstrFilter = kFilter;
    record.nFilterIndex = 1;
    record.lpstrFile = file.data();
    record.nMaxFile = static_cast<DWORD>(file.size());
  }

  // Reads the record as a save request. ASSERT cannot be used in a function that returns a value,
  // so a refused record fails the test and yields a default request instead of dereferencing an
  // empty optional.
  FileRequest Read() {
    std::optional<FileRequest> request = ReadFileRequest(record, true);
    EXPECT_TRUE(request.has_value());
    return request.value_or(FileRequest{});
  }

  std::array<WCHAR, 32> file;
  OPENFILENAMEW record{};
};

TEST_F(FileDialogRecordTest, ReadsFiltersNameAndTexts) {
  std::u16string name = u"Backup.cfg";
  std::copy(name.begin(), name.end(), file.begin());
  record.lpstrTitle = u"Save Section As";
  record.lpstrDefExt = u"cfg";
  record.lpstrInitialDir = u"\\USB HD\\IMAGES";
  record.nFilterIndex = 2;
  // 0x800 and 0x4, which read back unchanged as 0x804.
  record.Flags = OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;

  FileRequest request = Read();
  EXPECT_TRUE(request.save);
  ASSERT_EQ(request.filters.size(), 2u);
  EXPECT_EQ(request.filters[0].description, u"i.MX6 os image");
  EXPECT_EQ(request.filters[0].pattern, u"*.bin");
  EXPECT_EQ(request.filters[1].pattern, u"*.cfg");
  EXPECT_EQ(request.filter_index, 2u);
  EXPECT_EQ(request.initial_name, u"Backup.cfg");
  EXPECT_EQ(request.initial_dir, u"\\USB HD\\IMAGES");
  EXPECT_EQ(request.title, u"Save Section As");
  EXPECT_EQ(request.default_ext, u"cfg");
  EXPECT_EQ(request.flags, 0x804u);
}

// Filter indices count from 1 and kFilter holds two pairs, so 0 lies below the range and 3 above
// it. Both are read as 1 instead of being refused.
TEST_F(FileDialogRecordTest, FilterIndexOutOfRangeMeansTheFirst) {
  for (DWORD index : {0u, 3u}) {
    record.nFilterIndex = index;
    EXPECT_EQ(Read().filter_index, 1u) << index;
  }
}

TEST_F(FileDialogRecordTest, RefusesMalformedRecords) {
  OPENFILENAMEW wrong_size = record;
  // lStructSize has to carry kOpenFileNameTargetSize; the host's own sizeof is refused.
  wrong_size.lStructSize = sizeof(OPENFILENAMEW);
  OPENFILENAMEW no_buffer = record;
  no_buffer.lpstrFile = nullptr;
  OPENFILENAMEW unterminated_name = record;
  // The copied records share this buffer. Filling all 32 characters leaves no terminator at which
  // the name could end.
  file.fill(u'a');
  OPENFILENAMEW pattern_missing = record;
  // The description is followed directly by the empty string that ends the list, so its pattern is
  // missing.
  static constexpr WCHAR kHalfFilter[] = u"Only a description\0";
  pattern_missing.lpstrFilter = kHalfFilter;

  EXPECT_FALSE(ReadFileRequest(wrong_size, false));
  EXPECT_FALSE(ReadFileRequest(no_buffer, false));
  EXPECT_FALSE(ReadFileRequest(unterminated_name, false));
  // An empty name is terminated again, so the next refusal is due to the filter and the unchanged
  // record is accepted.
  file[0] = u'\0';
  EXPECT_FALSE(ReadFileRequest(pattern_missing, false));
  EXPECT_TRUE(ReadFileRequest(record, false));
}

TEST_F(FileDialogRecordTest, WritesPathOffsetsAndFilterIndex) {
  FileRequest request = Read();
  ASSERT_TRUE(WriteFileChoice({u"\\USB HD\\V2\\nk.bin", 2}, request, &record));
  EXPECT_EQ(std::u16string(file.data()), u"\\USB HD\\V2\\nk.bin");
  // The last backslash is at 10, so the name starts at 11; the dot is at 13, so the extension
  // starts at 14.
  EXPECT_EQ(record.nFileOffset, 11);
  EXPECT_EQ(record.nFileExtension, 14);
  EXPECT_EQ(record.nFilterIndex, 2u);
}

TEST_F(FileDialogRecordTest, AddsTheDefaultExtensionOnlyToANameWithout) {
  record.lpstrDefExt = u"cfg";
  FileRequest request = Read();
  struct Case {
    std::u16string chosen;
    std::u16string written;
  } cases[] = {
      {u"\\x\\Backup", u"\\x\\Backup.cfg"},
      {u"\\x.y\\Backup", u"\\x.y\\Backup.cfg"},  // the dot of a folder does not count
      {u"\\x\\Backup.reg", u"\\x\\Backup.reg"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileChoice({c.chosen, 1}, request, &record)) << std::string(c.chosen.begin(), c.chosen.end());
    EXPECT_EQ(std::u16string(file.data()), c.written);
    // Works for these cases because their extensions have three letters: \x\Backup.cfg has 13
    // characters and its extension starts at 10.
    EXPECT_EQ(record.nFileExtension, c.written.size() - 3);
  }
}

TEST_F(FileDialogRecordTest, NoExtensionPointsAtTheTerminator) {
  FileRequest request = Read();
  ASSERT_TRUE(WriteFileChoice({u"\\dir\\name", 1}, request, &record));
  EXPECT_EQ(record.nFileOffset, 5);
  EXPECT_EQ(record.nFileExtension, 9);
}

TEST_F(FileDialogRecordTest, WritesTheFileTitleWhenAskedFor) {
  std::array<WCHAR, 8> title{};
  record.lpstrFileTitle = title.data();
  record.nMaxFileTitle = static_cast<DWORD>(title.size());
  FileRequest request = Read();
  ASSERT_TRUE(WriteFileChoice({u"\\a\\nk.bin", 1}, request, &record));
  EXPECT_EQ(std::u16string(title.data()), u"nk.bin");
  // With its terminator this name needs 12 characters and the title buffer has 8, whereas nk.bin
  // needed 7.
  EXPECT_FALSE(WriteFileChoice({u"\\a\\toolong.bin", 1}, request, &record));
  EXPECT_EQ(std::u16string(file.data()), u"\\a\\nk.bin");  // untouched
}

TEST_F(FileDialogRecordTest, RefusesChoicesThatDoNotFit) {
  FileRequest request = Read();
  std::u16string too_long(file.size(), u'a');
  EXPECT_FALSE(WriteFileChoice({too_long, 1}, request, &record));  // no room for the terminator
  EXPECT_FALSE(WriteFileChoice({u"", 1}, request, &record));
  // The record has two filters, and a choice outside 1 to 2 is refused here, not replaced by 1 as
  // it is when reading.
  EXPECT_FALSE(WriteFileChoice({u"\\a.bin", 3}, request, &record));
  EXPECT_FALSE(WriteFileChoice({u"\\a.bin", 0}, request, &record));
  EXPECT_EQ(file[0], u'\0');
  EXPECT_EQ(record.nFilterIndex, 1u);
  // 31 characters and the terminator fill the 32 character buffer exactly.
  EXPECT_TRUE(WriteFileChoice({too_long.substr(1), 1}, request, &record));
}

}  // namespace
}  // namespace nimbrel::ui
