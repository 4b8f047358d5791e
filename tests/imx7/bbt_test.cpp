/*
 * Checks how the NAND driver finds, repairs, rebuilds and updates its bad-block table, which is
 * kept as two copies in blocks 2 and 3. A test first shapes the simulated flash with planted
 * copies, garbled pages or faults and then starts the driver, because the table is read or rebuilt
 * during start-up. The result is judged by the pages left in flash, by the block status the driver
 * reports and by its debug messages.
 */
#include <gtest/gtest.h>

#include "nand_driver_fixture.h"

namespace nimbrel::testing {
namespace {

constexpr uint32_t kSign = 0x44424254;

using Table = std::vector<uint8_t>;  // 2048 bytes, bit b of byte b / 8 = block b bad

// Block 100, for example, becomes bit 4 of byte 12, value 0x10. Block numbers must stay below
// 16384, the 2048 * 8 bits of the table.
Table TableWith(std::initializer_list<uint32_t> badBlocks) {
  Table t(2048, 0);
  for (uint32_t b : badBlocks) t[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  return t;
}

Sector SignaturePage() {
  Sector s(kDataBytes, 0xFF);
  std::memcpy(s.data(), &kSign, 4);
  std::memcpy(s.data() + 2044, &kSign, 4);
  return s;
}

// Differs from Erased() in bit 0 of the second value. The first page and the table page of a copy
// carry it, the signature pages do not.
SectorInfo Reserved() { return MakeInfo(0xFFFFFFFF, 0xFE, 0xFF); }
SectorInfo Erased() { return MakeInfo(0xFFFFFFFF, 0xFF, 0xFF); }

class BbtTest : public NandDriverTest {
 protected:
  // Lays a table copy into `block` as the format says, encoded here.
  void PlantCopy(uint32_t block, const Table& table) {
    // At 64 pages to a block, a copy in block 2 takes pages 128 to 131. Plant it before the driver
    // starts or restarts, since that is when copies are looked for.
    const uint32_t page = block * 64;
    PutRawPage(page, ExpectedEccPage(Sector(kDataBytes, 0xFF), Reserved()));
    PutRawPage(page + 1, ExpectedEccPage(SignaturePage(), Erased()));
    PutRawPage(page + 2, ExpectedEccPage(table, Reserved()));
    PutRawPage(page + 3, ExpectedEccPage(SignaturePage(), Erased()));
  }
  // The copy in `block` through the driver, after it came up.
  void ExpectCopy(uint32_t block, const Table& table) {
    SCOPED_TRACE(block);
    const uint32_t page = block * 64;
    EXPECT_EQ(Raw(page), ExpectedEccPage(Sector(kDataBytes, 0xFF), Reserved()));
    // Signature pages are compared in their first and last words only, so the bytes between are
    // left open; the other two pages must match in full raw form.
    for (const uint32_t signature : {page + 1, page + 3}) {
      Sector data(kDataBytes);
      ASSERT_TRUE(FMD_ReadSector(signature, data.data(), nullptr, 1));
      uint32_t first;
      uint32_t last;
      std::memcpy(&first, data.data(), 4);
      std::memcpy(&last, data.data() + 2044, 4);
      EXPECT_EQ(first, kSign);
      EXPECT_EQ(last, kSign);
    }
    EXPECT_EQ(Raw(page + 2), ExpectedEccPage(table, Reserved()));
  }
  void ExpectErased(uint32_t block) {
    RawPage erased;
    erased.fill(0xFF);
    for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(Raw(block * 64 + p), erased) << block << ":" << p;
  }
  // The flash outlives the driver, so this start sees what the last one wrote. Without the
  // clearing, Where() would still find messages of the earlier start.
  void Restart() {
    Deinit();
    ClearDebug();
    InitOrDie();
  }
  // Position of `text` in the debug output, npos when absent.
  size_t Where(const std::string& text) const { return Narrow(Debug()).find(text); }
};

TEST_F(BbtTest, WithoutATableAScanWritesTwoCopies) {
  InitOrDie();
  const size_t sign = Where("Not BBT_SIGN 1 : 0xFFFFFFFF\r\n");
  ASSERT_NE(sign, std::string::npos);
  const size_t sign2 = Narrow(Debug()).find("Not BBT_SIGN 1 : 0xFFFFFFFF\r\n", sign + 1);
  const size_t none = Where("No BBT Found\r\n");
  const size_t scan = Where("CreateBBT : Non-Interleave Mode\r\n");
  const size_t write = Where("WriteBBT : dwBBTBlock = 0x2, dwBBTNum = 2\r\n");
  // npos is greater than any position, so a missing message could pass on the right-hand side.
  // Checking that the last one was found proves the whole ascending row present.
  EXPECT_LT(sign, sign2);
  EXPECT_LT(sign2, none);
  EXPECT_LT(none, scan);
  EXPECT_LT(scan, write);
  EXPECT_NE(write, std::string::npos);
  ExpectCopy(2, TableWith({}));
  ExpectCopy(3, TableWith({}));
}

class BbtScanTest : public BbtTest {
 public:
  BbtScanTest() { config_.nand_faults.bad_blocks = {10, 77}; }
};

// A programmed page that no longer decodes: 30 flipped bits in chunk 1.
RawPage Garbled(uint32_t seed) {
  // Flips one bit in each of bytes 600, 603 and so on up to 687, all below byte 2048, so the raw
  // marker keeps its value.
  RawPage page = ExpectedEccPage(PatternSector(seed), Erased());
  for (uint32_t i = 0; i < 30; ++i) page[600 + i * 3] ^= 0x10;
  return page;
}

// Factory-bad blocks 10 and 77 are erased: their marker page decodes as
// erased only by the threshold, which covers the marker; block 41's marker
// page does not decode and its raw marker says good.
TEST_F(BbtScanTest, ScanMarksFactoryBadAndBadFlaggedBlocksButNotUndecodableGoodOnes) {
  // Block 40's marker page decodes, and the 0x00 in its info flags the block bad.
  PutRawPage(40 * 64, ExpectedEccPage(PatternSector(40), MakeInfo(0, 0xFF, 0x00)));
  PutRawPage(41 * 64, Garbled(41));
  InitOrDie();
  const Table table = TableWith({10, 40, 77});
  ExpectCopy(2, table);
  ExpectCopy(3, table);
  EXPECT_TRUE(DebugHas("ReadBlockBadStatus : marker page 0xA40 of block 0x29 does not decode; judged by its raw "
                       "marker\r\n"))
      << Narrow(Debug());
  for (const uint32_t block : {10u, 40u, 77u}) EXPECT_EQ(FMD_GetBlockStatus(block), BLOCK_STATUS_BAD) << block;
  for (const uint32_t block : {0u, 1u, 2u, 3u, 11u, 41u, 42u}) {
    EXPECT_EQ(FMD_GetBlockStatus(block) & BLOCK_STATUS_BAD, 0u) << block;
  }
}

// An undecodable marker page is judged by its raw marker byte (raw byte
// 2048): bad when at least half its bits are 0, so a few flipped bits never
// retire a good block.
TEST_F(BbtTest, AnUndecodableMarkerPageIsJudgedByItsRawMarkerByte) {
  // The good markers have 0, 1, 2 and 3 zero bits, the bad ones 4, 4, 7 and 8. The limit thus lies
  // between 0xF8 and 0xF0, and 0x3C shows that the position of the zeros does not count.
  const std::pair<uint8_t, bool> markers[] = {{0xFF, false}, {0xFE, false}, {0x7D, false}, {0xF8, false},
                                              {0xF0, true},  {0x3C, true},  {0x01, true},  {0x00, true}};
  std::vector<uint32_t> bad;
  for (size_t i = 0; i < std::size(markers); ++i) {
    const uint32_t block = 50 + static_cast<uint32_t>(i);
    RawPage page = Garbled(block);
    page[2048] = markers[i].first;
    PutRawPage(block * 64, page);
    if (markers[i].second) bad.push_back(block);
  }
  InitOrDie();
  Table table(2048, 0);
  for (uint32_t b : bad) table[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  ExpectCopy(2, table);
  for (size_t i = 0; i < std::size(markers); ++i) {
    const uint32_t block = 50 + static_cast<uint32_t>(i);
    EXPECT_EQ(FMD_GetBlockStatus(block) == BLOCK_STATUS_BAD, markers[i].second) << std::hex << int{markers[i].first};
    EXPECT_TRUE(FMD_ReadUncorrectable(block)) << block;  // the scan's read, remembered for the layout
  }
  EXPECT_FALSE(FMD_ReadUncorrectable(49));
}

// An erased page with one zero bit reads erased: a fresh module keeps the
// block good in both copies.
TEST_F(BbtTest, AnErasedMarkerPageWithOneZeroBitLeavesTheBlockGood) {
  // Page 6400 is 100 * 64, the marker page of block 100. The fault must be in place before the
  // start-up scan.
  faults().flips = {{6400, 100, 3}};
  InitOrDie();
  ExpectCopy(2, TableWith({}));
  ExpectCopy(3, TableWith({}));
  EXPECT_EQ(FMD_GetBlockStatus(100), 0u);
  EXPECT_FALSE(FMD_ReadUncorrectable(100));
}

TEST_F(BbtTest, OnlyTheCopyInBlockThreeValidIsCopiedToBlockTwo) {
  PlantCopy(3, TableWith({100}));
  std::vector<RawPage> before;
  for (uint32_t p = 0; p < 4; ++p) before.push_back(Raw(3 * 64 + p));
  InitOrDie();
  // The message names block 3, where the valid copy is, although the new copy goes to block 2.
  EXPECT_NE(Where("WriteBBT : dwBBTBlock = 0x3, dwBBTNum = 1\r\n"), std::string::npos);
  EXPECT_EQ(Where("No BBT Found"), std::string::npos);
  ExpectCopy(2, TableWith({100}));
  for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(Raw(3 * 64 + p), before[p]) << p;
  EXPECT_EQ(FMD_GetBlockStatus(100), BLOCK_STATUS_BAD);
  EXPECT_NE(Where("GetBlockBadStatus : bad block 0x64\r\n"), std::string::npos);
}

TEST_F(BbtTest, OnlyTheCopyInBlockTwoValidIsRewrittenThereAlone) {
  PlantCopy(2, TableWith({101}));
  InitOrDie();
  EXPECT_NE(Where("WriteBBT : dwBBTBlock = 0x2, dwBBTNum = 1\r\n"), std::string::npos);
  EXPECT_NE(Where("BBT_WriteOperation : dwStartBlock = 0x2, SectorAddr = 0x81\r\n"), std::string::npos);
  ExpectCopy(2, TableWith({101}));
  // A lone copy in block 2 is not spread to block 3, unlike the reverse case, where block 2 gets
  // one.
  ExpectErased(3);
  EXPECT_EQ(FMD_GetBlockStatus(101), BLOCK_STATUS_BAD);
}

TEST_F(BbtTest, DifferingCopiesResolveToTheGreaterWord) {
  struct Case {
    std::initializer_list<uint32_t> copy1;
    std::initializer_list<uint32_t> copy2;
    const char* lines;
  };
  // Blocks 128 and 129 are bits 0 and 1 of byte 16 (128 / 8), hence the 16 and the words 0x1 and
  // 0x3 in the messages. The word 0x3 wins on either side, and the write message names the block
  // that held it: 3 in the first case, 2 in the second.
  const Case cases[] = {
      {{128}, {128, 129}, "BBT Difference : 16 : 0x1 - 0x3\r\nBoth BBT need to be flushed\r\nWriteBBT : dwBBTBlock = 0x3, dwBBTNum = 2\r\n"},
      {{128, 129}, {128}, "BBT Difference : 16 : 0x3 - 0x1\r\nBoth BBT need to be flushed\r\nWriteBBT : dwBBTBlock = 0x2, dwBBTNum = 2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    PlantCopy(2, TableWith(c.copy1));
    PlantCopy(3, TableWith(c.copy2));
    // The second case finds the driver running and must restart it, which also drops the first
    // case's messages.
    if (handle_ != nullptr) {
      Restart();
    } else {
      InitOrDie();
    }
    EXPECT_NE(Where(c.lines), std::string::npos) << Narrow(Debug());
    ExpectCopy(2, TableWith({128, 129}));
    ExpectCopy(3, TableWith({128, 129}));
    EXPECT_EQ(FMD_GetBlockStatus(129), BLOCK_STATUS_BAD);
  }
}

TEST_F(BbtTest, UnreadableSignatureGetsItsBlockErasedAndTheTableRebuilt) {
  PlantCopy(2, TableWith({120}));
  RawPage garbled = Raw(2 * 64 + 1);
  // Two bits flip in each of 20 bytes, from byte 40 to byte 173: 40 wrong bits, too many to
  // correct.
  for (uint32_t i = 0; i < 20; ++i) garbled[40 + 7 * i] ^= 0x21;
  PutRawPage(2 * 64 + 1, garbled);
  InitOrDie();
  const size_t failed = Where("CSPNAND_ReadSector Fail : startSectorAddr = 0x81 block = 0x2\r\n");
  const size_t erase = Where("BBT_EraseOperation Begin : bNumber = 0\r\n");
  const size_t none = Where("No BBT Found\r\n");
  ASSERT_NE(failed, std::string::npos) << Narrow(Debug());
  EXPECT_LT(failed, erase);
  EXPECT_LT(erase, none);
  // Block 120 is known only from the lost copy: the scan finds it good.
  ExpectCopy(2, TableWith({}));
  ExpectCopy(3, TableWith({}));
}

TEST_F(BbtTest, IdenticalCopiesAreLeftAlone) {
  PlantCopy(2, TableWith({9}));
  PlantCopy(3, TableWith({9}));
  InitOrDie();
  EXPECT_EQ(Where("WriteBBT"), std::string::npos) << Narrow(Debug());
  EXPECT_EQ(Where("BBT_EraseOperation"), std::string::npos);
  // Block 9 is bit 1 of byte 1.
  EXPECT_EQ(FMD_GetBlockStatus(9), BLOCK_STATUS_BAD);
  // Blocks 8 and 10 are the neighbouring bits 0 and 2, so a bit position off by one would show.
  EXPECT_EQ(FMD_GetBlockStatus(8), 0u);
  EXPECT_EQ(FMD_GetBlockStatus(10), 0u);
}

TEST_F(BbtTest, MarkingABlockBadRewritesBothCopies) {
  InitOrDie();
  ASSERT_TRUE(FMD_SetBlockStatus(50, BLOCK_STATUS_BAD));
  ExpectCopy(2, TableWith({50}));
  ExpectCopy(3, TableWith({50}));
  Restart();
  // The restart finds two equal copies and so has nothing to write.
  EXPECT_EQ(Where("WriteBBT"), std::string::npos);
  EXPECT_EQ(FMD_GetBlockStatus(50), BLOCK_STATUS_BAD);
}

TEST_F(BbtTest, OnlyOneOrTwoCopiesAreWritten) {
  InitOrDie();
  ClearDebug();
  EXPECT_FALSE(WriteBBT(5, 3));
  // This is the whole output: the arguments are logged, then the call is refused before an erase
  // or write message appears.
  EXPECT_EQ(Narrow(Debug()), "WriteBBT : dwBBTBlock = 0x5, dwBBTNum = 3\r\n");
}

class BbtEraseFailsTest : public BbtTest {
 public:
  BbtEraseFailsTest() { config_.nand_faults.erase_fails = {2}; }
};

// Blank flash calls for two copies, but block 2 fails its erase and is marked bad. The copy in
// block 3 already lists block 2 (byte 0, value 0x04), so the mark has to reach the table before
// block 3 is written.
TEST_F(BbtEraseFailsTest, TableBlockThatWillNotEraseIsMarkedAndSkipped) {
  InitOrDie();
  EXPECT_NE(Where("CSPNAND_EraseBlock 0x2 Fail\r\n"), std::string::npos);
  EXPECT_NE(Where("BBT_EraseOperation Begin : bNumber = 1\r\n"), std::string::npos);
  EXPECT_NE(Where("SetBlockBadStatus : bad block 2\r\n"), std::string::npos);
  ExpectCopy(3, TableWith({2}));
  EXPECT_EQ(FMD_GetBlockStatus(2), BLOCK_STATUS_BAD);
}

class BbtBothTableBlocksBadTest : public BbtTest {
 public:
  BbtBothTableBlocksBadTest() { config_.nand_faults.bad_blocks = {2, 3}; }
};

// With both table blocks bad, nothing is kept in flash. The status comes from what the scan found
// in this run, and the next start has no copy to read and must scan again.
TEST_F(BbtBothTableBlocksBadTest, NoCopyIsWrittenAndEveryStartScansAgain) {
  InitOrDie();
  EXPECT_NE(Where("No BBT Found\r\n"), std::string::npos);
  EXPECT_EQ(Where("BBT_WriteOperation"), std::string::npos);
  EXPECT_EQ(FMD_GetBlockStatus(2), BLOCK_STATUS_BAD);
  Restart();
  EXPECT_NE(Where("No BBT Found\r\n"), std::string::npos);
  EXPECT_NE(Where("CreateBBT : Non-Interleave Mode\r\n"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::testing
