// The connection to the flash driver and the block rules, against the
// simulated Vybrid flash driver.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ce/disk_io.h"
#include "ce/windows.h"
#include "src/common/disk_codes.h"
#include "src/common/failure_reason.h"
#include "vybrid_flash_fixture.h"

namespace nimbrel::testing {
namespace {

using FlashAccessTest = VybridFlashTest;

TEST_F(FlashAccessTest, OpenReadsTheGeometryAndTheKernelRecord) {
  FlashLayoutContext* flash = Flash();
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->info.dataBytesPerPage, 2048u);
  EXPECT_EQ(flash->info.spareBytesPerPage, 64u);
  EXPECT_EQ(flash->info.pagesPerBlock, 64u);
  EXPECT_EQ(flash->info.blockCount, 2048u);
  // The size comes from the fixture's record, and the block numbers expected in later tests rest
  // on it: 16 MiB makes block 128 the last of the region.
  EXPECT_EQ(flash->record.flashSizeMB, 16u);
}

TEST_F(FlashAccessTest, RegionLastBlockFollowsTheFlashSize) {
  struct Case {
    DWORD flashSizeMB;
    DWORD last;
  };
  // A block is 64 pages of 2048 bytes, or 128 KiB, so there are 8 blocks to a MiB: 255 gives 2040.
  // 256 would give 2048, one past the device's last block, and is held at 2047, as is 4096.
  const Case cases[] = {{16, 128}, {1, 8}, {0, 0}, {255, 2040}, {256, 2047}, {4096, 2047}};
  for (const Case& c : cases) {
    VybridNandLayout record{};
    record.flashSizeMB = c.flashSizeMB;
    // The size is taken from the record passed in, the geometry from the open context, so sizes
    // can be tried without changing the kernel's record.
    EXPECT_EQ(FlashRegionLastBlock(Flash(), &record), c.last) << c.flashSizeMB;
  }
}

TEST_F(FlashAccessTest, FreeBlockSearchStartsAtTheTopOfTheRegion) {
  // Nothing has been written to the region, so its last block, 128, is free at once. The temporary
  // page buffer lives until the whole expression has been evaluated.
  EXPECT_EQ(FindFreeFlashBlock(Flash(), &Flash()->record, std::vector<BYTE>(kVyPageBytes).data()), 128u);
}

// Blocks 10-16 of a 2 MiB region, each set up as a row says; the search's
// answer.
TEST_F(FlashAccessTest, FreeBlockSearchRules) {
  struct Case {
    const char* what;
    std::vector<uint32_t> registryFirstWord;  // blocks starting with only the first magic word
    std::vector<uint32_t> listed;             // in imageBlocks
    uint32_t configBlock;                     // 0: none
    std::vector<uint32_t> readable;           // blocks holding other data
    DWORD expected;
  };
  // The region ends at block 16 and the search runs downwards. In the second row 16 and 15 carry
  // the registry word and 14 is listed, which leaves 13. In the fourth, 16 and 15 are passed and
  // the marker in 14 stops the search with 0, meaning no block, although the blocks below are
  // erased.
  const Case cases[] = {
      {"erased top block", {}, {}, 0, {}, 16},
      {"registry word and listed blocks skipped", {16, 15}, {14}, 0, {}, 13},
      {"readable unlisted data is free", {16}, {}, 0, {15}, 15},
      {"config marker ends the search", {16, 15}, {}, 14, {}, 0},
      {"never below block 10", {16, 15, 14, 13, 12, 11, 10}, {}, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs an unwritten flash, so the fixture is taken down and set up again by hand.
    // The record size has to change before SetUp() for the new module to start with a 2 MiB
    // region.
    TearDown();
    flash_ = nullptr;
    module_.reset();
    record_.flashSizeMB = 2;
    SetUp();
    // One magic word is enough for the search to leave a block alone; a complete registry header
    // is not needed.
    for (uint32_t b : c.registryFirstWord) PutRegistryWords(b, 1);
    for (uint32_t b : c.readable) PutPage(b * kVyPagesPerBlock, PatternBytes(kVyData, b));
    if (c.configBlock != 0) PutConfigBlock(c.configBlock);
    // The listed blocks go into a copy, so only the record handed to the search names them.
    VybridNandLayout record = Flash()->record;
    for (size_t i = 0; i < c.listed.size(); ++i) record.imageBlocks[i] = static_cast<WORD>(c.listed[i]);
    std::vector<BYTE> page(kVyPageBytes);
    EXPECT_EQ(FindFreeFlashBlock(Flash(), &record, page.data()), c.expected);
  }
}

TEST_F(FlashAccessTest, ErasedPageToleratesTwentyFourZeroBits) {
  for (uint32_t flips : {0u, 24u, 25u}) {
    SCOPED_TRACE(flips);
    // Without this the flips of the previous round would add to those of the next.
    driver_->faults().nand.flips.clear();
    for (uint32_t i = 0; i < flips; ++i) {
      // An erased page reads as ones, so each flip makes one zero bit. They lie 80 bytes apart,
      // the last of 25 at byte 1920, so they stay within the data area and no 512-byte chunk gets
      // more than 7. It is the total over the page that decides.
      driver_->faults().nand.flips.push_back({200, i * 80, static_cast<uint8_t>(i % 8)});
    }
    std::vector<BYTE> page(kVyPageBytes);
    EXPECT_EQ(IsFlashPageErased(Flash(), 200, page.data()), flips <= 24 ? TRUE : FALSE);
  }
  PutPage(300, PatternBytes(kVyData, 3));
  std::vector<BYTE> page(kVyPageBytes);
  EXPECT_FALSE(IsFlashPageErased(Flash(), 300, page.data()));
}

TEST_F(FlashAccessTest, CorrectedReadFailsOnErasedAndUncorrectablePages) {
  const Bytes data = PatternBytes(kVyData, 9);
  PutPage(64, data);
  PutPage(65, data);
  // Eight wrong bits in one 512-byte chunk are the most that can be corrected; the ninth added to
  // page 65 lies in the same chunk and makes that page fail.
  for (uint8_t bit = 0; bit < 8; ++bit) driver_->faults().nand.flips.push_back({64, 10, bit});  // 8: corrected
  for (uint8_t bit = 0; bit < 8; ++bit) driver_->faults().nand.flips.push_back({65, 10, bit});
  driver_->faults().nand.flips.push_back({65, 11, 0});  // 9 in one chunk
  std::vector<BYTE> page(kVyPageBytes);
  ASSERT_EQ(ReadFlashPage(Flash(), 64, page.data()), 1u);
  EXPECT_EQ(Bytes(page.begin(), page.begin() + kVyData), data);
  EXPECT_EQ(ReadFlashPage(Flash(), 65, page.data()), 0u);
  // Page 66 has not been programmed. An erased page also counts as a failed corrected read, so 0
  // alone does not tell it from a damaged one; IsFlashPageErased makes that distinction.
  EXPECT_EQ(ReadFlashPage(Flash(), 66, page.data()), 0u);
}

TEST_F(FlashAccessTest, CorrectedProgramLeavesTheDocumentedPage) {
  // The spare area is left at 0xFF by the caller. The raw comparison below covers the whole stored
  // page, so it also checks what the driver puts there.
  Bytes buffer(kVyPageBytes, 0xFF);
  const Bytes data = PatternBytes(kVyData, 5);
  std::copy(data.begin(), data.end(), buffer.begin());
  ASSERT_EQ(WriteFlashPage(Flash(), 640, buffer.data()), 1u);
  EXPECT_EQ(Raw(640), ExpectedVybridPage(data.data(), data.size()));
}

TEST_F(FlashAccessTest, BadBlocksComeFromTheListTheFactoryMarkAndTheDriversMark) {
  driver_->faults().nand.bad_blocks = {30};
  BOOL bad = FALSE;
  ASSERT_TRUE(IsFlashBlockBad(Flash(), 30, &bad));
  EXPECT_TRUE(bad);
  // Merely asking about a block with a factory mark adds it to the list in the record.
  EXPECT_EQ(Flash()->record.badBlocks[0], 30);
  ASSERT_TRUE(IsFlashBlockBad(Flash(), 31, &bad));
  EXPECT_FALSE(bad);
  ASSERT_TRUE(MarkFlashBlockBad(Flash(), 31));
  EXPECT_EQ(Flash()->record.badBlocks[1], 31);
  const Bytes raw = Raw(31 * kVyPagesPerBlock);
  // The mark is four zero bytes at the start of the spare area of the block's first page; the
  // bytes after it stay 0xFF.
  EXPECT_EQ(Bytes(raw.begin() + kVyData, raw.begin() + kVyData + 8), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Marking a listed block again adds nothing but programs the mark.
  ASSERT_TRUE(MarkFlashBlockBad(Flash(), 30));
  EXPECT_EQ(Flash()->record.badBlocks[2], 0);
  EXPECT_EQ(Raw(30 * kVyPagesPerBlock)[kVyData + 1], 0);
}

TEST_F(FlashAccessTest, TheEightyFirstBadBlockIsMarkedButNotListed) {
  // Fills the whole list with blocks 500 to 579, leaving no entry for block 700. Marking must
  // still succeed, because the mark on the flash is enough to recognise the block later.
  for (WORD i = 0; i < kVybridBadBlocks; ++i) Flash()->record.badBlocks[i] = static_cast<WORD>(500 + i);
  ASSERT_TRUE(MarkFlashBlockBad(Flash(), 700));
  EXPECT_FALSE(IsFlashBlockListed(700, Flash()->record.badBlocks, kVybridBadBlocks));
  EXPECT_EQ(Raw(700 * kVyPagesPerBlock)[kVyData], 0);
  BOOL bad = FALSE;
  ASSERT_TRUE(IsFlashBlockBad(Flash(), 700, &bad));
  EXPECT_TRUE(bad);  // learnt from the driver
}

// A request the driver refuses, or answers 0xFFFFFFFF, fails its operation
// and names itself; nothing more is asked of the driver until the next
// operation begins, so nothing is retired on its word.
TEST_F(FlashAccessTest, FailedRequestsFailTheirOperation) {
  std::vector<BYTE> page(kVyPageBytes, 0x5A);
  BOOL bad = TRUE;
  const struct {
    DWORD code;
    std::function<bool()> fails;  // the operation, true when it failed as it should
    const char16_t* names;        // the request in the reason
  } cases[] = {
      {IOCTL_FLASH_QUERY_BAD_BLOCK, [&] { return !IsFlashBlockBad(Flash(), 40, &bad); }, u"bad-block query of NAND block 40"},
      {IOCTL_FLASH_WRITE_BYTES, [&] { return !MarkFlashBlockBad(Flash(), 41); }, u"raw program of NAND page 2624"},
      {IOCTL_FLASH_READ_PAGE,
       [&] {
         return ReadFlashPage(Flash(), 42, page.data()) == kFlashRequestFailed &&
                page == std::vector<BYTE>(kVyPageBytes, 0);  // no stale bytes
       },
       u"read of NAND page 42"},
      {IOCTL_FLASH_READ_BYTES, [&] { return !IsFlashPageErased(Flash(), 43, page.data()); }, u"raw read of NAND page 43"},
      {IOCTL_FLASH_ERASE_BLOCK, [&] { return EraseFlashBlock(Flash(), 44) == kFlashRequestFailed; },
       u"erase of NAND block 44"},
      {IOCTL_FLASH_WRITE_PAGE, [&] { return WriteFlashPage(Flash(), 45, page.data()) == kFlashRequestFailed; },
       u"program of NAND page 45"},
      // An unanswered read is no erased block.
      {IOCTL_FLASH_READ_PAGE, [&] { return FindFreeFlashBlock(Flash(), &Flash()->record, page.data()) == 0; },
       u"read of NAND page 8192"},
  };
  for (bool refuse : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(refuse ? "refused " : "0xFFFFFFFF to ") + std::to_string(c.code));
      auto& codes = refuse ? driver_->faults().refused_codes : driver_->faults().failing_codes;
      BeginFlashOperation(Flash());
      FailureReason_Begin(0);
      codes = {c.code};
      EXPECT_TRUE(c.fails());
      EXPECT_EQ(Flash()->refusedRequest, c.code);
      const std::u16string reason = GetFailureRecord()->reason;
      const std::u16string expected = refuse ? u"the flash driver refused request 0x" : u"the flash driver answered 0xFFFFFFFF to request 0x";
      EXPECT_EQ(reason.substr(0, expected.size()), expected);
      EXPECT_NE(reason.find(std::u16string(u"(") + c.names), std::u16string::npos) << std::string(reason.begin(), reason.end());
      // The fault gone, the operation still asks nothing: no block is
      // retired on a refused answer.
      codes.clear();
      const uint64_t writes = driver_->writes().count();
      EXPECT_FALSE(MarkFlashBlockBad(Flash(), 46));
      EXPECT_EQ(EraseFlashBlock(Flash(), 46), kFlashRequestFailed);
      EXPECT_EQ(driver_->writes().count(), writes);
      EXPECT_FALSE(IsFlashBlockListed(46, Flash()->record.badBlocks, kVybridBadBlocks));
      BeginFlashOperation(Flash());
      EXPECT_EQ(FindFreeFlashBlock(Flash(), &Flash()->record, page.data()), 128u);
    }
  }
}

// The disk the driver keeps above the raw region: its size follows the
// record the kernel holds at each request; while the tool holds the
// exclusive bracket the file system's writes into the volume wait.
TEST_F(FlashAccessTest, TheDiskIsTheBlocksAboveTheRawRegion) {
  HANDLE disk = CreateFileW(u"DSK0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  struct Case {
    uint32_t flash_size_mb;
    DWORD sectors;
  };
  // A 128 KiB block holds 256 sectors of 512 bytes. The count is the blocks above N times 256:
  // 2047 - 128 = 1919 for the first row.
  const Case cases[] = {
      {16, 1919 * 256},  // N = 128: blocks 129-2047
      {64, 1535 * 256},  // the factory's N = 512
      {255, 7 * 256},    // N = 2040
      {256, 0},          // N = 2048, past the last block: no disk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flash_size_mb);
    VybridNandLayout record{};
    record.flashSizeMB = c.flash_size_mb;
    SetRecord(record);
    DISK_INFO info{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof info, &returned, nullptr));
    EXPECT_EQ(returned, sizeof info);
    EXPECT_EQ(info.di_total_sectors, c.sectors);
    EXPECT_EQ(info.di_bytes_per_sect, 512u);
  }
  uint64_t allowed = 0;
  EXPECT_EQ(driver_->CountVolumeWrite(4, &allowed), ERROR_SUCCESS);
  EXPECT_EQ(allowed, 4u);
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, nullptr, 0, nullptr, 0, nullptr, nullptr));
  // During the bracket the write is answered with ERROR_BUSY and none of the 4 is allowed; after
  // the end request the same call passes again.
  EXPECT_EQ(driver_->CountVolumeWrite(4, &allowed), ERROR_BUSY);
  EXPECT_EQ(allowed, 0u);
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(driver_->CountVolumeWrite(4, &allowed), ERROR_SUCCESS);
  CloseHandle(disk);
}

}  // namespace
}  // namespace nimbrel::testing
