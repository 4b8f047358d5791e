/*
 * Drives the sector, block and layout-record calls of the NAND driver on the simulated chip and
 * checks their results against the stored raw pages and the debug text. A typical test brings the
 * driver up, writes or marks something, looks at the page through Raw(), and reads it back through
 * the driver. Faults that bring-up must survive are set after InitOrDie(); those meant to stop it
 * are set before Init() or in a fixture constructor. Sector numbers are block * 64 + offset, and
 * the first four blocks have rules of their own.
 */
#include <gtest/gtest.h>

#include <regex>

#include "nand_driver_fixture.h"
#include "src/common/kernel_codes.h"

namespace nimbrel::testing {
namespace {

using FmdTest = NandDriverTest;

// MakeInfo() sets wReserved2 to 0xFFFF itself, so all eight bytes are 0xFF, which is what a page
// holds when it is written without a SectorInfo.
SectorInfo ErasedInfo() { return MakeInfo(0xFFFFFFFF, 0xFF, 0xFF); }

TEST_F(FmdTest, WrittenSectorReadsBackAndMatchesTheIndependentEncoder) {
  InitOrDie();
  const Sector data = PatternSector(100);
  const SectorInfo info = MakeInfo(0x12345678, 0xFF, 0xFF);
  ASSERT_TRUE(FMD_WriteSector(1000, data.data(), &info, 1));
  // The stored page is compared as well as the round trip, because a mistake made the same way in
  // writing and reading would cancel out in the read alone.
  EXPECT_EQ(Raw(1000), ExpectedEccPage(data, info));
  Sector back(kDataBytes);
  SectorInfo backInfo{};
  ASSERT_TRUE(FMD_ReadSector(1000, back.data(), &backInfo, 1));
  EXPECT_EQ(back, data);
  EXPECT_EQ(std::memcmp(&backInfo, &info, sizeof info), 0);
}

TEST_F(FmdTest, MarkerByteIsSwappedIntoTheMetadata) {
  InitOrDie();
  Sector data = PatternSector(7);
  // User byte 1999 is the one that would land on the marker: chunk 3's message starts at raw byte
  // 1585, so raw byte 2048 is its byte 463, and 3 * 512 + 463 = 1999. Zero makes the swap with the
  // 0xFF of metadata byte 0 visible.
  data[1999] = 0x00;
  ASSERT_TRUE(FMD_WriteSector(100, data.data(), nullptr, 1));
  const RawPage raw = Raw(100);
  EXPECT_EQ(raw[0], 0x00);     // metadata byte 0 holds user byte 1999
  EXPECT_EQ(raw[1], 0xFF);
  EXPECT_EQ(raw[2048], 0xFF);  // the factory marker position stays unmarked
  EXPECT_EQ(raw, ExpectedEccPage(data, ErasedInfo()));
  Sector back(kDataBytes);
  ASSERT_TRUE(FMD_ReadSector(100, back.data(), nullptr, 1));
  EXPECT_EQ(back, data);
}

TEST_F(FmdTest, SeveralSectorsMoveInOneCall) {
  InitOrDie();
  Sector data;
  std::vector<SectorInfo> infos;
  for (uint32_t i = 0; i < 3; ++i) {
    const Sector s = PatternSector(20 + i);
    data.insert(data.end(), s.begin(), s.end());
    infos.push_back(MakeInfo(i, 0xFF, 0xFF));
  }
  ASSERT_TRUE(FMD_WriteSector(2000, data.data(), infos.data(), 3));
  Sector back(3 * kDataBytes);
  std::vector<SectorInfo> backInfos(3);
  ASSERT_TRUE(FMD_ReadSector(2000, back.data(), backInfos.data(), 3));
  EXPECT_EQ(back, data);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(backInfos[i].dwReserved1, i);
}

TEST_F(FmdTest, RawSectorsHoldDataThenSpareWithTheSectorInfo) {
  InitOrDie();
  for (const uint32_t sector : {0u, 64u}) {
    SCOPED_TRACE(sector);
    const Sector data = PatternSector(sector + 1);
    // Both flags differ from the values forced on reading (0xFE and 0xFF), so the checks below can
    // tell stored flags from forced ones. The raw image still has to hold them as given here.
    const SectorInfo info = MakeInfo(0xA1B2C3D4, 0xFC, 0x00);
    ASSERT_TRUE(FMD_WriteSector(sector, data.data(), &info, 1));
    RawPage expected;
    expected.fill(0xFF);
    std::memcpy(expected.data(), data.data(), kDataBytes);
    std::memcpy(expected.data() + 2050, &info, sizeof info);
    EXPECT_EQ(Raw(sector), expected);

    Sector back(kDataBytes);
    SectorInfo backInfo{};
    ASSERT_TRUE(FMD_ReadSector(sector, back.data(), &backInfo, 1));
    EXPECT_EQ(back, data);
    EXPECT_EQ(backInfo.dwReserved1, 0xA1B2C3D4u);
    EXPECT_EQ(backInfo.bOEMReserved, 0xFE);  // below 256: reserved and good, whatever is stored
    EXPECT_EQ(backInfo.bBadBlock, 0xFF);
  }
}

TEST_F(FmdTest, RawFlagReadsAnEccPageAsStored) {
  InitOrDie();
  Sector data = PatternSector(300);
  data[1999] = 0x11;
  const SectorInfo info = MakeInfo(0x01020304, 0xFD, 0x7F);
  ASSERT_TRUE(FMD_WriteSector(300, data.data(), &info, 1));
  const RawPage raw = Raw(300);
  Sector back(kDataBytes);
  SectorInfo backInfo{};
  // A raw read does not undo the ECC layout, so the buffer also holds metadata and parity. The
  // info comes from raw byte 2050, which here lies inside chunk 3's data: it receives user bytes
  // 2001 to 2008 and not the SectorInfo that was written.
  ASSERT_TRUE(CSPNAND_ReadSector(0, 300, back.data(), &backInfo, TRUE));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), raw.begin()));
  EXPECT_EQ(std::memcmp(&backInfo, raw.data() + 2050, sizeof backInfo), 0);  // not forced: 300 >= 256
}

