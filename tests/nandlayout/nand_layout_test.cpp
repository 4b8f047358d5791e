#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../imx7/nand_driver_fixture.h"
#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::testing {
namespace {

// With sectors of 2048 bytes a block holds 64 * 2048 = 131072 bytes, so one MB of flash is eight
// blocks.
constexpr uint32_t kSectorsPerBlock = 64;
constexpr uint32_t kBlockBytes = kSectorsPerBlock * kDataBytes;

// Shared fixture for the layout cases. Call Start() first: the helpers that read and write go
// through the driver it brings up, and layout_ gets its flash size there.
class NandLayoutTest : public NandDriverTest {
 protected:
  // Brings the driver up on a fresh chip whose factory-marked blocks are
  // `bad` (the driver's first scan puts them into its table).
  void Start(std::vector<uint32_t> bad = {}) {
    // The marks must be in place before InitOrDie(), which runs the scan. The output is cleared
    // last so that Lines() does not report start-up text. 512 MB makes 4096 blocks, numbered 0 to
    // 4095.
    faults().bad_blocks = std::move(bad);
    InitOrDie();
    layout_.flashSizeMB = 512;
    ClearDebug();
  }

  // Programs `bytes` at the start of `block` through the driver.
  void PutBlockStart(uint32_t block, const std::vector<uint8_t>& bytes) {
    // The padding is 0xFF, the erased value, so what follows `bytes` looks unwritten. `bytes` must
    // fit in one sector.
    Sector sector(kDataBytes, 0xFF);
    std::memcpy(sector.data(), bytes.data(), bytes.size());
    ASSERT_TRUE(FMD_WriteSector(block * kSectorsPerBlock, sector.data(), nullptr, 1));
  }
  Sector ReadSector(uint32_t sector) {
    Sector data(kDataBytes);
    EXPECT_TRUE(FMD_ReadSector(sector, data.data(), nullptr, 1));
    return data;
  }
  // Looks at raw pages instead of driver reads, so neither error correction nor a failed read can
  // hide a programmed byte. One byte other than 0xFF is enough for false.
  bool BlockErased(uint32_t block) {
    for (uint32_t s = 0; s < kSectorsPerBlock; ++s) {
      const RawPage raw = Raw(block * kSectorsPerBlock + s);
      for (uint8_t b : raw) {
        if (b != 0xFF) return false;
      }
    }
    return true;
  }
  // The data the driver reads back from `blocks`, `bytes` long.
  std::vector<uint8_t> ReadBlocks(const std::vector<uint32_t>& blocks, size_t bytes) {
    // Joins the blocks in the order given, which lets a caller check placement and content at
    // once. For 2 * 131072 + 100 bytes the third block gives a single sector, and the final resize
    // cuts it to 100 bytes.
    std::vector<uint8_t> out;
    for (uint32_t block : blocks) {
      for (uint32_t s = 0; s < kSectorsPerBlock && out.size() < bytes; ++s) {
        const Sector sector = ReadSector(block * kSectorsPerBlock + s);
        out.insert(out.end(), sector.begin(), sector.end());
      }
    }
    out.resize(bytes);
    return out;
  }
  // What the layout wrote to the debug output: the driver's own error and
  // bad-block-table lines are left out.
  std::string Lines() {
    // Reading the output also empties it, so a second call returns just what was written in
    // between.
    const std::string text = Narrow(Debug());
    ClearDebug();
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      const bool whole = end != std::string::npos;
      std::string line = text.substr(start, whole ? end - start : std::string::npos);
      start = whole ? end + 2 : text.size();
      // The driver's lines (errors and its bad-block-table trace) begin
      // where a layout line without a line end may have left off.
      static const char* const kDriver[] = {"ERROR: .\\src\\imx7\\", "WriteBBT", "BBT_", "SetBlockBadStatus",
                                            "Call BBT_", "GetBlockBadStatus", "Bad Block found"};
      // npos is the largest size_t, so a marker that is absent never wins the min, and `cut` ends
      // at the earliest marker in the line.
      size_t cut = std::string::npos;
      for (const char* marker : kDriver) cut = std::min(cut, line.find(marker));
      if (cut != std::string::npos) {
        // The text before the marker is kept without a line end, because the layout had not ended
        // its line either. Progress dots printed before a driver error thus join the layout text
        // that follows.
        out += line.substr(0, cut);
      } else {
        out += line + (whole ? "\r\n" : "");
      }
    }
    return out;
  }
  // Each sector comes from its own seed, so swapped or repeated sectors show up in a comparison.
  // Neighbouring seeds overlap: the second sector for seed 1 is the first for seed 2.
  static std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out;
    while (out.size() < bytes) {
      const Sector s = PatternSector(seed++);
      out.insert(out.end(), s.begin(), s.end());
    }
    out.resize(bytes);
    return out;
  }
  // Gives 16 bytes whose first `words` 32-bit words match the registry magic and whose rest is
  // 0xFF. `words` may run from 0 to 4.
  static std::vector<uint8_t> MagicWords(int words) {
    std::vector<uint8_t> bytes(16, 0xFF);
    std::memcpy(bytes.data(), kRegistryMagic, 4 * words);
    return bytes;
  }
  // Reads a block list by the rule the layout uses: it ends at the first zero or at its capacity,
  // whichever comes first.
  std::vector<uint32_t> Listed(const WORD* list, DWORD capacity) {
    std::vector<uint32_t> out;
    for (DWORD i = 0; i < capacity && list[i] != 0; ++i) out.push_back(list[i]);
    return out;
  }
};

