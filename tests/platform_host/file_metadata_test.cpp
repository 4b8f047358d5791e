// The CE metadata record on host files: its exact bytes, the earlier text
// form it still reads, and its size on the host file system.
#include "host/file_metadata.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ce/base_api.h"
#include "host/file_namespace.h"
#include "host_test_support.h"

namespace nimbrel::host::testing {
namespace {

// The low half comes first, then the high half, of a count of 100 ns ticks since 1601.
constexpr FILETIME kCreated = {0x21a68000, 0x01d689c9};   // 2020-09-13 12:26:40 UTC
constexpr FILETIME kAccessed = {0x7409c063, 0x01d85088};  // 2022-04-15 05:20:00.0000099
constexpr FILETIME kWritten = {0xc67fd687, 0x01da1747};   // 2023-11-14 22:13:20.1234567

class FileMetadataTest : public ::testing::Test {
 protected:
  // The file stays empty so that the block count in the ext4 test can come only from the metadata.
  // A read-only descriptor is enough: the tests write attributes and times through it.
  void SetUp() override {
    WriteHostFile(path_, "");
    fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd_.valid());
  }
  std::vector<uint8_t> StoredBytes() const {
    // 256 bytes leave ample room for the 41-byte record, so one that is too long would show its
    // real size. A failed read, such as for an absent attribute, gives an empty vector.
    std::vector<uint8_t> bytes(256);
    const ssize_t n = ::getxattr(path_.c_str(), kCeMetadataAttribute, bytes.data(), bytes.size());
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  }
  // Puts raw bytes in place of a record, bypassing the writer; flags of 0 mean create or replace.
  void Store(const std::string& value) const {
    ASSERT_EQ(::setxattr(path_.c_str(), kCeMetadataAttribute, value.data(), value.size(), 0), 0);
  }
  // Sets the host times the way the namespace does for kWritten.
  void SetHostTimes() const {
    // Access time comes first, then modification time. 9900 ns are 99 ticks and 123456700 ns are
    // 1234567 ticks, so both convert to kAccessed and kWritten without loss.
    const struct timespec times[2] = {{1650000000, 9900}, {1700000000, 123456700}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  TempDir temp_;
  std::filesystem::path path_ = temp_ / "file.bin";
  UniqueFd fd_;
};

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

TEST_F(FileMetadataTest, RecordBytesAreExact) {
  // Attributes go in first and times second, so the comparison also shows that writing times keeps
  // the attributes stored before.
  ASSERT_EQ(WriteCeAttributes(fd_.get(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE), ERROR_SUCCESS);
  ASSERT_EQ(WriteCeTimes(fd_.get(), &kCreated, &kAccessed, &kWritten), ERROR_SUCCESS);
  // Numbers are little-endian with no padding: 1 + 4 + 3 * 8 + 8 + 4 = 41 bytes. The second count
  // 1700000000 is 0x6553f100 and is stored as 00 f1 53 65.
  const std::vector<uint8_t> expected = {
      0x01,                                            // form
      0x22, 0x00, 0x00, 0x00,                          // HIDDEN | ARCHIVE
      0x00, 0x80, 0xa6, 0x21, 0xc9, 0x89, 0xd6, 0x01,  // created
      0x63, 0xc0, 0x09, 0x74, 0x88, 0x50, 0xd8, 0x01,  // accessed
      0x87, 0xd6, 0x7f, 0xc6, 0x47, 0x17, 0xda, 0x01,  // written
      0x00, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00,  // mtime 1700000000 s
      0xbc, 0xcc, 0x5b, 0x07,                          // and 123456700 ns
  };
  EXPECT_EQ(StoredBytes(), expected);
  CeMetadata metadata;
  ASSERT_EQ(ReadCeMetadata(fd_.get(), &metadata), ERROR_SUCCESS);
  EXPECT_EQ(metadata.attributes, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE});
  EXPECT_TRUE(SameTime(metadata.creation, kCreated));
  EXPECT_TRUE(SameTime(metadata.last_access, kAccessed));
  EXPECT_TRUE(SameTime(metadata.last_write, kWritten));
}

TEST_F(FileMetadataTest, EarlierTextFormIsReadAndReplacedAtTheNextChange) {
  // Gives the file the same modification time that the text below names in its mtime field, down
  // to the nanosecond.
  SetHostTimes();
  // Each time is one 64-bit number here, high half first: 0x01d689c921a68000 is kCreated with its
  // halves 0x01d689c9 and 0x21a68000 joined.
  Store("attributes=0x00000004 created=0x01d689c921a68000 accessed=0x01d850887409c063 written=0x01da1747c67fd687"
        " mtime=1700000000.123456700");
  CeMetadata metadata;
  ASSERT_EQ(ReadCeMetadata(fd_.get(), &metadata), ERROR_SUCCESS);
  EXPECT_EQ(metadata.attributes, DWORD{FILE_ATTRIBUTE_SYSTEM});
  EXPECT_TRUE(SameTime(metadata.creation, kCreated));
  EXPECT_TRUE(SameTime(metadata.last_access, kAccessed));
  EXPECT_TRUE(SameTime(metadata.last_write, kWritten));

  // Changes the attributes alone, yet the whole record must move to the binary form and carry the
  // times read from the text along.
  ASSERT_EQ(WriteCeAttributes(fd_.get(), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  const std::vector<uint8_t> stored = StoredBytes();
  ASSERT_EQ(stored.size(), kCeMetadataRecordBytes);
  EXPECT_EQ(stored[0], 0x01);
  ASSERT_EQ(ReadCeMetadata(fd_.get(), &metadata), ERROR_SUCCESS);
  EXPECT_EQ(metadata.attributes, DWORD{FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN});
  EXPECT_TRUE(SameTime(metadata.creation, kCreated));
  EXPECT_TRUE(SameTime(metadata.last_write, kWritten));
}

// A record the namespace did not write reads as no record: the host's
// times and no stored attributes.
TEST_F(FileMetadataTest, DamagedRecordsFallBackToTheHostTimes) {
  // A record of the right length and form whose attribute is HIDDEN. Were a damaged copy of it
  // accepted, the attributes would read as HIDDEN and not NORMAL.
  std::string good(kCeMetadataRecordBytes, '\0');
  good[0] = 0x01;
  good[1] = 0x02;
  std::string long_nanoseconds = good;
  // Offset 37 is where the nanoseconds start, after 1 + 4 + 24 + 8 bytes. The value is one above
  // the largest valid 999999999. The length 4 must be given because the literal begins with a zero
  // byte.
  long_nanoseconds.replace(37, 4, "\x00\xca\x9a\x3b", 4);  // 1000000000
  std::string other_form = good;
  other_form[0] = 0x02;
  const std::string cases[] = {
      good.substr(0, kCeMetadataRecordBytes - 1),
      good + '\0',
      other_form,
      long_nanoseconds,
      "attributes=0x00000002 created=0x0 accessed=0x0 written=0x0 mtime=1.0 and more",
      "",
  };
  SetHostTimes();
  for (const std::string& bad : cases) {
    Store(bad);
    CeMetadata metadata;
    ASSERT_EQ(ReadCeMetadata(fd_.get(), &metadata), ERROR_SUCCESS) << bad.size();
    EXPECT_EQ(metadata.attributes, DWORD{FILE_ATTRIBUTE_NORMAL}) << bad.size();
    // With no usable record the creation time is taken from the host's modification time.
    EXPECT_TRUE(SameTime(metadata.creation, kWritten)) << bad.size();
    EXPECT_TRUE(SameTime(metadata.last_access, kAccessed)) << bad.size();
    EXPECT_TRUE(SameTime(metadata.last_write, kWritten)) << bad.size();
  }
}

// On ext4 an attribute that fits the inode takes no block: an empty file
// with its record has no blocks at all.
TEST_F(FileMetadataTest, RecordStaysInsideAnExt4Inode) {
  struct statfs volume;
  ASSERT_EQ(::fstatfs(fd_.get(), &volume), 0);
  // The block count below depends on how ext4 stores attributes, so other file systems skip the
  // test.
  if (volume.f_type != EXT4_SUPER_MAGIC) GTEST_SKIP() << "the temporary folder is not on ext4";
  ASSERT_EQ(WriteCeAttributes(fd_.get(), FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  ASSERT_EQ(WriteCeTimes(fd_.get(), &kCreated, &kAccessed, &kWritten), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(::fstat(fd_.get(), &st), 0);
  // An attribute too large for the inode would get a block of its own and make this count nonzero.
  EXPECT_EQ(st.st_blocks, 0);
}

}  // namespace
}  // namespace nimbrel::host::testing