TEST_F(FmdTest, SectorInfoAloneIsWrittenAndRead) {
  InitOrDie();
  const SectorInfo info = MakeInfo(0xCAFEF00D, 0xFD, 0xFF);
  ASSERT_TRUE(FMD_WriteSector(5000, nullptr, &info, 1));
  EXPECT_EQ(Raw(5000), ExpectedEccPage(Sector(kDataBytes, 0xFF), info));
  SectorInfo back{};
  ASSERT_TRUE(FMD_ReadSector(5000, nullptr, &back, 1));
  EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);
  // An erased answer therefore does not prove that the sector was never programmed; its sector
  // info may be in use.
  EXPECT_TRUE(FMD_IsSectorErased(5000));  // the data area is still all 0xFF
}

TEST_F(FmdTest, SectorsOfTheFirstFourBlocksReadReservedAndGood) {
  InitOrDie();
  const SectorInfo info = MakeInfo(0, 0x00, 0x00);
  // Sectors 255 and 256 are the last of block 3 and the first of block 4, so identical writes on
  // both sides show exactly where the forced flags end.
  ASSERT_TRUE(FMD_WriteSector(255, nullptr, &info, 1));
  ASSERT_TRUE(FMD_WriteSector(256, nullptr, &info, 1));
  SectorInfo back{};
  ASSERT_TRUE(FMD_ReadSector(255, nullptr, &back, 1));
  EXPECT_EQ(back.bOEMReserved, 0xFE);
  EXPECT_EQ(back.bBadBlock, 0xFF);
  ASSERT_TRUE(FMD_ReadSector(256, nullptr, &back, 1));
  EXPECT_EQ(back.bOEMReserved, 0x00);
  EXPECT_EQ(back.bBadBlock, 0x00);
}

TEST_F(FmdTest, EraseLeavesTheBlockErased) {
  InitOrDie();
  const Sector data = PatternSector(9);
  ASSERT_TRUE(FMD_WriteSector(9 * 64 + 5, data.data(), nullptr, 1));
  EXPECT_FALSE(FMD_IsSectorErased(9 * 64 + 5));
  ASSERT_TRUE(FMD_EraseBlock(9));
  RawPage erased;
  erased.fill(0xFF);
  EXPECT_EQ(Raw(9 * 64 + 5), erased);
  EXPECT_TRUE(FMD_IsSectorErased(9 * 64 + 5));
  Sector back(kDataBytes);
  ASSERT_TRUE(FMD_ReadSector(9 * 64 + 5, back.data(), nullptr, 1));
  EXPECT_EQ(back, Sector(kDataBytes, 0xFF));
}

