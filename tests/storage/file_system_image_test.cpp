/*
 * Exercises the backup of a store's volumes into one image file and the restore from it. The
 * helpers decode and patch raw image bytes, so the tests can check an image field by field and
 * also build damaged ones. The fixture's Backup and Restore reach the image through the module's
 * namespace, while ImageBytes and SetImageBytes use the same file from the host side. A typical
 * test fills a volume, backs it up, alters the image or the volume, restores and compares. Several
 * tests keep a file on the volume to show that a refused image changed nothing.
 */
#include "src/common/file_system_image.h"

#include <gtest/gtest.h>

#include "host/handle_table.h"
#include "host/utf_convert.h"
#include "sim/storage_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "ce/windows.h"
#include "storage_test_support.h"

namespace nimbrel::testing {
namespace {

// An image is one header, then for each partition a record followed by its entries, with a file's
// content directly after its entry. One empty volume therefore takes 344 + 296 + 560 = 1200 bytes.
constexpr size_t kHeader = 344;
constexpr size_t kRecord = 296;
constexpr size_t kEntry = 560;
constexpr const char16_t* kImage = u"\\USB HD\\IMAGES\\fs.img";

// Reads four bytes, lowest first: "HSXK" (48 53 58 4B) gives 0x4B585348. The casts to unsigned
// keep a byte of 0x80 or more from spreading its sign over the higher bits, and the top byte is
// widened first so that the shift does not run into the sign bit of an int.
uint32_t Word(const std::string& d, size_t at) {
  return static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8 | static_cast<uint8_t>(d[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3])) << 24;
}
uint64_t Quad(const std::string& d, size_t at) { return Word(d, at) | uint64_t{Word(d, at + 4)} << 32; }
// Stops at the first zero or after `characters` units, so a field without a terminator comes back
// at full length.
std::u16string Text(const std::string& d, size_t at, size_t characters) {
  std::u16string text;
  for (size_t i = 0; i < characters; ++i) {
    const char16_t c = static_cast<char16_t>(Word(d, at + 2 * i) & 0xFFFF);
    if (c == 0) break;
    text += c;
  }
  return text;
}
// Fills the whole field, with zeros after the text, so nothing of a longer old name remains. A
// text as long as the field leaves no terminator, which NamesWithoutTerminatorFail relies on.
void PutText(std::string* d, size_t at, std::u16string_view text, size_t characters) {
  for (size_t i = 0; i < characters; ++i) {
    const char16_t c = i < text.size() ? text[i] : 0;
    (*d)[at + 2 * i] = static_cast<char>(c & 0xFF);
    (*d)[at + 2 * i + 1] = static_cast<char>(c >> 8);
  }
}

struct Entry {
  DWORD attributes;
  uint64_t created, accessed, written;
  std::string content;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::u16string, Entry>;

// Walks down from `dir` and stores what it meets under the full path. Folder times are stored as 0
// and so take no part in a comparison. `dir` itself is not added, and a folder that cannot be
// searched adds nothing.
void Collect(const std::u16string& dir, Tree* tree) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((dir + u"\\*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::u16string path = dir + u"\\" + data.cFileName;
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    (*tree)[path] = Entry{data.dwFileAttributes, directory ? 0 : Ticks(data.ftCreationTime),
                          directory ? 0 : Ticks(data.ftLastAccessTime), directory ? 0 : Ticks(data.ftLastWriteTime),
                          directory ? std::string() : ReadModuleFile(path.c_str())};
    if (directory) Collect(path, tree);
  } while (FindNextFileW(search, &data));
  FindClose(search);
}

Tree Snapshot(const std::u16string& volume) {
  Tree tree;
  Collect(volume, &tree);
  return tree;
}

// The three times lie 11 ticks apart, so a mix-up between them would show. They are set after the
// write, which could otherwise change them again, and the attributes are given at creation, so the
// same handle can still write to a file that becomes read-only.
void MakeTimedFile(const std::u16string& path, const std::string& content, DWORD attributes, uint64_t base) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written;
  ASSERT_TRUE(WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  const FILETIME c = Time(base), a = Time(base + 11), w = Time(base + 22);
  ASSERT_TRUE(SetFileTime(file, &c, &a, &w));
  CloseHandle(file);
}

class FileSystemImageTest : public ::testing::Test {
 protected:
  // CREATE_ALWAYS empties an image left by an earlier call, so a backup refused before its first
  // write leaves a file with no bytes. The handle is closed before the result is returned, so the
  // caller may reopen the image.
  BOOL Backup(const char16_t* image = kImage, const char16_t* profile = u"BootMMC") {
    HANDLE file = CreateFileW(image, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    const BOOL ok = BackupFileSystem(file, u"DSK1:", profile);
    CloseHandle(file);
    return ok;
  }
  BOOL Restore(BOOL recreate, const char16_t* image = kImage) {
    HANDLE file = CreateFileW(image, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    const BOOL ok = RestoreFileSystem(file, u"DSK1:", recreate);
    CloseHandle(file);
    return ok;
  }
  // The host-side name of kImage. The image lies under \USB HD and not under \Hard Disk, because
  // an image on the store itself is refused.
  std::filesystem::path ImageHostPath() const { return module_.dir() / "files" / "USB HD" / "IMAGES" / "fs.img"; }
  std::string ImageBytes() const { return ReadHostFile(ImageHostPath()); }
  void SetImageBytes(const std::string& bytes) { WriteHostFile(ImageHostPath(), bytes); }

  // Two partitions: "First" of 100000 sectors at \Hard Disk, "Second" over
  // the rest at \Hard Disk2.
  void MakeTwoPartitions() {
    HANDLE store = OpenStore(u"DSK1:");
    ASSERT_TRUE(DismountStore(store));
    ASSERT_TRUE(FormatStore(store));
    ASSERT_TRUE(CreatePartitionEx(store, u"First", 0x0B, 100000));
    STOREINFO info = {};
    info.cbSize = sizeof info;
    // Asked after First exists, so the answer is the space left for Second: 8388608 - 0x50000 -
    // 100000 = 7960928 sectors.
    ASSERT_TRUE(GetStoreInfo(store, &info));
    ASSERT_TRUE(CreatePartitionEx(store, u"Second", 0x0C, info.snBiggestPartCreatable));
    CloseHandle(store);
  }

  ModuleFixture module_{Imx6Config()};
};

TEST_F(FileSystemImageTest, EmptyVolumeGivesTheHeaderOneRecordAndOneEntry) {
  ASSERT_TRUE(Backup());
  const std::string image = ImageBytes();
  ASSERT_EQ(image.size(), kHeader + kRecord + kEntry);
  EXPECT_EQ(image.substr(0, 4), "HSXK");
  const uint32_t fixed[] = {0x4B585348, 2, 344, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(Word(image, 4 * i), fixed[i]) << i;
  EXPECT_EQ(Text(image, 36, 32), u"Hard Disk");
  // The name takes 18 bytes and its terminator 2, which leaves 44 of the field's 64 bytes; they
  // must be zero, not leftover memory.
  EXPECT_EQ(image.substr(36 + 20, 44), std::string(44, '\0'));
  EXPECT_EQ(Word(image, 100), 240u);
  EXPECT_EQ(Text(image, 104, 8), u"DSK1:");
  EXPECT_EQ(Quad(image, 300), 0u);
  EXPECT_EQ(Word(image, 328), 1u);
  EXPECT_EQ(Word(image, 340), 0u);
  const size_t record = kHeader;
  EXPECT_EQ(Word(image, record), 0u);  // used bytes
  EXPECT_EQ(Text(image, record + 4, 32), u"Part00");
  EXPECT_EQ(Text(image, record + 132, 64), u"\\Hard Disk");
  EXPECT_EQ(Quad(image, record + 264), ~uint64_t{0});  // the rest of the store
  EXPECT_EQ(static_cast<uint8_t>(image[record + 292]), 0x0B);
  const size_t entry = kHeader + kRecord;
  EXPECT_EQ(Word(image, entry) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(Text(image, entry + 40, 260), u"\\Hard Disk");
}

TEST_F(FileSystemImageTest, FileContentFollowsItsEntry) {
  std::string content(20000, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values, zero included, before it repeats;
  // copying that stops at a zero byte would be caught.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  MakeTimedFile(u"\\Hard Disk\\big.bin", content, FILE_ATTRIBUTE_ARCHIVE, 0x01D0000000000000);
  ASSERT_TRUE(Backup());
  const std::string image = ImageBytes();
  // 344 + 296 + 2 * 560 + 20000 = 21760 bytes: the first entry is the volume folder's, the second
  // the file's.
  ASSERT_EQ(image.size(), kHeader + kRecord + 2 * kEntry + 20000);
  EXPECT_EQ(Word(image, kHeader), 20000u);
  const size_t entry = kHeader + kRecord + kEntry;
  EXPECT_EQ(Text(image, entry + 40, 260), u"\\Hard Disk\\big.bin");
  EXPECT_EQ(Word(image, entry), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(Quad(image, entry + 4), 0x01D0000000000000u);
  EXPECT_EQ(Quad(image, entry + 12), 0x01D000000000000Bu);
  EXPECT_EQ(Quad(image, entry + 20), 0x01D0000000000016u);
  // The size is split, high half at 28 and low half at 32.
  EXPECT_EQ(Word(image, entry + 28), 0u);
  EXPECT_EQ(Word(image, entry + 32), 20000u);
  EXPECT_EQ(image.substr(entry + kEntry), content);
}

TEST_F(FileSystemImageTest, TwoPartitionsRoundTrip) {
  MakeTwoPartitions();
  ASSERT_TRUE(CreateDirectoryW(u"\\Hard Disk\\docs", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"\\Hard Disk\\docs\\deep", nullptr));
  MakeTimedFile(u"\\Hard Disk\\docs\\a.txt", "alpha", FILE_ATTRIBUTE_ARCHIVE, 0x01D1000000000000);
  MakeTimedFile(u"\\Hard Disk\\docs\\deep\\ro.bin", std::string(9000, 'r'),
                FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, 0x01D2000000000000);
  ASSERT_TRUE(SetFileAttributesW(u"\\Hard Disk\\docs\\deep", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM));
  MakeTimedFile(u"\\Hard Disk\\empty", "", FILE_ATTRIBUTE_NORMAL, 0x01D3000000000000);
  MakeTimedFile(u"\\Hard Disk2\\second.dat", "second", FILE_ATTRIBUTE_ARCHIVE, 0x01D4000000000000);
  const Tree first = Snapshot(u"\\Hard Disk");
  const Tree second = Snapshot(u"\\Hard Disk2");
  // docs, a.txt, deep, ro.bin and empty; the volume folder is not in a snapshot, though the image
  // has an entry for it.
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(second.size(), 1u);

  ASSERT_TRUE(Backup());
  const std::string image = ImageBytes();
  EXPECT_EQ(Word(image, 328), 2u);
  // First record, its 6 entries (the volume, then depth first), the second.
  EXPECT_EQ(Text(image, kHeader + 4, 32), u"First");
  EXPECT_EQ(Quad(image, kHeader + 264), 100000u);
  EXPECT_EQ(Word(image, kHeader), 5u + 9000u);
  std::vector<std::u16string> paths;
  size_t at = kHeader + kRecord;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(Text(image, at + 40, 260));
    // A file's content lies between its entry and the next, while a folder has none. After six
    // entries `at` is 640 + 6 * 560 + 9005 = 13005, the start of the second record.
    at += kEntry + ((Word(image, at) & FILE_ATTRIBUTE_DIRECTORY) ? 0 : Word(image, at + 32));
  }
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"\\Hard Disk", u"\\Hard Disk\\docs", u"\\Hard Disk\\docs\\a.txt",
                                                u"\\Hard Disk\\docs\\deep", u"\\Hard Disk\\docs\\deep\\ro.bin",
                                                u"\\Hard Disk\\empty"}));
  EXPECT_EQ(Text(image, at + 4, 32), u"Second");
  // The last partition's size is recorded as all ones and not as 7960928 sectors; the re-creation
  // further down still arrives at that number.
  EXPECT_EQ(Quad(image, at + 264), ~uint64_t{0});
  EXPECT_EQ(Text(image, at + kRecord + 40, 260), u"\\Hard Disk2");

  // Changes made after the backup are undone by the restore.
  MakeFile(u"\\Hard Disk\\later.txt", "later");
  ASSERT_TRUE(SetFileAttributesW(u"\\Hard Disk\\docs\\deep\\ro.bin", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(DeleteFileW(u"\\Hard Disk\\docs\\deep\\ro.bin"));
  MakeFile(u"\\Hard Disk2\\second.dat", "changed");
  ASSERT_TRUE(Restore(FALSE));
  EXPECT_EQ(Snapshot(u"\\Hard Disk"), first);
  EXPECT_EQ(Snapshot(u"\\Hard Disk2"), second);
  // Each existing volume was formatted FAT32 with 4 KiB clusters, 512 root entries, two FATs, flags 0x12.
  const sim::VolumeFormat fat32{4096, 512, 32, 2, 0x12};
  const std::vector<sim::StoreState> stores = module_.session().storage().Stores();
  for (const sim::PartitionState& partition : stores.at(0).partitions) {
    EXPECT_EQ(partition.last_format, fat32) << host::Utf16ToUtf8Replacing(partition.name);
  }

  // Re-creating the partitions gives the same layout and contents.
  ASSERT_TRUE(Restore(TRUE));
  EXPECT_EQ(Snapshot(u"\\Hard Disk"), first);
  EXPECT_EQ(Snapshot(u"\\Hard Disk2"), second);
  HANDLE store = OpenStore(u"DSK1:");
  PARTINFO part = {};
  part.cbSize = sizeof part;
  HANDLE search = FindFirstPartition(store, &part);
  EXPECT_EQ(std::u16string(part.szPartitionName), u"First");
  EXPECT_EQ(part.snNumSectors, 100000u);
  ASSERT_TRUE(FindNextPartition(search, &part));
  EXPECT_EQ(std::u16string(part.szPartitionName), u"Second");
  EXPECT_EQ(part.snNumSectors, 8388608u - 0x50000u - 100000u);
  FindClosePartition(search);
  CloseHandle(store);
}

TEST_F(FileSystemImageTest, RestoreLeavesTheFilePointerAfterWhatItRead) {
  MakeFile(u"\\Hard Disk\\f", "abc");
  ASSERT_TRUE(Backup());
  std::string image = ImageBytes();
  const size_t length = image.size();
  SetImageBytes(image + "tail");
  HANDLE file = CreateFileW(kImage, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The tail is a short record: the end of the file for the restore.
  EXPECT_FALSE(RestoreFileSystem(file, u"DSK1:", FALSE));
  CloseHandle(file);
  SetImageBytes(image);
  file = CreateFileW(kImage, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(RestoreFileSystem(file, u"DSK1:", FALSE));
  // The pointer stands at the end of what was used: 640 + 2 * 560 + 3 = 1763 bytes.
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), length);
  CloseHandle(file);
}

TEST_F(FileSystemImageTest, TruncatedImagesFail) {
  MakeFile(u"\\Hard Disk\\f", std::string(10000, 'f'));
  ASSERT_TRUE(Backup());
  const std::string image = ImageBytes();
  const size_t content = kHeader + kRecord + 2 * kEntry;
  // The cuts fall in the middle of the file's content, one byte before it starts, one byte into
  // the file's entry, inside the partition record and inside the header.
  for (size_t cut : {content + 5000, content - 1, kHeader + kRecord + kEntry + 1, kHeader + 100, size_t{10}}) {
    SetImageBytes(image.substr(0, cut));
    EXPECT_FALSE(Restore(FALSE)) << cut;
  }
}

TEST_F(FileSystemImageTest, BadHeadersChangeNothing) {
  ASSERT_TRUE(Backup());
  const std::string good = ImageBytes();
  // Made after the backup, so it is not in the image: a restore that formatted the volume before
  // noticing the bad header would lose it for good.
  MakeFile(u"\\Hard Disk\\keep.txt", "keep");
  // Each case replaces one word of a good header: the leading word, the 2 after it, the header's
  // own size, and the number of partitions.
  struct Case {
    size_t offset;
    uint32_t value;
  } cases[] = {{0, 0x4B585349}, {4, 1}, {8, 340}, {328, 0}};
  for (const Case& c : cases) {
    std::string bad = good;
    for (int i = 0; i < 4; ++i) bad[c.offset + i] = static_cast<char>(c.value >> (8 * i));
    SetImageBytes(bad);
    EXPECT_FALSE(Restore(FALSE)) << c.offset;
    EXPECT_FALSE(Restore(TRUE)) << c.offset;
    EXPECT_EQ(ReadModuleFile(u"\\Hard Disk\\keep.txt"), "keep");
  }
}

TEST_F(FileSystemImageTest, NamesWithoutTerminatorFail) {
  ASSERT_TRUE(Backup());
  const std::string good = ImageBytes();
  struct Case {
    size_t at;
    size_t characters;
  } cases[] = {{kHeader + 4, 32}, {kHeader + 132, 64}, {kHeader + kRecord + 40, 260}};
  for (const Case& c : cases) {
    std::string bad = good;
    // An A in each character of the field leaves no room for the terminator. The three fields are
    // the partition's name, its folder and the path of the first entry.
    PutText(&bad, c.at, std::u16string(c.characters, u'A'), c.characters);
    SetImageBytes(bad);
    EXPECT_FALSE(Restore(FALSE)) << c.at;
  }
}

// An image whose only entry after the volume folder is `path`, a file
// holding "evil".
std::string ImageWithEntry(const std::string& good, std::u16string_view path) {
  // The volume folder's entry serves as the pattern; its attributes, its path and the low byte of
  // its size are replaced, and the rest stays as the backup wrote it.
  std::string entry = good.substr(kHeader + kRecord, kEntry);
  for (int i = 0; i < 4; ++i) entry[i] = static_cast<char>(i == 0 ? FILE_ATTRIBUTE_ARCHIVE : 0);
  PutText(&entry, 40, path, 260);
  entry[32] = 4;
  return good + entry + "evil";
}

TEST_F(FileSystemImageTest, EntriesOutsideTheVolumeAreNeverWritten) {
  ASSERT_TRUE(Backup());
  const std::string good = ImageBytes();
  // The first path would end in \Windows and the third, which climbs two levels, in the root. The
  // third also begins with the volume in lower case, so it passes the name comparison and must
  // fail on its dots.
  for (const char16_t* path : {u"\\Hard Disk\\..\\Windows\\evil", u"\\Hard Disk\\.\\evil", u"\\hard disk\\a\\..\\..\\evil"}) {
    SetImageBytes(ImageWithEntry(good, path));
    EXPECT_FALSE(Restore(FALSE));
  }
  // Sharing only a prefix with the volume ends the volume's entries; an
  // entry after the last volume's would be dropped, so the image is refused.
  SetImageBytes(ImageWithEntry(good, u"\\Hard Disk2\\evil"));
  EXPECT_FALSE(Restore(FALSE));
  EXPECT_EQ(GetFileAttributesW(u"\\Windows\\evil"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(u"\\Hard Disk2\\evil"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(u"\\evil"), INVALID_FILE_ATTRIBUTES);
  // A matching name, without regard to case, is written.
  SetImageBytes(ImageWithEntry(good, u"\\HARD DISK\\fine"));
  EXPECT_TRUE(Restore(FALSE));
  EXPECT_EQ(ReadModuleFile(u"\\Hard Disk\\fine"), "evil");
}

// The rules themselves: the namespace refuses dot components on its own, so
// the restore above could not show whether the image check holds.
TEST(FsImagePathRules, VolumeMatchesUpToABackslashAndDotComponentsAreCaught) {
  // The two rules are independent: \Hard Disk\..\Windows counts as inside the volume by its name,
  // so the dot check is what stops it. \Hard Disk2 fails because the character after the match is
  // not a backslash. A dot component is exactly one or two dots, so ..a and ... pass.
  struct Case {
    const char16_t* path;
    bool in_volume;
    bool dot;
  } cases[] = {
      {u"\\Hard Disk", true, false},          {u"\\Hard Disk\\a.txt", true, false},
      {u"\\HARD DISK\\a", true, false},      {u"\\Hard Disk2\\a", false, false},
      {u"\\Hard Dis", false, false},          {u"\\Hard Disk\\..\\Windows", true, true},
      {u"\\Hard Disk\\.", true, true},       {u"\\Hard Disk\\a\\..", true, true},
      {u"\\Hard Disk\\..a\\.b", true, false}, {u"\\Hard Disk\\...", true, false},
  };
  for (const Case& c : cases) {
    const std::string name = host::Utf16ToUtf8Replacing(c.path);
    EXPECT_EQ(FsImagePathInVolume(c.path, u"\\Hard Disk"), c.in_volume ? TRUE : FALSE) << name;
    EXPECT_EQ(FsImagePathHasDotComponent(c.path), c.dot ? TRUE : FALSE) << name;
  }
  // An empty volume name must not match, although it is a prefix of the path.
  EXPECT_FALSE(FsImagePathInVolume(u"\\Hard Disk", u""));
  // A path is bad without a leading backslash, with an empty component (a doubled or trailing
  // backslash), or with a control character or one of / : * ? " < > | in it. The lone backslash is
  // accepted, as are spaces and letters outside ASCII.
  struct NameCase {
    const char16_t* path;
    bool bad;
  } names[] = {
      {u"\\Hard Disk\\a b.txt", false}, {u"\\Hard Disk\\ä", false},   {u"\\", false},
      {u"Hard Disk\\a", true},           {u"\\Hard Disk\\", true},     {u"\\Hard Disk\\\\a", true},
      {u"\\Hard Disk\\a\x1f", true},   {u"\\Hard Disk\\a/b", true},  {u"\\Hard Disk\\c:", true},
      {u"\\Hard Disk\\a*", true},       {u"\\Hard Disk\\a?", true},   {u"\\Hard Disk\\\"a\"", true},
      {u"\\Hard Disk\\<a>", true},      {u"\\Hard Disk\\a|b", true},
  };
  for (const NameCase& c : names) {
    EXPECT_EQ(FsImagePathHasBadName(c.path), c.bad ? TRUE : FALSE) << host::Utf16ToUtf8Replacing(c.path);
  }
}

TEST_F(FileSystemImageTest, ARecordNamingAnotherFolderIsRefusedBeforeFormatting) {
  MakeFile(u"\\Hard Disk\\keep.txt", "keep");
  ASSERT_TRUE(Backup());
  std::string image = ImageBytes();
  PutText(&image, kHeader + 132, u"\\Windows", 64);
  // The record and its first entry are changed alike, so they agree with each other and the
  // refusal has to come from comparing them with the volume that is really there.
  PutText(&image, kHeader + kRecord + 40, u"\\Windows", 260);
  SetImageBytes(image);
  EXPECT_FALSE(Restore(FALSE));
  EXPECT_EQ(ReadModuleFile(u"\\Hard Disk\\keep.txt"), "keep");
}

TEST_F(FileSystemImageTest, AnImageOnTheStoreIsRefused) {
  MakeFile(u"\\Hard Disk\\keep.txt", "keep");
  // The image file is created before the refusal, so an empty fs.img stays behind on the volume.
  EXPECT_FALSE(Backup(u"\\Hard Disk\\fs.img"));
  EXPECT_EQ(ReadModuleFile(u"\\Hard Disk\\fs.img"), "");
  ASSERT_TRUE(Backup());
  // The bytes are a good image, so its place on the store is the sole reason to refuse it.
  MakeFile(u"\\Hard Disk\\copy.img", ImageBytes());
  EXPECT_FALSE(Restore(FALSE, u"\\Hard Disk\\copy.img"));
  EXPECT_FALSE(Restore(TRUE, u"\\Hard Disk\\copy.img"));
  EXPECT_EQ(ReadModuleFile(u"\\Hard Disk\\keep.txt"), "keep");
}

TEST_F(FileSystemImageTest, EveryPathClosesWhatItOpened) {
  WriteHostFile(module_.dir() / "files" / "Hard Disk" / "sub" / "a.txt", std::string(20000, 'a'));
  // Handles open now, taken as the baseline; successes and failures alike have to return to this
  // number.
  const size_t open = host::ProcessHandles().OpenCount();
  ASSERT_TRUE(Backup());
  EXPECT_EQ(host::ProcessHandles().OpenCount(), open);
  ASSERT_TRUE(Restore(FALSE));
  EXPECT_EQ(host::ProcessHandles().OpenCount(), open);
  ASSERT_TRUE(Restore(TRUE));
  EXPECT_EQ(host::ProcessHandles().OpenCount(), open);
  const std::string image = ImageBytes();
  SetImageBytes(image.substr(0, image.size() - 100));  // cut inside the file's content
  EXPECT_FALSE(Restore(FALSE));
  EXPECT_EQ(host::ProcessHandles().OpenCount(), open);
  EXPECT_FALSE(Backup(kImage, u"NoSuchProfile"));
  EXPECT_EQ(host::ProcessHandles().OpenCount(), open);
  EXPECT_FALSE(Backup(u"\\Hard Disk\\fs.img"));
  EXPECT_EQ(host::ProcessHandles().OpenCount(), open);
}

TEST_F(FileSystemImageTest, APathBeyond260CharactersFailsTheBackup) {
  // Made on the host: the namespace itself refuses such a path.
  const std::string dir(240, 'd');
  // The leading \Hard Disk and the backslash after it are 11 characters, so the path has 11 + 240
  // + 1 + 20 = 272.
  WriteHostFile(module_.dir() / "files" / "Hard Disk" / dir / std::string(20, 'f'), "x");
  EXPECT_FALSE(Backup());
  std::filesystem::remove_all(module_.dir() / "files" / "Hard Disk" / dir);
  // 11 + 240 + 1 + 7 = 259, which with its terminator fills the 260-character field exactly.
  WriteHostFile(module_.dir() / "files" / "Hard Disk" / dir / std::string(7, 'f'), "x");  // 259 characters
  EXPECT_TRUE(Backup());
}

TEST_F(FileSystemImageTest, AMissingProfileFailsTheBackup) {
  EXPECT_FALSE(Backup(kImage, u"NoSuchProfile"));
  EXPECT_EQ(ImageBytes(), "");
}

}  // namespace
}  // namespace nimbrel::testing

namespace nimbrel::testing {
namespace {

// A file entry of `path` holding `size` bytes of content (not added here).
std::string FileEntry(std::u16string_view path, uint32_t size) {
  // Starting from zeros leaves the times and the high half of the size at 0; the low half goes in
  // at 32, lowest byte first.
  std::string entry(kEntry, '\0');
  entry[0] = static_cast<char>(FILE_ATTRIBUTE_ARCHIVE);
  for (int i = 0; i < 4; ++i) entry[32 + i] = static_cast<char>(size >> (8 * i));
  PutText(&entry, 40, path, 260);
  return entry;
}

std::string FolderEntry(std::u16string_view path) {
  std::string entry = FileEntry(path, 0);
  entry[0] = static_cast<char>(FILE_ATTRIBUTE_DIRECTORY);
  return entry;
}

TEST_F(FileSystemImageTest, AnImageIsCheckedWholeBeforeTheVolumeIsFormatted) {
  MakeFile(u"\\Hard Disk\\keep.txt", "keep");
  ASSERT_TRUE(Backup());
  const std::string good = ImageBytes();
  // The backup of the volume holding only keep.txt: header, record, the
  // volume folder, keep.txt and its content.
  const std::string head = good.substr(0, kHeader + kRecord);
  const std::string volume = good.substr(kHeader + kRecord, kEntry);
  const std::string keep = good.substr(kHeader + kRecord + kEntry);
  struct Case {
    const char* what;
    std::string image;
  };
  // Each image is good up to the part its name tells of, so a restore that worked while reading
  // would already have formatted the volume. In the case of a file over a folder, d and D are one
  // name to the module.
  const Case cases[] = {
      {"a first entry outside the volume", head + FileEntry(u"\\Windows\\x", 1) + "x"},
      {"a first entry that is not the volume folder", head + FileEntry(u"\\Hard Disk\\x", 1) + "x"},
      {"an entry after the last volume's", good + FileEntry(u"\\Windows\\x", 1) + "x"},
      {"a '..' entry after good ones", good + FileEntry(u"\\Hard Disk\\..\\x", 1) + "x"},
      {"a name without terminator at the end",
       good + FileEntry(std::u16string(300, u'a'), 1).substr(0, kEntry) + "x"},
      {"a name the module cannot hold", good + FileEntry(u"\\Hard Disk\\a*b", 1) + "x"},
      {"an empty name component", good + FileEntry(u"\\Hard Disk\\\\x", 1) + "x"},
      {"a file in a folder the image never made", good + FileEntry(u"\\Hard Disk\\no\\x", 1) + "x"},
      {"a file over a folder", good + FolderEntry(u"\\Hard Disk\\d") + FileEntry(u"\\Hard Disk\\D", 1) + "x"},
      {"a folder over a file", good + FolderEntry(u"\\Hard Disk\\keep.txt")},
      {"a truncated record", good + FileEntry(u"\\Hard Disk\\x", 1).substr(0, 100)},
      {"content cut short", good + FileEntry(u"\\Hard Disk\\x", 10) + "short"},
      {"a file of 4 GiB or more", [&] {
         std::string entry = FileEntry(u"\\Hard Disk\\x", 1);
         // Byte 28 is the lowest of the size's high half, so the size becomes 2^32 + 1.
         entry[28] = 1;
         return good + entry + "x";
       }()},
      {"files beyond the partition's size", [&] {
         // Two files of 3 GiB each on a partition of about 3.8 GiB; the
         // content is not there either, but the size is what is refused
         // first.
         return good + FileEntry(u"\\Hard Disk\\a", 0xC0000000) + FileEntry(u"\\Hard Disk\\b", 0xC0000000);
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetImageBytes(c.image);
    EXPECT_FALSE(Restore(FALSE));
    EXPECT_EQ(ReadModuleFile(u"\\Hard Disk\\keep.txt"), "keep");
    EXPECT_EQ(Find(u"\\Hard Disk\\*"), std::vector<std::u16string>{u"keep.txt"});
  }
  // The same volume folder, keep.txt and a folder with a file in it restore.
  SetImageBytes(head + volume + keep + FolderEntry(u"\\Hard Disk\\sub") + FileEntry(u"\\HARD DISK\\SUB\\x", 2) +
                "ok");
  EXPECT_TRUE(Restore(FALSE));
  EXPECT_EQ(ReadModuleFile(u"\\Hard Disk\\sub\\x"), "ok");
}

TEST_F(FileSystemImageTest, FilesThatDoNotFitTheirPartitionAreRefusedBeforeAnythingChanges) {
  MakeTwoPartitions();
  MakeFile(u"\\Hard Disk\\keep.txt", "keep");
  ASSERT_TRUE(Backup());
  const std::string good = ImageBytes();
  // The first partition holds 100000 sectors: a file one byte larger than
  // that, with all its content, is refused; one of exactly that size fits.
  const uint32_t partition_bytes = 100000 * 512;
  // The name is searched as two-byte characters; the explicit length of 12 is needed because the
  // text holds zero bytes. It lies 4 bytes into its record, hence the step back.
  const size_t second = good.find(std::string("S\0e\0c\0o\0n\0d\0", 12)) - 4;
  // keep.txt takes 4 bytes of the partition's 51200000, so 51199996 fills it to the byte, while
  // 51200001 is too much.
  for (uint32_t size : {partition_bytes + 1, partition_bytes - 4}) {
    SCOPED_TRACE(size);
    // The new entry goes in front of the second record, at the end of the first volume's entries.
    // The used-bytes word of the first record still says 4, so the restore has to add up the
    // entries' own sizes.
    const std::string image = good.substr(0, second) + FileEntry(u"\\Hard Disk\\big", size) +
                              std::string(size, 'b') + good.substr(second);
    SetImageBytes(image);
    EXPECT_EQ(Restore(FALSE), size <= partition_bytes - 4);
    EXPECT_EQ(Find(u"\\Hard Disk\\*"), size <= partition_bytes - 4 ? (std::vector<std::u16string>{u"big", u"keep.txt"})
                                                                  : std::vector<std::u16string>{u"keep.txt"});
  }
}

// The backup measures the files as the restore will: a volume filled past
// its partition fails it before a byte of the image is written, also when
// an earlier volume fits; a file reached twice through a link counts twice.
TEST_F(FileSystemImageTest, AVolumeFilledPastItsPartitionFailsTheBackup) {
  HANDLE store = OpenStore(u"DSK1:");
  ASSERT_TRUE(DismountStore(store));
  ASSERT_TRUE(FormatStore(store));
  ASSERT_TRUE(CreatePartitionEx(store, u"First", 0x0B, 16));
  ASSERT_TRUE(CreatePartitionEx(store, u"Second", 0x0B, 16));
  CloseHandle(store);
  // Filled from the host side: the module's own writes stop at a full volume.
  const std::filesystem::path second = module_.dir() / "files" / "Hard Disk2";
  MakeFile(u"\\Hard Disk\\small", std::string(100, 's'));
  MakeFile(u"\\Hard Disk2\\big", std::string(8000, 'b'));
  // 8000 + 193 = 8193, one byte past the 16 sectors of 512 bytes. First with its 100 bytes fits
  // and must not get the backup started.
  WriteHostFile(second / "more", std::string(193, 'm'));
  const std::u16string past = u": its files take 8193 bytes, more than partition Second holds (8192 bytes)\r\n";
  module_.ClearDebug();
  EXPECT_FALSE(Backup());
  EXPECT_EQ(module_.Debug(), u"ERROR: BackupFileSystem: \\Hard Disk2" + past);
  EXPECT_EQ(ImageBytes(), "");

  // Full to the byte: backed up.
  WriteHostFile(second / "more", std::string(192, 'm'));
  EXPECT_TRUE(Backup());
  EXPECT_TRUE(Restore(FALSE));

  // Below full by the store's count, past the partition through a link.
  WriteHostFile(second / "more", "");
  // The store counts 8000 bytes, but a restore would write big and again as two files of 8000.
  std::filesystem::create_symlink("big", second / "again");
  module_.ClearDebug();
  EXPECT_FALSE(Backup());
  EXPECT_EQ(module_.Debug(),
            u"ERROR: BackupFileSystem: \\Hard Disk2: its files take 16000 bytes, more than partition Second holds "
            u"(8192 bytes)\r\n");
}

}  // namespace
}  // namespace nimbrel::testing

namespace nimbrel::testing {
namespace {

// Host-side entries of the volume folder that the module's file system
// cannot hold: each fails the backup, and the debug output names it.
TEST_F(FileSystemImageTest, AnEntryThatCannotBeBackedUpFailsTheBackupAndIsNamed) {
  namespace fs = std::filesystem;
  const fs::path volume = module_.dir() / "files" / "Hard Disk";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::u16string debug;
  };
  const std::u16string prefix = u"ERROR: BackupFileSystem: \\Hard Disk\\";
  const std::u16string unreachable = u": cannot be reached (a damaged entry, or a name the module cannot hold)\r\n";
  const Case cases[] = {
      {"two links back to the volume", [&] {
         // l1 leads back to the volume folder, which has been met already, so the backup stops
         // there and does not get to l2. Followed without that check, two such links would double
         // the paths at each level.
         fs::create_directory_symlink(".", volume / "l1");
         fs::create_directory_symlink(".", volume / "l2");
       }, prefix + u"l1: a folder met twice (a link back into the tree)\r\n"},
      {"a link to a folder written before", [&] {
         fs::create_directory(volume / "a");
         // a comes first in the listing, so b is the second way to the same folder and is the one
         // named.
         fs::create_directory_symlink("a", volume / "b");
       }, prefix + u"b: a folder met twice (a link back into the tree)\r\n"},
      {"a link leaving the tree", [&] { fs::create_symlink("/etc/hostname", volume / "out"); }, prefix + u"out" + unreachable},
      {"a dangling link", [&] { fs::create_symlink("nowhere", volume / "gone"); }, prefix + u"gone" + unreachable},
      {"a name with a control character", [&] { WriteHostFile(volume / "a\x01z", "x"); }, prefix + u"a?z" + unreachable},
      {"a name with a backslash", [&] { WriteHostFile(volume / "a\\z", "x"); }, prefix + u"a?z" + unreachable},
      // The module's file system does not tell them apart; the second in
      // listing order cannot be held beside the first.
      {"names that differ only in case", [&] {
         WriteHostFile(volume / "Foo.txt", "upper");
         WriteHostFile(volume / "foo.txt", "lower");
       }, prefix + u"foo.txt" + unreachable},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo((volume / "fifo").c_str(), 0644), 0); },
       prefix + u"fifo: cannot be read (error 5)\r\n"},
      {"a socket", [&] {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, (volume / "sock").c_str(), sizeof address.sun_path - 1);
         // Binding creates the socket's entry in the folder, and closing the descriptor does not
         // remove it.
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(s);
       }, prefix + u"sock: cannot be read (error 5)\r\n"},
      {"a file of 4 GiB", [&] {
         WriteHostFile(volume / "huge", "");
         // Extending the file writes no data, so the case stays cheap. 2^32 is the first size that
         // does not fit in the low half of an entry's size.
         fs::resize_file(volume / "huge", uint64_t{1} << 32);
       }, prefix + u"huge: a file of 4 GiB or more\r\n"},
      {"folders 65 deep", [&] {
         fs::path deep = volume;
         for (int i = 0; i < 65; ++i) deep /= "d";
         fs::create_directories(deep);
       }, prefix + [] {
         std::u16string path;
         // The prefix ends in a backslash, so the first d gets none. The path has 11 + 129 = 140
         // characters, well below 260, so depth and not length causes the failure.
         for (int i = 0; i < 65; ++i) path += i == 0 ? u"d" : u"\\d";
         return path;
       }() + u": too many folders deep\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What the case before left would fail the backup on its own. Removing a link does not touch
    // its target, so the file outside the tree stays.
    for (const fs::directory_entry& entry : fs::directory_iterator(volume)) fs::remove_all(entry.path());
    c.arrange();
    module_.ClearDebug();
    EXPECT_FALSE(Backup());
    EXPECT_EQ(module_.Debug(), c.debug);
  }
  // Folders 64 deep are backed up.
  for (const fs::directory_entry& entry : fs::directory_iterator(volume)) fs::remove_all(entry.path());
  fs::path deep = volume;
  // One level less than the refused case, which pins the limit from both sides.
  for (int i = 0; i < 64; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_TRUE(Backup());
}

}  // namespace
}  // namespace nimbrel::testing
