// Bootloader and config block of a Vybrid module through the back end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/vybrid/boot_rom.h"
#include "src/common/failure_reason.h"
#include "tests/update_imx6/bin_image_builder.h"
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
    Renew(c.bad);
    driver_->faults().nand.erase_fails = c.eraseFails;
    EXPECT_EQ(Update(u"bootloader", u"raw", "eboot.img", PatternBytes(c.bytes, 2)), c.ok ? TRUE : FALSE);
    EXPECT_EQ(Narrow(Debug()).find("BLA \r\n") != std::string::npos, !c.ok);
  }
}

// A loader reads the good blocks in order from block 1: the bootloader never
// passes over the config block's block (the one of 5-9 with the marker, else
// the factory's block 5). Where it would need it, nothing is erased; where
// erase failures push it there, it stops before erasing it.
TEST_F(BootloaderTest, NeverPassesOverTheConfigBlock) {
  struct Case {
    const char* what;
    std::vector<uint32_t> bad;
    std::vector<uint32_t> eraseFails;
    uint32_t marker;  // 0: no block holds it
    std::vector<uint32_t> blocks;  // the bootloader's when it succeeds
    const char16_t* reason;        // when it fails
  };
  const Case cases[] = {
      {"block 2 bad", {2}, {}, 5, {}, u"the bootloader would need block 5, the config block's (1 bad below it)"},
      {"no marker: the factory's block 5", {2}, {}, 0, {}, u"the bootloader would need block 5, the config block's (1 bad below it)"},
      {"the marker in block 6", {2}, {}, 6, {1, 3, 4, 5}, nullptr},
      {"block 5 bad and no marker", {2, 5}, {}, 0, {1, 3, 4, 6}, nullptr},
      {"an erase failure pushes it there", {}, {3}, 5, {}, u"the bootloader would need block 5, the config block's (1 bad below it)"},
  };
  const Bytes image = PatternBytes(4 * kVyBlockBytes, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Renew(c.bad);
    // An older bootloader's block in each of 1-9 shows what is erased.
    for (uint32_t b = 1; b <= 9; ++b) {
      if (b == c.marker) {
        PutConfigBlock(b);
      } else {
        PutPage(b * kVyPagesPerBlock, PatternBytes(kVyData, 40 + b));
      }
    }
    std::vector<Bytes> before;
    for (uint32_t b = 0; b <= 9; ++b) before.push_back(Raw(b * kVyPagesPerBlock));
    driver_->faults().nand.erase_fails = c.eraseFails;
    FailureReason_Begin(0);
    const BOOL ok = Update(u"bootloader", u"raw", "eboot.img", image);
    EXPECT_EQ(ok, c.reason == nullptr ? TRUE : FALSE);
    if (c.reason != nullptr) {
      EXPECT_EQ(std::u16string(GetFailureRecord()->reason), c.reason);
      EXPECT_NE(Narrow(Debug()).find("BLA \r\n"), std::string::npos);
      // Before the first erase, or (the erase failure) blocks 1 and 2 only.
      const uint32_t erasedUpTo = c.eraseFails.empty() ? 0 : 2;
      for (uint32_t b = 1; b <= 9; ++b) {
        if (std::count(c.bad.begin(), c.bad.end(), b) != 0 || std::count(c.eraseFails.begin(), c.eraseFails.end(), b)) {
          continue;
        }
        if (b <= erasedUpTo) {
          EXPECT_TRUE(Erased(b)) << b;
        } else {
          EXPECT_EQ(Raw(b * kVyPagesPerBlock), before[b]) << b;
        }
      }
      continue;
    }
    for (size_t i = 0; i < c.blocks.size(); ++i) ExpectBlockHolds(c.blocks[i], image, i * kVyBlockBytes);
    EXPECT_EQ(Raw(c.marker * kVyPagesPerBlock), before[c.marker]);
  }
}

// The first good block is programmed last: a write stopped after the other
// blocks leaves it erased, and the loader finds a torn bootloader, not one
// that boots.
TEST_F(BootloaderTest, WritesTheFirstGoodBlockLast) {
  driver_->faults().nand.bad_blocks = {2};
  const Bytes image = PatternBytes(300000, 8);  // blocks 1, 3 and 4: 64 + 64 + 19 pages
  // The power goes at the first program of block 1; the test goes on with
  // the medium as the cut left it.
  driver_->writes().CutPowerAt(driver_->writes().count() + 3 + 64 + 19 + 1);
  EXPECT_FALSE(Update(u"bootloader", u"raw", "eboot.img", image));
  driver_->writes().Disarm();
  ASSERT_TRUE(driver_->Flush());
  EXPECT_TRUE(Erased(1));
  ExpectBlockHolds(3, image, kVyBlockBytes);
  ExpectBlockHolds(4, image, 2 * kVyBlockBytes);
  const sim::VybridBootloaderFind find = sim::FindVybridBootloader(*driver_);
  EXPECT_EQ(find.state, sim::BootFind::kTorn);
  EXPECT_EQ(find.detail,
            "torn: block 1 page 0 erased, block 4 page 18 programmed (a write that stopped before its first block)");
}