TEST_F(NandLayoutTest, BlockCountAndFirstCandidate) {
  Start();
  layout_.flashSizeMB = 64;
  // 64 MB * 8 = 512. The search for a free block starts at the count itself and goes down, held to
  // 4095, the chip's last block.
  EXPECT_EQ(NandLayoutBlockCount(&layout_), 512u);
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 512u);
  layout_.flashSizeMB = 512;
  EXPECT_EQ(NandLayoutBlockCount(&layout_), 4096u);
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 4095u);  // 4096 is past the chip
  // In 32 bits 0xFFFFFFFF * 8 would wrap to 0xFFFFFFF8; the count stops at the largest value
  // instead.
  layout_.flashSizeMB = 0xFFFFFFFF;                    // no 32-bit overflow
  EXPECT_EQ(NandLayoutBlockCount(&layout_), 0xFFFFFFFFu);
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 4095u);
}

// Going down from the top, 4095 is in the image list, 4094 in the splash list, 4093 is bad and
// 4092 starts with registry magic, which leaves 4091. Once that is retired too, the answer is
// 4090.
TEST_F(NandLayoutTest, FreeBlockSearchSkipsListedBadAndRegistryBlocks) {
  Start({4093});
  layout_.imageBlocks[0] = 4095;
  layout_.splashBlocks[0] = 4094;
  PutBlockStart(4092, MagicWords(1));  // one matching word is enough
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 4091u);
  NandRetiredBlocks retired{};
  retired.blocks[retired.count++] = 4091;
  EXPECT_EQ(FindFreeBlock(&layout_, &retired), 4090u);
}

// The erased-sector test allows 24 zero bits in a sector's raw data bytes,
// wherever they lie: in one word, spread over many, or in its last bytes.
TEST_F(NandLayoutTest, ASectorLooksErasedWithAtMostTwentyFourZeroBits) {
  Start();
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint8_t>> bytes;  // raw data byte, its value
    bool erased;
  };
  std::vector<std::pair<uint32_t, uint8_t>> spread24, spread25;
  for (uint32_t i = 0; i < 24; ++i) spread24.emplace_back(i * 85, 0x7F);
  spread25 = spread24;
  spread25.emplace_back(2047, 0xFE);
  const Case cases[] = {
      {"all ones", {}, true},
      {"24 bits in three bytes of one word", {{8, 0}, {9, 0}, {10, 0}}, true},
      {"25 bits in one word", {{8, 0}, {9, 0}, {10, 0}, {11, 0x7F}}, false},
      {"24 bits in the last three bytes", {{2045, 0}, {2046, 0}, {2047, 0}}, true},
      {"24 bits, one in each of 24 words", spread24, true},
      {"25 bits, the last in the last byte", spread25, false},
  };
  uint32_t block = 4000;
  for (const Case& c : cases) {
    for (const auto& [byte, value] : c.bytes) PutRaw(block * kSectorsPerBlock, byte, &value, 1);
    EXPECT_EQ(NandSectorLooksErased(block * kSectorsPerBlock) != FALSE, c.erased) << c.what;
    --block;
  }
}

TEST_F(NandLayoutTest, ListsEndAtTheirFirstZero) {
  const WORD list[] = {40, 0, 50};
  EXPECT_TRUE(IsBlockListed(40, list, 3));
  EXPECT_FALSE(IsBlockListed(50, list, 3));
  // 0x10028 cut to 16 bits is 0x28, which is 40, the first entry.
  EXPECT_TRUE(IsBlockListed(0x10028, list, 3));  // compared as 16 bits
}

std::u16string Unknown(uint32_t block) {
  const std::string number = std::to_string(block);
  return u"NAND block " + std::u16string(number.begin(), number.end()) +
         u" read uncorrectable in this run: what it holds and whether it is bad are not known";
}
std::u16string Reason() { return std::u16string(GetFailureRecord()->reason); }

// A first sector that cannot be read counts as free, unless the read was
// uncorrectable: the block may hold the registry, and the search is
// refused until the block is erased.
TEST_F(NandLayoutTest, AnUncorrectableFirstSectorStopsTheSearchAndNothingBelow33IsGiven) {
  Start();
  layout_.flashSizeMB = 5;  // N = 40
  PutBlockStart(40, Pattern(16, 1));
  faults().bch_no_complete = true;  // the read fails without a verdict
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 40u);
  faults().bch_no_complete = false;
  faults().random_flips_per_chunk = 9;  // every programmed page fails to decode
  FailureReason_Begin(0);
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 0u);
  EXPECT_EQ(Reason(), Unknown(40));
  faults().random_flips_per_chunk = 0;
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 0u);  // remembered for the run
  ASSERT_TRUE(FMD_EraseBlock(40));
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 40u);
  for (WORD b = 33; b <= 40; ++b) layout_.imageBlocks[b - 33] = b;
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 0u);
}

// The first copy starts at block 4 and the second at 16. With 5 bad, the first copy moves on to 4,
// 6 and 7, while the second stays contiguous.
TEST_F(NandLayoutTest, BootloaderCopiesSkipBadBlocksAndFillWithFF) {
  Start({5});
  const std::vector<uint8_t> data = Pattern(2 * kBlockBytes + 100, 3);  // three blocks
  ASSERT_TRUE(WriteBootloader(data.data(), static_cast<DWORD>(data.size())));
  EXPECT_EQ(Lines(), "");
  EXPECT_EQ(ReadBlocks({4, 6, 7}, data.size()), data);
  EXPECT_EQ(ReadBlocks({16, 17, 18}, data.size()), data);
  // The third block carries the last 100 bytes, so byte 100 is the first filler. Block 8 stays
  // erased because three good blocks were enough.
  const Sector last = ReadSector(7 * kSectorsPerBlock);
  EXPECT_EQ(last[100], 0xFF);
  EXPECT_TRUE(BlockErased(8));
}