TEST_F(FmdTest, BothBuffersNullIsRefused) {
  InitOrDie();
  ClearDebug();
  EXPECT_FALSE(FMD_ReadSector(1000, nullptr, nullptr, 1));
  EXPECT_FALSE(FMD_WriteSector(1000, nullptr, nullptr, 1));
  const std::regex twice(
      R"(ERROR: \.\\src\\imx7\\fmd line \d+: Sector/Info buffers are NULL\r\n)"
      R"(ERROR: \.\\src\\imx7\\fmd line \d+: Sector/Info buffers are NULL\r\n)");
  EXPECT_TRUE(std::regex_match(Narrow(Debug()), twice)) << Narrow(Debug());
}

TEST_F(FmdTest, SectorsOutsideTheChipAreRefused) {
  InitOrDie();
  const Sector data(2 * kDataBytes, 0);
  EXPECT_FALSE(FMD_ReadSector(4096 * 64, Sector(kDataBytes).data(), nullptr, 1));
  // Starts on the last valid sector, 262143, and runs one past the end, so the whole range has to
  // be checked and not just the start.
  EXPECT_FALSE(FMD_WriteSector(4096 * 64 - 1, data.data(), nullptr, 2));
  EXPECT_FALSE(FMD_EraseBlock(4096));
  EXPECT_TRUE(DebugHas("is outside the chip"));
}

TEST_F(FmdTest, BlockStatusComesFromTheFirstSectorFlags) {
  InitOrDie();
  struct Case {
    DWORD request;
    DWORD status;
  };
  const Case cases[] = {{BLOCK_STATUS_READONLY, 4}, {BLOCK_STATUS_RESERVED, 8},
                        {BLOCK_STATUS_READONLY | BLOCK_STATUS_RESERVED, 12}};
  DWORD block = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(FMD_GetBlockStatus(block), 0u);
    ASSERT_TRUE(FMD_SetBlockStatus(block, c.request));
    EXPECT_EQ(FMD_GetBlockStatus(block), c.status);
    // Each case takes a fresh block, since flags already written would mix with the next request.
    // The last one lands in block 102, which is read back below.
    ++block;
  }
  SectorInfo info{};
  ASSERT_TRUE(FMD_ReadSector(102 * 64, nullptr, &info, 1));
  // The flags are stored as cleared bits: reserved alone gives 0xFE and read-only clears the next
  // bit, so both together give 0xFC.
  EXPECT_EQ(info.bOEMReserved, 0xFC);
}

TEST_F(FmdTest, StatusWithoutMarkBitsChangesNothing) {
  InitOrDie();
  // Neither value asks for a mark, so the call succeeds without programming the block's first
  // sector.
  for (const DWORD status : {0u, 1u}) {
    EXPECT_TRUE(FMD_SetBlockStatus(200, status));
    EXPECT_TRUE(FMD_IsSectorErased(200 * 64));
    SectorInfo info{};
    ASSERT_TRUE(FMD_ReadSector(200 * 64, nullptr, &info, 1));
    EXPECT_EQ(std::memcmp(&info, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), 0);
  }
}

TEST_F(FmdTest, BadMarkGoesIntoTheTableAndOutranksOtherFlags) {
  InitOrDie();
  ASSERT_TRUE(FMD_SetBlockStatus(300, BLOCK_STATUS_READONLY));
  ClearDebug();
  ASSERT_TRUE(FMD_SetBlockStatus(300, BLOCK_STATUS_BAD));
  // The status is the bad flag alone, although the block was marked read-only just before.
  EXPECT_EQ(FMD_GetBlockStatus(300), BLOCK_STATUS_BAD);
  EXPECT_TRUE(DebugHas("Bad Block found: Block No. = 0x12c\r\n"));
  SectorInfo info{};
  ASSERT_TRUE(FMD_ReadSector(300 * 64, nullptr, &info, 1));
  EXPECT_EQ(info.bBadBlock, 0x00);  // the block was erased and its marker written
  // The erase that precedes the bad marker has also wiped the read-only flag from the sector info.
  EXPECT_EQ(info.bOEMReserved, 0xFF);
}