// A page program that fails retires its block. Failed in a later block, the
// first good block stays erased; failed in the first good block, the block
// a loader now starts from is erased too, as after a failed erase of it.
TEST_F(BootloaderTest, AFailedWriteLeavesNoBootloaderToTake) {
  struct Case {
    const char* what;
    uint32_t failing;
    std::vector<uint32_t> erased;
    sim::BootFind found;
  };
  const Case cases[] = {
      {"the last block", 3, {1}, sim::BootFind::kTorn},
      {"the first good block", 1, {2}, sim::BootFind::kTorn},
  };
  const Bytes image = PatternBytes(2 * kVyBlockBytes + 100, 9);  // blocks 1, 2 and 3
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Renew();
    for (uint32_t b = 1; b <= 3; ++b) PutPage(b * kVyPagesPerBlock, PatternBytes(kVyData, 50 + b));
    driver_->faults().nand.program_fails = {c.failing};
    EXPECT_FALSE(Update(u"bootloader", u"raw", "eboot.img", image));
    driver_->faults().nand.program_fails.clear();
    EXPECT_TRUE(driver_->MarkedBad(c.failing));
    for (uint32_t b : c.erased) EXPECT_TRUE(Erased(b)) << b;
    EXPECT_EQ(sim::FindVybridBootloader(*driver_).state, c.found);
  }
  // A block that fails its erase gives its place to the next good one.
  Renew();
  driver_->faults().nand.erase_fails = {2};
  ASSERT_TRUE(Update(u"bootloader", u"raw", "eboot.img", image));
  ExpectBlockHolds(1, image, 0);
  ExpectBlockHolds(3, image, kVyBlockBytes);
  ExpectBlockHolds(4, image, 2 * kVyBlockBytes);
  EXPECT_TRUE(driver_->MarkedBad(2));

  // The first good block fails its erase and no good block is left below
  // the config block: the older bootloader's second block, now the first
  // good one, is erased.
  Renew();
  PutConfigBlock(5);
  const Bytes old_image = PatternBytes(2 * kVyBlockBytes, 16);
  ASSERT_TRUE(Update(u"bootloader", u"raw", "old.img", old_image));
  driver_->faults().nand.erase_fails = {1};
  EXPECT_FALSE(Update(u"bootloader", u"raw", "eboot.img", PatternBytes(4 * kVyBlockBytes, 17)));
  EXPECT_TRUE(driver_->MarkedBad(1));
  EXPECT_TRUE(Erased(2));
  EXPECT_EQ(sim::FindVybridBootloader(*driver_).state, sim::BootFind::kMissing);
}

// The blocks of an older, longer bootloader after the new one's are erased:
// a loader without a length to go by would run on into them.
TEST_F(BootloaderTest, ErasesTheRestOfALongerOlderBootloader) {
  PutConfigBlock(5);
  ASSERT_TRUE(Update(u"bootloader", u"raw", "old.img", PatternBytes(3 * kVyBlockBytes, 10)));
  const Bytes image = PatternBytes(kVyBlockBytes + 7, 11);
  ASSERT_TRUE(Update(u"bootloader", u"raw", "new.img", image));
  ExpectBlockHolds(1, image, 0);
  ExpectBlockHolds(2, image, kVyBlockBytes);
  EXPECT_TRUE(Erased(3));
  const sim::VybridBootloaderFind find = sim::FindVybridBootloader(*driver_);
  ASSERT_EQ(find.state, sim::BootFind::kTaken) << find.detail;
  Bytes padded = image;
  padded.resize(kVyBlockBytes + kVyData, 0xFF);
  EXPECT_EQ(find.image, padded);
}

// A request the driver refuses, or answers 0xFFFFFFFF, fails the update and
// names the request; no block is marked bad for it, and once the fault is
// gone the same update succeeds.
TEST_F(BootloaderTest, RefusedRequestsRetireNoBlock) {
  const Bytes bin = BuildBinImage(0x80200000, 3000, {{0x80200000, PatternBytes(3000, 12)}});
  Bytes config = PatternBytes(8208, 13);
  std::copy(kNandConfigMarker, kNandConfigMarker + 16, config.begin());
  const struct {
    const char16_t* section;
    const char16_t* format;
    Bytes file;
  } writers[] = {{u"bootloader", u"raw", PatternBytes(300000, 14)},
                 {u"configblock", u"raw", config},
                 {u"splashscreen", u"raw", PatternBytes(3 * kVyBlockBytes, 15)},
                 {u"os", u"bin", bin}};
  const DWORD codes[] = {IOCTL_FLASH_ERASE_BLOCK, IOCTL_FLASH_WRITE_PAGE, IOCTL_FLASH_READ_PAGE,
                         IOCTL_FLASH_QUERY_BAD_BLOCK};
  for (const auto& w : writers) {
    for (DWORD code : codes) {
      for (bool refuse : {true, false}) {
        SCOPED_TRACE(Narrow(w.section) + (refuse ? " refused " : " 0xFFFFFFFF to ") + std::to_string(code));
        Renew();
        PutConfigBlock(5);
        (refuse ? driver_->faults().refused_codes : driver_->faults().failing_codes) = {code};
        FailureReason_Begin(0);
        EXPECT_FALSE(Update(w.section, w.format, "file", w.file));
        const std::u16string reason = GetFailureRecord()->reason;
        const std::u16string expected = (refuse ? u"the flash driver refused request 0x" : u"the flash driver answered 0xFFFFFFFF to request 0x");
        EXPECT_EQ(reason.substr(0, expected.size()), expected) << Narrow(reason);
        driver_->faults().refused_codes.clear();
        driver_->faults().failing_codes.clear();
        for (uint32_t b = 0; b <= 128; ++b) ASSERT_FALSE(driver_->MarkedBad(b)) << "block " << b;
        EXPECT_EQ(KernelRecord().badBlocks[0], 0);
        EXPECT_TRUE(Update(w.section, w.format, "file", w.file)) << Narrow(GetFailureRecord()->reason);
        for (uint32_t b = 0; b <= 128; ++b) ASSERT_FALSE(driver_->MarkedBad(b)) << "block " << b;
      }
    }
  }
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