TEST_F(NandLayoutTest, BootloaderSizeLimits) {
  Start();
  // An empty bootloader succeeds silently, even with a null pointer.
  EXPECT_TRUE(WriteBootloader(nullptr, 0));
  EXPECT_EQ(Lines(), "");
  // One byte more than twelve blocks: 12 * 131072 = 1572864 is the limit. Each copy checks the
  // size for itself, hence the message appears twice, and the last line comes because neither copy
  // was written.
  const std::vector<uint8_t> big(12 * kBlockBytes + 1, 0x5A);
  EXPECT_FALSE(WriteBootloader(big.data(), static_cast<DWORD>(big.size())));
  const std::string tooBig = "Data is too big for the selected flash partition (max: 1572864 bytes allowed)\r\n";
  EXPECT_EQ(Lines(), tooBig + "Failed to write 1st bootloader\r\n" + tooBig + "Failed to write 2st bootloader\r\n" +
                         "Both bootloader failed to write, module probably wont boot any more.\r\n");
  EXPECT_TRUE(BlockErased(4));
}

TEST_F(NandLayoutTest, BootloaderCopyNeverLeavesItsRegion) {
  // Eight bad blocks in the first region leave four good ones for a
  // five-block bootloader: the copy fails before it erases anything.
  Start({4, 5, 6, 7, 8, 9, 10, 11});
  const std::vector<uint8_t> data = Pattern(5 * kBlockBytes, 4);
  // Block 16 holds older data, so the read-back below also shows that the second copy replaces
  // what was there.
  PutBlockStart(16 + 0, Pattern(16, 9));
  // One complete copy is enough for success, although the first one failed.
  ASSERT_TRUE(WriteBootloader(data.data(), static_cast<DWORD>(data.size())));
  EXPECT_EQ(Lines(), "Too many bad blocks on flash, can't write bootloader.\r\nFailed to write 1st bootloader\r\n");
  for (uint32_t b = 12; b <= 15; ++b) EXPECT_TRUE(BlockErased(b)) << b;
  EXPECT_EQ(ReadBlocks({16, 17, 18, 19, 20}, data.size()), data);
}

// The 3000 bytes need just block 4 in the first region. When programming it fails, that copy is
// given up and not moved to block 5; the call still succeeds through the copy at 16.
TEST_F(NandLayoutTest, FailedBootloaderWriteMarksTheBlockAndTheOtherCopyStands) {
  Start();
  faults().program_fails = {4};
  const std::vector<uint8_t> data = Pattern(3000, 5);
  ASSERT_TRUE(WriteBootloader(data.data(), static_cast<DWORD>(data.size())));
  EXPECT_EQ(Lines(), "Failed to write 1st bootloader\r\n");
  EXPECT_EQ(FMD_GetBlockStatus(4), BLOCK_STATUS_BAD);
  EXPECT_EQ(ReadBlocks({16}, data.size()), data);
}

// The Part's rule: one copy is enough. The second copy failing alone leaves
// the update a success with its one line, the first copy whole.
TEST_F(NandLayoutTest, ASecondCopyThatAloneFailsLeavesTheUpdateASuccess) {
  Start();
  faults().program_fails = {17};
  const std::vector<uint8_t> data = Pattern(kBlockBytes + 3000, 11);  // two blocks
  EXPECT_EQ(WriteBootloader(data.data(), static_cast<DWORD>(data.size())), TRUE);
  EXPECT_EQ(Lines(), "Failed to write 2st bootloader\r\n");
  EXPECT_EQ(ReadBlocks({4, 5}, data.size()), data);
  EXPECT_EQ(FMD_GetBlockStatus(17), BLOCK_STATUS_BAD);
  EXPECT_TRUE(BlockErased(16));  // its first block is programmed last: never reached
}

// A copy is written with its first good block last, so a copy that fails
// before its end leaves that block erased; when the first block itself fails
// and is retired, the next good block, which then starts the region, is
// erased too. The block after the copy is erased with it. An older,
// longer copy is there to be overwritten in each case.
struct CopyFailure {
  const char* name;
  std::vector<uint32_t> program_fails, erase_fails;
  std::vector<uint32_t> erased, retired;
  std::vector<std::pair<uint32_t, uint32_t>> holds;  // block, which block of the data
};
const CopyFailure kCopyFailures[] = {
    {"ThirdBlockFails", {6}, {}, {4, 6, 7}, {6}, {{5, 1}}},
    {"SecondBlockFails", {5}, {}, {4, 5, 7}, {5}, {}},
    {"FirstBlockFails", {4}, {}, {4, 5, 7}, {4}, {{6, 2}}},
    // Block 5 will not erase: the copy takes 4, 6 and 7, and 4's retirement
    // erases 6, the next good block.
    {"FirstBlockFailsPastABlockThatWillNotErase", {4}, {5}, {4, 6, 8}, {4, 5}, {{7, 2}}},
};