TEST_F(FmdTest, BadMarkCountsEvenWhenEraseAndMarkerWriteFail) {
  InitOrDie();
  // Fault lists hold block numbers, not sectors. With both operations failing, nothing can reach
  // the block itself, so the status has to come from the bad block table.
  faults().erase_fails = {301};
  faults().program_fails = {301};
  EXPECT_TRUE(FMD_SetBlockStatus(301, BLOCK_STATUS_BAD));
  EXPECT_EQ(FMD_GetBlockStatus(301), BLOCK_STATUS_BAD);
}

TEST_F(FmdTest, FailedProgramAndEraseAreReported) {
  InitOrDie();
  faults().program_fails = {20};
  faults().erase_fails = {21};
  ClearDebug();
  const Sector data = PatternSector(1);
  EXPECT_FALSE(FMD_WriteSector(20 * 64 + 3, data.data(), nullptr, 1));
  EXPECT_FALSE(FMD_EraseBlock(21));
  // Block 22 has no fault and serves as the control: the match below allows exactly two error
  // lines, so these two calls must log nothing.
  EXPECT_TRUE(FMD_WriteSector(22 * 64, data.data(), nullptr, 1));
  EXPECT_TRUE(FMD_EraseBlock(22));
  const std::regex lines(
      R"(ERROR: \.\\src\\imx7\\cspnand line \d+: NAND status 0x[0-9a-f]{2} reports a failed program or erase\r\n)"
      R"(ERROR: \.\\src\\imx7\\cspnand line \d+: NAND status 0x[0-9a-f]{2} reports a failed program or erase\r\n)");
  EXPECT_TRUE(std::regex_match(Narrow(Debug()), lines)) << Narrow(Debug());
}

TEST_F(FmdTest, ReadyTimeOutInsideTheChainFailsTheOperation) {
  InitOrDie();
  faults().never_ready = true;
  ClearDebug();
  const Sector data = PatternSector(2);
  EXPECT_FALSE(FMD_WriteSector(30 * 64, data.data(), nullptr, 1));
  EXPECT_FALSE(FMD_EraseBlock(30));
  Sector back(kDataBytes);
  EXPECT_FALSE(FMD_ReadSector(31 * 64, back.data(), nullptr, 1));
  // Position 0 means the output starts with this text: one wait line from the write, one from the
  // erase, then the first error, which belongs to the read. The failed sector 31 * 64 = 1984 is
  // logged as 0x7c0.
  EXPECT_EQ(Narrow(Debug()).find("-WaitForProgramDone(FALSE)\r\n-WaitForProgramDone(FALSE)\r\nERROR: "), 0u)
      << Narrow(Debug());
  EXPECT_TRUE(DebugHas(": Failed Read cs=0, sector=0x7c0\r\n"));
}

TEST_F(FmdTest, ChipWithAnotherIdIsNotDetected) {
  // Set before Init(), because the chip is identified during bring-up. Detection must stop there,
  // without going on to look for a bad block table.
  faults().id = {0xEC, 0xD3, 0x51, 0x95, 0x58, 0x00};
  EXPECT_FALSE(Init());
  const std::regex line(R"((.|\r|\n)*ERROR: \.\\src\\imx7\\fmd line \d+: No NAND type matched!\r\n)");
  EXPECT_TRUE(std::regex_match(Narrow(Debug()), line)) << Narrow(Debug());
  EXPECT_FALSE(DebugHas("No BBT Found"));
}

TEST_F(FmdTest, DetectionFillsThePartRecord) {
  InitOrDie();
  EXPECT_EQ(g_detectedNandPart.flashType, 0u);
  EXPECT_EQ(g_detectedNandPart.numBlocks, 4096u);
  // The sizes must agree with each other: 64 sectors of 2048 bytes make 131072, and 2048 + 112
  // spare bytes make the 2160 of a raw page.
  EXPECT_EQ(g_detectedNandPart.bytesPerBlock, 131072u);
  EXPECT_EQ(g_detectedNandPart.sectorsPerBlock, 64);
  EXPECT_EQ(g_detectedNandPart.bytesPerSector, 2048);
  EXPECT_EQ(std::memcmp(g_detectedNandPart.id, "\xC2\xDC\x90\x95", 4), 0);
  EXPECT_EQ(g_detectedNandPart.rowAddressBytes, 3);
  EXPECT_EQ(g_detectedNandPart.spareBytes, 112);
  EXPECT_EQ(g_detectedNandPart.chipCount, 1);
  EXPECT_EQ(g_detectedNandPart.onfiMode, 0u);
  EXPECT_EQ(g_detectedNandPart.toggleMode, 0u);
  EXPECT_EQ(handle_, static_cast<void*>(&g_commandLayerNandInfo));
}

