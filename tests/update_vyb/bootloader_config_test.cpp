// Bootloader and config block of a Vybrid module through the back end.
#include <gtest/gtest.h>

#include "vybrid_backend_fixture.h"

namespace nimbrel::testing {
namespace {

using BootloaderTest = VybridBackendTest;
using ConfigBlockTest = VybridBackendTest;

// Each UTF-16 unit is cut to one char, which keeps ASCII intact. That is enough for finding the
// "BLA" marker in the debug text.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// A bad block shifts the rest of the image up by one block and loses no data: block 3 continues at
// the offset block 2 would have had. Block 5 staying erased shows that nothing is erased beyond
// the last block needed.
TEST_F(BootloaderTest, SkipsABadBlockAndWritesEveryPage) {
  driver_->faults().nand.bad_blocks = {2};
  const Bytes image = PatternBytes(300000, 1);
  ASSERT_TRUE(Update(u"bootloader", u"raw", "eboot.img", image));
  ExpectBlockHolds(1, image, 0);
  ExpectBlockHolds(3, image, kVyBlockBytes);
  ExpectBlockHolds(4, image, 2 * kVyBlockBytes);  // 147 pages in all: 19 in block 4
  EXPECT_TRUE(Erased(5));
  EXPECT_EQ(Narrow(Debug()).find("BLA"), std::string::npos);
}

TEST_F(BootloaderTest, SizesAndBadBlocks) {
  struct Case {
    const char* what;
    size_t bytes;
    std::vector<uint32_t> bad;
    std::vector<uint32_t> eraseFails;
    bool ok;
  };
  // Blocks 1 to 9 are the room, four blocks the largest image and five bad blocks the most
  // tolerated. A block that fails its erase counts like a marked one, so 1 to 5 plus 6 is one too
  // many. Six marked blocks fail even a one-block image, although 7 to 9 are good. In the last
  // case only 1, 7 and 9 remain for four blocks of data.
  const Case cases[] = {
      {"four blocks", 4 * kVyBlockBytes, {}, {}, true},
      {"one byte more", 4 * kVyBlockBytes + 1, {}, {}, false},
      {"five bad blocks skipped", 2 * kVyBlockBytes, {1, 2, 3, 4, 5}, {}, true},
      {"a sixth bad block", 2 * kVyBlockBytes, {1, 2, 3, 4, 5}, {6}, false},
      {"six bad blocks", kVyBlockBytes, {1, 2, 3, 4, 5, 6}, {}, false},
      {"no room within block 9", 4 * kVyBlockBytes, {2, 4, 6, 8}, {3, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new module, so blocks written or retired by the case before cannot change
    // its count. The faults are set after SetUp, on the driver of the new module.
    TearDown();
    module_.reset();
    SetUp();
    driver_->faults().nand.bad_blocks = c.bad;
    driver_->faults().nand.erase_fails = c.eraseFails;
    EXPECT_EQ(Update(u"bootloader", u"raw", "eboot.img", PatternBytes(c.bytes, 2)), c.ok ? TRUE : FALSE);
    // The marker has to appear in the debug text exactly when the update fails, so a success that
    // prints it is an error as well.
    EXPECT_EQ(Narrow(Debug()).find("BLA \r\n") != std::string::npos, !c.ok);
  }
}

// Not enough good blocks without the marker: nothing is erased.
TEST_F(BootloaderTest, NeverErasesTheConfigBlockAndFailsBeforeTheFirstErase) {
  // With block 3 bad and the config block in 5, the four parts go to blocks 1, 2, 4 and 6, which
  // is why block 6 is checked from the fourth part's offset.
  PutConfigBlock(5);
  driver_->faults().nand.bad_blocks = {3};
  EXPECT_TRUE(Update(u"bootloader", u"raw", "eboot.img", PatternBytes(4 * kVyBlockBytes, 3)));
  const Bytes config = Raw(5 * kVyPagesPerBlock);
  EXPECT_EQ(Bytes(config.begin(), config.begin() + 16), Bytes(kNandConfigMarker, kNandConfigMarker + 16));
  ExpectBlockHolds(6, PatternBytes(4 * kVyBlockBytes, 3), 3 * kVyBlockBytes);

  // Blocks 1, 2 and 4 are left: three, where four are needed.
  driver_->faults().nand.bad_blocks = {3, 6, 7, 8, 9};
  // The second image uses another seed, so block 1 still holding the first image proves that it
  // was neither erased nor rewritten.
  EXPECT_FALSE(Update(u"bootloader", u"raw", "eboot.img", PatternBytes(4 * kVyBlockBytes, 4)));
  ExpectBlockHolds(1, PatternBytes(4 * kVyBlockBytes, 3), 0);
}

// A first page the driver does not answer for might hold the config block:
// the bootloader erases nothing.
TEST_F(BootloaderTest, UnansweredReadsStopItBeforeTheFirstErase) {
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "answers 0xFFFFFFFF");
    // The first page of block 1 gets known data, since an erase of a blank block would leave no
    // trace to compare.
    PutPage(kVyPagesPerBlock, PatternBytes(kVyData, 5));
    const Bytes before = Raw(kVyPagesPerBlock);
    (refuse ? driver_->faults().refused_codes : driver_->faults().failing_codes) = {IOCTL_FLASH_READ_PAGE};
    EXPECT_FALSE(Update(u"bootloader", u"raw", "eboot.img", PatternBytes(1000, 6)));
    EXPECT_EQ(Raw(kVyPagesPerBlock), before);
    // Both fault lists are emptied at the end of a round, so the second round tests its own kind
    // of failure alone.
    driver_->faults().refused_codes.clear();
    driver_->faults().failing_codes.clear();
  }
}

TEST_F(BootloaderTest, OtherFormatsFail) {
  EXPECT_FALSE(Update(u"bootloader", u"bin", "eboot.img", PatternBytes(100, 1)));
  EXPECT_TRUE(Erased(1));
}

// A record is 8208 bytes, four full pages and 16 bytes, and counts as a config block only with the
// marker in its first 16 bytes. The rest is a pattern chosen by the seed.
Bytes ConfigRecord(uint32_t seed) {
  Bytes record = PatternBytes(8208, seed);
  std::copy(kNandConfigMarker, kNandConfigMarker + 16, record.begin());
  return record;
}

TEST_F(ConfigBlockTest, RoundTripInBlockFive) {
  PutConfigBlock(5);
  const Bytes record = ConfigRecord(4);
  ASSERT_TRUE(Update(u"configblock", u"raw", "cfg.cfg", record));
  for (uint32_t p = 0; p < 5; ++p) {
    // The first four pages are full. The fifth gets 8208 - 4 * 2048 = 16 bytes, and the expected
    // page is built from just those.
    const size_t n = std::min<size_t>(kVyData, record.size() - p * kVyData);
    EXPECT_EQ(Raw(5 * kVyPagesPerBlock + p), ExpectedVybridPage(record.data() + p * kVyData, n)) << p;
  }
  // The sixth page must stay blank: the update programs the five pages of the record and no more.
  EXPECT_EQ(Raw(5 * kVyPagesPerBlock + 5), Bytes(kVyPageBytes, 0xFF));
  ASSERT_TRUE(Backup(u"configblock", "back.cfg"));
  Bytes expected = record;
  // The backup writes whole pages, so the file has 5 * 2048 = 10240 bytes and the 2032 after the
  // record read as 0xFF.
  expected.resize(10240, 0xFF);
  EXPECT_EQ(Read("back.cfg"), expected);
}

// Block 5 bad, 6 readable without the marker, 7 erased.
TEST_F(ConfigBlockTest, SearchTable) {
  driver_->faults().nand.bad_blocks = {5};
  PutPage(6 * kVyPagesPerBlock, PatternBytes(kVyData, 6));
  // No block carries the marker yet, so a backup has nothing to read. The update may fall back to
  // an erased block and therefore takes 7, leaving the foreign data in 6 alone.
  EXPECT_FALSE(Backup(u"configblock", "none.cfg"));
  const Bytes record = ConfigRecord(7);
  ASSERT_TRUE(Update(u"configblock", u"raw", "cfg.cfg", record));
  EXPECT_EQ(Data(7 * kVyPagesPerBlock), Bytes(record.begin(), record.begin() + kVyData));
  EXPECT_EQ(Data(6 * kVyPagesPerBlock), PatternBytes(kVyData, 6));
}

// One file is a single byte below the 8208 required, the other has the right length but a damaged
// marker. Each must be turned down while the existing block is still whole, because an erase first
// would lose the only config block.
TEST_F(ConfigBlockTest, AShortOrUnmarkedFileFailsBeforeTheErase) {
  PutConfigBlock(5);
  const Bytes before = Raw(5 * kVyPagesPerBlock);
  Bytes shortRecord = ConfigRecord(8);
  shortRecord.resize(8207);
  EXPECT_FALSE(Update(u"configblock", u"raw", "short.cfg", shortRecord));
  Bytes unmarked = ConfigRecord(8);
  unmarked[0] = 'X';
  EXPECT_FALSE(Update(u"configblock", u"raw", "unmarked.cfg", unmarked));
  EXPECT_EQ(Raw(5 * kVyPagesPerBlock), before);
}

// The record's last page erased: the backup fails instead of a short file.
TEST_F(ConfigBlockTest, BackupMeetingAnErasedPageFails) {
  // Only the fixture's own block is in place here. No update has filled all five pages as in the
  // round trip, so the backup runs into a blank one.
  PutConfigBlock(5);
  EXPECT_FALSE(Backup(u"configblock", "short.cfg"));
}

// The config update stores the layout record again. Entries put in two of its lists beforehand
// must come back unchanged, or the kernel would lose track of the blocks they name.
TEST_F(ConfigBlockTest, KeepsTheListsAndTakesTheNewFlashSize) {
  PutConfigBlock(5);
  VybridNandLayout record = KernelRecord();
  record.imageBlocks[0] = 128;
  record.extraBlocks[0] = 99;
  SetRecord(record);
  ASSERT_TRUE(Update(u"configblock", u"raw", "cfg.cfg", ConfigRecord(9)));
  const VybridNandLayout after = KernelRecord();
  EXPECT_EQ(after.imageBlocks[0], 128);
  EXPECT_EQ(after.extraBlocks[0], 99);
  EXPECT_EQ(after.flashSizeMB, 16u);
}

}  // namespace
}  // namespace nimbrel::testing