class BootloaderCopyFailureTest : public NandLayoutTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(BootloaderCopyFailureTest, LeavesItsFirstGoodBlockErased) {
  const CopyFailure& c = kCopyFailures[GetParam()];
  const std::vector<uint8_t> older = Pattern(4 * kBlockBytes, 20);        // blocks 4-7
  const std::vector<uint8_t> data = Pattern(2 * kBlockBytes + 700, 21);  // three blocks
  Start();
  ASSERT_TRUE(WriteBootloaderCopy(older.data(), static_cast<DWORD>(older.size()), 4, 15));
  faults().program_fails = c.program_fails;
  faults().erase_fails = c.erase_fails;
  EXPECT_FALSE(WriteBootloaderCopy(data.data(), static_cast<DWORD>(data.size()), 4, 15));
  faults().program_fails.clear();
  faults().erase_fails.clear();
  for (uint32_t b : c.erased) EXPECT_TRUE(BlockErased(b)) << b;
  for (uint32_t b : c.retired) EXPECT_EQ(FMD_GetBlockStatus(b), BLOCK_STATUS_BAD) << b;
  for (const auto& [block, part] : c.holds) {
    const size_t from = part * kBlockBytes, to = std::min<size_t>(data.size(), from + kBlockBytes);
    EXPECT_EQ(ReadBlocks({block}, to - from), std::vector<uint8_t>(data.begin() + from, data.begin() + to)) << block;
  }
  EXPECT_FALSE(DebugHas("guest error"));
}

INSTANTIATE_TEST_SUITE_P(EachBlock, BootloaderCopyFailureTest, ::testing::Range<size_t>(0, std::size(kCopyFailures)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kCopyFailures[info.param].name; });

// The copy's blocks and the one after it are erased before the first
// program, the first block programmed last: a one-block copy over a
// longer one leaves the older copy's second block erased, its third as it
// was.
TEST_F(NandLayoutTest, TheBlockAfterACopyIsErasedWithIt) {
  Start();
  const std::vector<uint8_t> older = Pattern(3 * kBlockBytes, 30);
  ASSERT_TRUE(WriteBootloaderCopy(older.data(), static_cast<DWORD>(older.size()), 4, 15));
  const std::vector<uint8_t> data = Pattern(5000, 31);
  ASSERT_TRUE(WriteBootloaderCopy(data.data(), static_cast<DWORD>(data.size()), 4, 15));
  EXPECT_EQ(ReadBlocks({4}, data.size()), data);
  EXPECT_TRUE(BlockErased(5));
  EXPECT_EQ(ReadBlocks({6}, kBlockBytes), std::vector<uint8_t>(older.begin() + 2 * kBlockBytes, older.end()));
  // The last block of the region has no block after it in the region.
  const std::vector<uint8_t> whole = Pattern(12 * kBlockBytes, 32);
  ASSERT_TRUE(WriteBootloaderCopy(whole.data(), static_cast<DWORD>(whole.size()), 4, 15));
  EXPECT_EQ(ReadBlocks({16}, 16), std::vector<uint8_t>(16, 0xFF));
  EXPECT_FALSE(DebugHas("guest error"));
}

// Every read uncorrectable: the next start finds no table it can read and
// scans, judging each programmed block by its raw marker. Where a
// bootloader copy goes then rests on those judgements: refused before the
// first erase.
TEST_F(NandLayoutTest, ABootloaderWhoseBlocksReadUncorrectableIsRefusedBeforeAnyErase) {
  Start();
  const std::vector<uint8_t> old = Pattern(kBlockBytes + 100, 7);  // two blocks
  ASSERT_TRUE(WriteBootloader(old.data(), static_cast<DWORD>(old.size())));
  faults().random_flips_per_chunk = 9;
  Deinit();
  InitOrDie();
  layout_.flashSizeMB = 512;
  for (const uint32_t block : {4u, 5u, 16u, 17u}) {
    EXPECT_EQ(FMD_GetBlockStatus(block), 0u) << block;  // judged good by the raw marker
    EXPECT_TRUE(FMD_ReadUncorrectable(block)) << block;
  }
  ClearDebug();
  FailureReason_Begin(0);
  const std::vector<uint8_t> fresh = Pattern(kBlockBytes + 200, 8);
  EXPECT_FALSE(WriteBootloader(fresh.data(), static_cast<DWORD>(fresh.size())));
  EXPECT_EQ(Reason(), Unknown(4));
  EXPECT_EQ(Lines(), "");
  faults().random_flips_per_chunk = 0;
  EXPECT_EQ(ReadBlocks({4, 5}, old.size()), old);
  EXPECT_EQ(ReadBlocks({16, 17}, old.size()), old);
  for (const uint32_t block : {6u, 7u, 18u, 19u}) EXPECT_TRUE(BlockErased(block)) << block;
}