TEST_F(FmdTest, UnloadReleasesEverythingAndCanComeUpAgain) {
  InitOrDie();
  ClearDebug();
  // The fixture's Deinit() also clears handle_, so TearDown() does not release the same handle a
  // second time.
  Deinit();
  const std::regex line(R"(ERROR: \.\\src\\imx7\\cspnand line \d+: FMD_Deinit: FMD Driver is unloading \([0-9a-f]+\)\r\n)");
  EXPECT_TRUE(std::regex_match(Narrow(Debug()), line)) << Narrow(Debug());
  for (int i = 0; i < 8; ++i) {  // more bring-ups than the DMA table has rows for, were nothing released
    ASSERT_TRUE(Init()) << i;
    Deinit();
  }
  ClearDebug();
  FMD_Deinit(nullptr);
  EXPECT_TRUE(DebugHas("Unknown: DEBUGCHK failed in file .\\src\\imx7\\cspnand at line "));
}

TEST_F(FmdTest, InitFetchesTheLayoutRecordWhole) {
  NandLayout stored{};
  stored.flashSizeMB = 512;
  stored.imageBlocks[0] = 40;
  stored.imageBlocks[883] = 923;
  stored.splashBlocks[0] = 1000;
  stored.extraBlocks[195] = 7;
  stored.unused = 0xDEADBEEF;
  ASSERT_TRUE(StoreNandLayout(&stored, sizeof stored));
  // Filled with a pattern that differs from the stored record, so the full comparison shows that
  // bring-up overwrote every byte.
  std::memset(&layout_, 0x5A, sizeof layout_);
  InitOrDie();
  EXPECT_EQ(std::memcmp(&layout_, &stored, sizeof stored), 0);
  layout_.splashBlocks[1] = 1001;
  ASSERT_TRUE(StoreNandLayout(&layout_, sizeof layout_));
  NandLayout again;
  ASSERT_TRUE(FetchNandLayout(&again, sizeof again));
  EXPECT_EQ(std::memcmp(&again, &layout_, sizeof again), 0);
}

class FmdLayoutRefusedTest : public NandDriverTest {
 public:
  // Set in the constructor because SetUp() builds the module from config_; a change in the test
  // body would come too late.
  FmdLayoutRefusedTest() { config_.failing_kernel_codes = {IOCTL_BSP_READ_DATA_AREA, IOCTL_BSP_WRITE_DATA_AREA_RECORD}; }
};

TEST_F(FmdLayoutRefusedTest, RefusedFetchFailsInitAndRefusedStoreIsReported) {
  // A failed Init() leaves handle_ null, so TearDown() skips FMD_Deinit().
  EXPECT_FALSE(Init());
  NandLayout record{};
  EXPECT_FALSE(StoreNandLayout(&record, sizeof record));
}

class FmdShortDataAreaTest : public NandDriverTest {
 public:
  // Leaves too little room for a whole NandLayout, so a fetch delivers only the front part of the
  // record and must count as a failure.
  FmdShortDataAreaTest() { config_.data_area_bytes = 0x10 + 2000; }
};

TEST_F(FmdShortDataAreaTest, ShortLayoutRecordFailsInit) {
  EXPECT_FALSE(Init());
  NandLayout record;
  // Non-zero filling, so that a 0 in the last check can only come from the fetch.
  std::memset(&record, 0x77, sizeof record);
  EXPECT_FALSE(FetchNandLayout(&record, sizeof record));
  // The record is zeroed before the fetch; the bytes after the delivered ones stay 0.
  EXPECT_EQ(record.unused, 0u);
}

}  // namespace
}  // namespace nimbrel::testing