// The second copy's blocks alone unknown: still refused before the first
// copy is touched. Blocks past the good ones a copy takes decide nothing.
TEST_F(NandLayoutTest, OnlyTheBlocksACopyWouldUseOrPassOverDecide) {
  Start({16});
  const std::vector<uint8_t> old = Pattern(kBlockBytes, 9);
  ASSERT_TRUE(WriteBootloader(old.data(), static_cast<DWORD>(old.size())));
  PutBlockStart(6, Pattern(16, 2));
  std::vector<sim::NandBitFlip> flips;
  for (uint32_t i = 0; i < 12; ++i) flips.push_back(CodeWordBit(17 * kSectorsPerBlock, 1, 40 + 17 * i));
  for (uint32_t i = 0; i < 12; ++i) flips.push_back(CodeWordBit(6 * kSectorsPerBlock, 1, 40 + 17 * i));
  faults().flips = flips;
  Sector data(kDataBytes);
  EXPECT_FALSE(FMD_ReadSector(17 * kSectorsPerBlock, data.data(), nullptr, 1));
  EXPECT_FALSE(FMD_ReadSector(6 * kSectorsPerBlock, data.data(), nullptr, 1));
  faults().flips.clear();
  FailureReason_Begin(0);
  const std::vector<uint8_t> fresh = Pattern(kBlockBytes, 10);  // one block: 4, and 17 after bad 16
  EXPECT_FALSE(WriteBootloader(fresh.data(), static_cast<DWORD>(fresh.size())));
  EXPECT_EQ(Reason(), Unknown(17));
  EXPECT_EQ(ReadBlocks({4}, old.size()), old);
  ASSERT_TRUE(FMD_EraseBlock(17));
  EXPECT_TRUE(WriteBootloader(fresh.data(), static_cast<DWORD>(fresh.size())));  // block 6 lies past copy 1
  EXPECT_EQ(ReadBlocks({4}, fresh.size()), fresh);
  EXPECT_EQ(ReadBlocks({17}, fresh.size()), fresh);
}

TEST_F(NandLayoutTest, SplashBlobOfThirtyThreeSectorsTakesTheTopBlock) {
  Start();
  // 32 * 2048 + 12 = 65548 bytes, so the last of the 33 sectors carries 12 bytes and is filled up
  // with 0xFF.
  const std::vector<uint8_t> blob = Pattern(32 * kDataBytes + 12, 6);
  ASSERT_TRUE(WriteBlockListImage(blob.data(), static_cast<DWORD>(blob.size()), layout_.splashBlocks,
                                  kNandLayoutSplashBlocks, &layout_));
  EXPECT_EQ(Lines(), "Writing image to FLASH: ImageLen: 65548\r\n.");
  EXPECT_EQ(Listed(layout_.splashBlocks, kNandLayoutSplashBlocks), std::vector<uint32_t>{4095});
  EXPECT_EQ(ReadBlocks({4095}, blob.size()), blob);
  const Sector tail = ReadSector(4095 * kSectorsPerBlock + 32);
  EXPECT_EQ(tail[12], 0xFF);
  RawPage erased;
  erased.fill(0xFF);
  // Sector 33 was not programmed at all: writing stops after the last sector with data, not at the
  // end of the block.
  EXPECT_EQ(Raw(4095 * kSectorsPerBlock + 33), erased);
}

// 4095 is bad and 4094 will not erase, so 4093 becomes entry 0. 4092 fails while being programmed,
// and 4091 takes over entry 1 with the same data; 4090 is entry 2. A list position thus keeps
// matching its part of the image.
TEST_F(NandLayoutTest, BlockListReplacesFailingBlocksAtTheSamePosition) {
  Start({4095});
  faults().erase_fails = {4094};
  // Three blocks of data; the second block taken fails to program.
  const std::vector<uint8_t> image = Pattern(2 * kBlockBytes + 5000, 7);
  faults().program_fails = {4092};
  ASSERT_TRUE(WriteBlockListImage(image.data(), static_cast<DWORD>(image.size()), layout_.imageBlocks,
                                  kNandLayoutImageBlocks, &layout_));
  // Sector 261888 is 4092 * 64, the first of the failing block. Each block that reaches
  // programming prints a dot: 4093 and 4092 before the error, 4091 and 4090 after it.
  EXPECT_EQ(Lines(), "Writing image to FLASH: ImageLen: 267144\r\n..Error writing sector 261888\r\n..");
  EXPECT_EQ(Listed(layout_.imageBlocks, kNandLayoutImageBlocks), (std::vector<uint32_t>{4093, 4091, 4090}));
  EXPECT_EQ(ReadBlocks({4093, 4091, 4090}, image.size()), image);
  EXPECT_EQ(FMD_GetBlockStatus(4094), BLOCK_STATUS_BAD);
  EXPECT_EQ(FMD_GetBlockStatus(4092), BLOCK_STATUS_BAD);
}

TEST_F(NandLayoutTest, BlockListCapacity) {
  Start();
  const std::vector<uint8_t> image = Pattern(2 * kBlockBytes, 8);
  WORD* list = layout_.splashBlocks;
  list[2] = 3;
  ASSERT_TRUE(WriteBlockListImage(image.data(), static_cast<DWORD>(image.size()), list, 2, &layout_));
  EXPECT_EQ(list[0], 4095);
  EXPECT_EQ(list[1], 4094);
  EXPECT_EQ(list[2], 3);  // past the capacity
  ClearDebug();
  EXPECT_FALSE(WriteBlockListImage(image.data(), static_cast<DWORD>(image.size()) + 1, list, 2, &layout_));
  EXPECT_EQ(Lines(), "Data is too big for the selected flash partition Image len: 262145, Max Len: 262144\r\n"
                     "2,64,2048\r\n");
  EXPECT_EQ(list[0], 4095);  // the old image stays listed
}

// All eight blocks that can be given fail to erase. Each failure takes a block out of the search,
// which then returns 0 and ends the write; no dot is printed because nothing got as far as
// programming.
TEST_F(NandLayoutTest, ChipWithoutGoodBlocksEndsTheWriteInsteadOfLooping) {
  Start();
  layout_.flashSizeMB = 5;  // blocks 33-40
  for (uint32_t b = 33; b <= 40; ++b) faults().erase_fails.push_back(b);
  const std::vector<uint8_t> image = Pattern(kDataBytes, 9);
  EXPECT_FALSE(WriteBlockListImage(image.data(), kDataBytes, layout_.splashBlocks, kNandLayoutSplashBlocks, &layout_));
  EXPECT_EQ(Lines(), "Writing image to FLASH: ImageLen: 2048\r\nCannot find a free block for the image.\r\n");
  EXPECT_EQ(layout_.splashBlocks[0], 0);
}

}  // namespace
}  // namespace nimbrel::testing

namespace nimbrel::testing {
namespace {

class NandConfigBlockTest : public NandLayoutTest {
 public:
  // The cases lay out the config area themselves: it starts erased, without
  // the block the factory leaves.
  void SetUp() override {
    NandLayoutTest::SetUp();
    // The medium is laid out in raw pages, so offsets use kRawPageBytes and not the data size. The
    // last block is included, hence the + 1.
    const uint64_t block_bytes = uint64_t{kSectorsPerBlock} * kRawPageBytes;
    ASSERT_TRUE(medium_->Zero(kNandConfigFirstBlock * block_bytes,
                              (kNandConfigLastBlock - kNandConfigFirstBlock + 1) * block_bytes));
  }
  // Public, as is Lines() below, which the base keeps protected: the free function
  // UpdateOverFlippedErasedPage uses both.
  std::vector<sim::NandBitFlip>& Flips() { return faults().flips; }
  bool UpdateWith(const std::vector<uint8_t>& bytes) { return Update(bytes); }
  using NandLayoutTest::Lines;
  // A valid record is the marker followed by the data, 8208 bytes together. That is four full
  // sectors and 16 bytes in a fifth.
  static std::vector<uint8_t> Record(uint32_t seed) {
    std::vector<uint8_t> record = Pattern(kNandConfigMarkerBytes + kNandConfigDataBytes, seed);
    std::memcpy(record.data(), kNandConfigMarker, kNandConfigMarkerBytes);
    return record;
  }
  // A file of the module holding `bytes`, open for reading.
  HANDLE FileWith(const std::vector<uint8_t>& bytes) {
    // Closing and opening again puts the read position at the start. The caller closes the
    // returned handle.
    HANDLE file = CreateFileW(u"\\FlashDisk\\cfg", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(file);
    return CreateFileW(u"\\FlashDisk\\cfg", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  std::vector<uint8_t> Backup(bool* ok) {
    HANDLE file = CreateFileW(u"\\FlashDisk\\backup", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    *ok = ReadNandConfigBlock(file, kNandConfigDataBytes) != FALSE;
    CloseHandle(file);
    file = CreateFileW(u"\\FlashDisk\\backup", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // The buffer is larger than a record, so a backup that is too long shows in the size instead
    // of being cut.
    std::vector<uint8_t> bytes(3 * kDataBytes * 4);
    DWORD read = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(file);
    bytes.resize(read);
    return bytes;
  }
  bool Update(const std::vector<uint8_t>& bytes) {
    HANDLE file = FileWith(bytes);
    // The size passed counts the data alone, although the file has the marker in front of it.
    const bool ok = WriteNandConfigBlock(file, kNandConfigDataBytes) != FALSE;
    CloseHandle(file);
    return ok;
  }
  void PutRecord(uint32_t block, const std::vector<uint8_t>& record) {
    for (uint32_t s = 0; s * kDataBytes < record.size(); ++s) {
      Sector sector(kDataBytes, 0xFF);
      const size_t count = std::min<size_t>(kDataBytes, record.size() - s * kDataBytes);
      std::memcpy(sector.data(), record.data() + s * kDataBytes, count);
      ASSERT_TRUE(FMD_WriteSector(block * kSectorsPerBlock + s, sector.data(), nullptr, 1));
    }
  }
};

TEST_F(NandConfigBlockTest, WriterTakesTheFirstErasedBlockAndTheReaderTheMarkedOne) {
  Start({28});
  const std::vector<uint8_t> old = Record(1);
  // The older record lies behind the erased block 29. The writer stops at 29 without reaching it,
  // and the reader later meets 29 first and returns the new record.
  PutRecord(30, old);
  ClearDebug();
  const std::vector<uint8_t> fresh = Record(2);
  ASSERT_TRUE(Update(fresh));
  EXPECT_EQ(Lines(), "Finding configblock...\r\nBlock 28 is marked as bad, skipping it.\r\nFound Empty Block 29.\r\n"
                     "Writing 5 sector(s) of bootargs data from sector 1856.\r\n");
  EXPECT_EQ(ReadBlocks({29}, fresh.size()), fresh);
  EXPECT_EQ(ReadSector(29 * kSectorsPerBlock + 4)[8208 - 4 * kDataBytes], 0xFF);

  // The reader's search passes over nothing it took: 29 now holds the marker.
  bool ok = false;
  EXPECT_EQ(Backup(&ok), fresh);
  EXPECT_TRUE(ok);
}

// The config block that does not decode: the writer cannot tell whether
// the block holds it, and refuses rather than take the next one.
TEST_F(NandConfigBlockTest, AnUncorrectableConfigBlockIsRefusedWithItsReason) {
  Start();
  const std::vector<uint8_t> old = Record(3);
  PutRecord(28, old);
  faults().random_flips_per_chunk = 9;
  ClearDebug();
  FailureReason_Begin(0);
  EXPECT_FALSE(Update(Record(4)));
  EXPECT_EQ(Reason(), Unknown(28));
  EXPECT_EQ(Lines(), "Finding configblock...\r\nError reading block 28.\r\n"
                     "Can't find bootargs block or free block to store bootargs.\r\n");
  faults().random_flips_per_chunk = 0;
  EXPECT_EQ(ReadBlocks({28}, old.size()), old);
  EXPECT_TRUE(BlockErased(29));
}

TEST_F(NandConfigBlockTest, ReaderPassesOverErasedBlocks) {
  Start();
  const std::vector<uint8_t> old = Record(3);
  PutRecord(31, old);
  ClearDebug();
  bool ok = false;
  const std::vector<uint8_t> backup = Backup(&ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(backup.size(), 8208u);
  EXPECT_EQ(backup, old);
  ASSERT_TRUE(Update(Record(4)));
  // The successful backup printed nothing, so these lines are the writer's alone. It takes block
  // 28, whose first sector is 28 * 64 = 1792, and not the marked block 31.
  EXPECT_EQ(Lines(), "Finding configblock...\r\nFound Empty Block 28.\r\n"
                     "Writing 5 sector(s) of bootargs data from sector 1792.\r\n");
}

TEST_F(NandConfigBlockTest, ReaderWithoutAConfigBlockFails) {
  Start();
  bool ok = true;
  EXPECT_TRUE(Backup(&ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(Lines(), "Can't find configblock block or free block to store configblock.\r\n");
}

// Tries a file one byte short, one with a wrong first marker byte and an empty one. The old record
// must read back after each, so the file has to be checked before flash is changed.
TEST_F(NandConfigBlockTest, ShortOrForeignFilesAreRefusedBeforeTheErase) {
  Start();
  const std::vector<uint8_t> old = Record(5);
  PutRecord(28, old);
  std::vector<uint8_t> foreign = Record(6);
  foreign[0] = 'X';
  std::vector<uint8_t> shortFile = Record(7);
  shortFile.resize(8207);
  for (const auto& file : {shortFile, foreign, std::vector<uint8_t>{}}) {
    EXPECT_FALSE(Update(file));
    EXPECT_EQ(ReadBlocks({28}, old.size()), old);
  }
}

// Block 28 erased, its first page read with `zeroBits` bits flipped to 0:
// too many for the ECC, so the search judges the page by its raw bits.
std::string UpdateOverFlippedErasedPage(NandConfigBlockTest* test, int zeroBits, bool* ok) {
  // Each flip lands at a position of its own, so none cancels another and the page has exactly
  // `zeroBits` zero bits.
  for (int i = 0; i < zeroBits; ++i) {
    test->Flips().push_back({28 * kSectorsPerBlock, static_cast<uint32_t>(100 + i), 3});
  }
  *ok = test->UpdateWith(NandConfigBlockTest::Record(8));
  return test->Lines();
}

TEST_F(NandConfigBlockTest, AnErasedPageWithTwentyFourZeroBitsIsStillErased) {
  Start();
  bool ok = false;
  // 24 zero bits is the most that passes. The block is used from sector 1792 as usual, but the
  // "Found Empty Block" line does not appear on this path.
  EXPECT_EQ(UpdateOverFlippedErasedPage(this, 24, &ok),
            "Finding configblock...\r\nWriting 5 sector(s) of bootargs data from sector 1792.\r\n");
  EXPECT_TRUE(ok);
}

TEST_F(NandConfigBlockTest, AnErasedPageWithTwentyFiveZeroBitsIsAReadError) {
  Start();
  bool ok = true;
  // One bit more makes it a read error, and that ends the search: the next blocks are erased too,
  // yet none is taken.
  EXPECT_EQ(UpdateOverFlippedErasedPage(this, 25, &ok),
            "Finding configblock...\r\nError reading block 28.\r\n"
            "Can't find bootargs block or free block to store bootargs.\r\n");
  EXPECT_FALSE(ok);
}

TEST_F(NandLayoutTest, RegistryClearingErasesOnlyWholeMagicBlocksOutsideTheLists) {
  Start();
  PutBlockStart(4000, MagicWords(4));
  PutBlockStart(3999, MagicWords(3));
  PutBlockStart(3998, MagicWords(4));
  PutBlockStart(20, MagicWords(4));  // below the allocation area
  layout_.extraBlocks[0] = 3998;
  EXPECT_TRUE(ClearNandRegistry(&layout_));
  EXPECT_TRUE(BlockErased(4000));
  EXPECT_FALSE(BlockErased(3999));
  EXPECT_FALSE(BlockErased(3998));
  EXPECT_FALSE(BlockErased(20));
  // FindFreeBlock passes over the three-word block all the same.
  for (WORD b = 4001; b <= 4095; ++b) layout_.imageBlocks[b - 4001] = b;
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 4000u);
  layout_.imageBlocks[95] = 4000;
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 3997u);
}

// A block outside the lists that does not decode may be a registry block:
// the clearing is refused before it erases anything.
TEST_F(NandLayoutTest, RegistryClearingIsRefusedBeforeAnyEraseWhenABlockReadsUncorrectable) {
  Start();
  PutBlockStart(4000, MagicWords(4));
  PutBlockStart(3990, MagicWords(4));
  for (uint32_t i = 0; i < 12; ++i) faults().flips.push_back(CodeWordBit(3990 * kSectorsPerBlock, 0, 40 + 13 * i));
  FailureReason_Begin(0);
  EXPECT_FALSE(ClearNandRegistry(&layout_));
  EXPECT_EQ(Reason(), Unknown(3990));
  faults().flips.clear();
  EXPECT_FALSE(BlockErased(4000));
  EXPECT_FALSE(BlockErased(3990));
}

// A first sector programmed only in its first half, as a power cut leaves
// it (the test-side encoder's page, its second half erased): it does not
// decode, and reads the same raw every time. Its raw words settle what it
// is when they are the registry magic exactly (a registry block: skipped by
// the search, erased by the clearing) or plainly something else (free, left
// by the clearing); within a few bits of the magic they settle nothing, and
// both are refused.
TEST_F(NandLayoutTest, ATornFirstSectorIsJudgedByItsRawWords) {
  struct Case {
    const char* name;
    int flippedMagicBits;  // -1: no magic, the pattern's own words
    DWORD freeBlock;       // what the search gives
    bool cleared;          // the clearing erases it
  };
  const Case cases[] = {
      {"pattern", -1, 4095, false},
      {"registry magic", 0, 4094, true},
      {"the magic with 5 bits flipped", 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Sector data = PatternSector(40);
    if (c.flippedMagicBits >= 0) std::memcpy(data.data(), kRegistryMagic, sizeof(kRegistryMagic));
    for (int i = 0; i < c.flippedMagicBits; ++i) data[3 * i] ^= 0x10;
    RawPage torn = ExpectedEccPage(data, MakeInfo(0xFFFFFFFF, 0xFF, 0xFF));
    std::fill(torn.begin() + kRawPageBytes / 2, torn.end(), 0xFF);
    PutRawPage(4095 * kSectorsPerBlock, torn);
    Sector back(kDataBytes);
    EXPECT_FALSE(FMD_ReadSector(4095 * kSectorsPerBlock, back.data(), nullptr, 1));
    FailureReason_Begin(0);
    EXPECT_EQ(FindFreeBlock(&layout_, nullptr), c.freeBlock);
    EXPECT_EQ(Reason(), c.freeBlock == 0 ? Unknown(4095) : u"");
    FailureReason_Begin(0);
    EXPECT_EQ(ClearNandRegistry(&layout_), c.freeBlock != 0);
    EXPECT_EQ(Reason(), c.freeBlock == 0 ? Unknown(4095) : u"");
    EXPECT_EQ(BlockErased(4095), c.cleared);
    Deinit();
  }
}

// Read faults flip other bits at every read: the raw page of the same torn
// sector then settles nothing, and the search is refused.
TEST_F(NandLayoutTest, ATornFirstSectorUnderReadFaultsIsNotKnown) {
  Start();
  RawPage torn = ExpectedEccPage(PatternSector(41), MakeInfo(0xFFFFFFFF, 0xFF, 0xFF));
  std::fill(torn.begin() + kRawPageBytes / 2, torn.end(), 0xFF);
  PutRawPage(4095 * kSectorsPerBlock, torn);
  faults().random_flips_per_chunk = 9;
  FailureReason_Begin(0);
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 0u);
  EXPECT_EQ(Reason(), Unknown(4095));
  faults().random_flips_per_chunk = 0;
  EXPECT_EQ(FindFreeBlock(&layout_, nullptr), 4095u);  // read the same each time now
}

// After the new list is stored, the old image's blocks are erased; one that
// does not erase is retired, and the update stands.
TEST_F(NandLayoutTest, AnOldImageBlockThatDoesNotEraseAfterTheStoreIsRetired) {
  Start();
  const std::vector<uint8_t> older = Pattern(2 * kBlockBytes, 10);
  ASSERT_TRUE(WriteBlockListImage(older.data(), static_cast<DWORD>(older.size()), layout_.splashBlocks,
                                  kNandLayoutSplashBlocks, &layout_));
  ASSERT_EQ(Listed(layout_.splashBlocks, kNandLayoutSplashBlocks), (std::vector<uint32_t>{4095, 4094}));
  faults().erase_fails = {4094};
  ClearDebug();
  const std::vector<uint8_t> newer = Pattern(kBlockBytes, 11);
  EXPECT_TRUE(WriteBlockListImage(newer.data(), static_cast<DWORD>(newer.size()), layout_.splashBlocks,
                                  kNandLayoutSplashBlocks, &layout_));
  EXPECT_EQ(Lines(), "Writing image to FLASH: ImageLen: 131072\r\n.Block 4094 of the old image did not erase and is "
                     "retired. The update has succeeded.\r\n");
  EXPECT_EQ(Listed(layout_.splashBlocks, kNandLayoutSplashBlocks), std::vector<uint32_t>{4093});
  EXPECT_EQ(ReadBlocks({4093}, newer.size()), newer);
  EXPECT_TRUE(BlockErased(4095));
  EXPECT_EQ(FMD_GetBlockStatus(4094), BLOCK_STATUS_BAD);
}

TEST_F(NandLayoutTest, RegistryClearingFailsWhenARegistryBlockWillNotErase) {
  Start();
  PutBlockStart(4000, MagicWords(4));
  PutBlockStart(3990, MagicWords(4));
  faults().erase_fails = {4000};
  // Begun before the clearing so that the record read at the end holds the reason from this call.
  FailureReason_Begin(0);
  EXPECT_FALSE(ClearNandRegistry(&layout_));
  EXPECT_FALSE(BlockErased(4000));
  EXPECT_TRUE(BlockErased(3990));  // the others are still cleared
  EXPECT_EQ(std::u16string(GetFailureRecord()->reason), u"registry block 4000 did not erase");
}

}  // namespace
}  // namespace nimbrel::testing
