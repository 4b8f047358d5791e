// The driver's bad-block table: one bit per block (1 = bad), least
// significant bit first, in memory and in two copies on the NAND.
//
// One copy in block B (all pages written and read with BCH ECC):
//
//   page 0      data 0xFF, sector info bOEMReserved 0xFE (reserved)
//   page 1      signature page: BBT_SIGN in the first and the last word
//   page 2      the table (2048 bytes), sector info bOEMReserved 0xFE
//   page 3      signature page again
//
// A copy is valid when both signature pages and the table page decode and
// both signature pages carry BBT_SIGN at both ends.
#include <bit>
#include <cstring>
#include <memory>

#include "ce/windows.h"
#include "src/imx7/cspnand.h"

namespace {

constexpr DWORD kBbtBufferBytes = 2048;
constexpr DWORD kBbtFirstBlock = 2;
// Exclusive end of the range searched for table copies.
constexpr DWORD kBbtEndBlock = 4;
// Bounds the recursion of erase, mark bad, rewrite table, erase. A failed erase at depth 0, 1 or 2
// marks its block; at depth 3 it just reports the failure.
constexpr BYTE kBbtMaxEraseDepth = 3;

// The three pointers lead into g_bbtBuffers. A null tableBuffer1 means that there is no table.
struct BbtContext {
  BYTE* signatureBuffer;
  BYTE* tableBuffer1;
  BYTE* tableBuffer2;
  DWORD tableSize1;
  DWORD tableSize2;
  DWORD firstTableBlock;
  DWORD endTableBlock;
  DWORD chipSelect;
};

struct BbtBuffers {
  BYTE signature[kBbtBufferBytes];
  BYTE table1[kBbtBufferBytes];
  BYTE table2[kBbtBufferBytes];
};

BbtContext g_bbt;
std::unique_ptr<BbtBuffers> g_bbtBuffers;
BYTE g_eraseDepth;

DWORD SectorsPerBlock() { return g_commandLayerNandInfo.sectorsPerBlock; }
DWORD BlocksPerChip() { return g_commandLayerNandInfo.numBlocks; }

DWORD FirstWord(const BYTE* page) {
  DWORD word;
  std::memcpy(&word, page, sizeof word);
  return word;
}
DWORD LastWord(const BYTE* page) {
  DWORD word;
  // Bytes 2044-2047 of the page.
  std::memcpy(&word, page + kBbtBufferBytes - sizeof word, sizeof word);
  return word;
}

SectorInfo ReservedSectorInfo() {
  SectorInfo info;
  std::memset(&info, 0xFF, sizeof info);
  info.bOEMReserved = 0xFE;
  return info;
}

// Rounds up: 2048 bytes take one page, 2049 would take two.
DWORD BBT_PagesPerTable() { return (g_bbt.tableSize1 + kBbtBufferBytes - 1) / kBbtBufferBytes; }

// Blocks past the table's bits are outside the chip and never marked.
bool InTable(DWORD block) { return block / 8 < g_bbt.tableSize1; }

// `block` counts across chip selects here. Block 13 is byte 1, bit 5; a block past the 2048 * 8 =
// 16384 bits reads as good.
BOOL GetBlockBadStatus(DWORD block) {
  if (!InTable(block)) return FALSE;
  if ((g_bbt.tableBuffer1[block / 8] >> (block % 8)) & 1) {
    NKDbgPrintfW(u"GetBlockBadStatus : bad block 0x%X\r\n", block);
    return TRUE;
  }
  return FALSE;
}

// Changes memory only. The caller writes the table to the NAND, which lets a scan mark many blocks
// and write once.
void SetBlockBadStatus(DWORD block) {
  if (!InTable(block)) return;
  g_bbt.tableBuffer1[block / 8] |= static_cast<BYTE>(1u << (block % 8));
  NKDbgPrintfW(u"SetBlockBadStatus : bad block %d\r\n", static_cast<int>(block));
}

// The factory marks a bad block with a marker byte of 0x00 in its first
// page's first spare byte; a good one keeps 0xFF there. A few flipped bits
// do not make a good block bad: the byte says bad when at least half its
// bits are 0. A marker that cannot be read says bad.
BOOL RawMarkerSaysBad(DWORD cs, DWORD page) {
  BYTE marker = 0;
  if (!CSPNAND_ReadMarkerByte(cs, page, &marker)) return TRUE;
  return std::popcount(static_cast<unsigned>(marker)) <= 4 ? TRUE : FALSE;
}

// A failed erase also marks the block bad, which rewrites the table and can lead back here for a
// table block. The result is that of the erase, whatever became of the marking.
BOOL BBT_EraseOperation(DWORD cs, DWORD block) {
  NKDbgPrintfW(u"BBT_EraseOperation Begin : bNumber = %d\r\n", static_cast<int>(g_eraseDepth));
  BOOL result = CSPNAND_EraseBlock(cs, block);
  if (!result) {
    NKDbgPrintfW(u"CSPNAND_EraseBlock 0x%X Fail\r\n", block);
    if (g_eraseDepth < kBbtMaxEraseDepth) {
      ++g_eraseDepth;
      BBT_SetBlockBadStatus(cs, block);
      --g_eraseDepth;
    }
  }
  NKDbgPrintfW(u"BBT_EraseOperation End : bNumber = %d\r\n", static_cast<int>(g_eraseDepth));
  return result;
}

// Erases the block a failed table write left half written.
void EraseAfterFailedWrite(DWORD cs, DWORD block) {
  // The caller already reports the failed write, so a failed erase is logged and not passed on.
  if (!BBT_EraseOperation(cs, block)) NKDbgPrintfW(u"BBT_EraseOperation Fail\r\n");
}

// Sets the words at offsets 0 and 2044. The bytes between them go out as the shared buffer last
// held them, and ReadBBTSignature compares just those two words. A failed write has already had
// its erase when this returns, so callers do not repeat it.
BOOL WriteBBTSignature(DWORD cs, DWORD page) {
  NKDbgPrintfW(u"WriteBBTSignature\r\n");
  std::memcpy(g_bbt.signatureBuffer, &BBT_SIGN, sizeof BBT_SIGN);
  std::memcpy(g_bbt.signatureBuffer + kBbtBufferBytes - sizeof BBT_SIGN, &BBT_SIGN, sizeof BBT_SIGN);
  SectorInfo info;
  std::memset(&info, 0xFF, sizeof info);
  if (!CSPNAND_WriteSector(cs, page, g_bbt.signatureBuffer, &info)) {
    NKDbgPrintfW(u"CSPNAND_WriteSector Fail\r\n");
    EraseAfterFailedWrite(cs, page / SectorsPerBlock());
    return FALSE;
  }
  return TRUE;
}

// Treats two failures differently: an unreadable page gets its block erased unless the block
// counts as bad, while a readable page without the signature is left as it is.
BOOL ReadBBTSignature(DWORD cs, DWORD page) {
  SectorInfo info;
  if (!CSPNAND_ReadSector(cs, page, g_bbt.signatureBuffer, &info, FALSE)) {
    const DWORD block = page / SectorsPerBlock();
    NKDbgPrintfW(u"CSPNAND_ReadSector Fail : startSectorAddr = 0x%X block = 0x%X\r\n", page, block);
    // ReadBlockBadStatus reads into signatureBuffer too, which no longer matters after the failed
    // read.
    if (!ReadBlockBadStatus(cs, block) && !BBT_EraseOperation(cs, block)) {
      NKDbgPrintfW(u"ReadBBTSignature : BBT_EraseOperation 0x%X Fail\r\n", block);
    }
    return FALSE;
  }
  if (FirstWord(g_bbt.signatureBuffer) != BBT_SIGN) {
    NKDbgPrintfW(u"Not BBT_SIGN 1 : 0x%X\r\n", FirstWord(g_bbt.signatureBuffer));
    return FALSE;
  }
  if (LastWord(g_bbt.signatureBuffer) != BBT_SIGN) {
    NKDbgPrintfW(u"Not BBT_SIGN 2 : 0x%X\r\n", LastWord(g_bbt.signatureBuffer));
    return FALSE;
  }
  return TRUE;
}

// With 64 pages per block and no marker page among the first four, block 2 uses pages 128
// (reserved), 129 (signature), 130 (table) and 131 (signature). The closing signature is written
// last, so a copy cut short before it does not validate.
BOOL BBT_WriteOperation(DWORD cs, DWORD block, const BYTE* table) {
  if (table == nullptr) return FALSE;
  // Programming NAND can only turn 1 bits into 0, so the old copy has to be erased first.
  if (!BBT_EraseOperation(cs, block)) {
    NKDbgPrintfW(u"BBT_WriteOperation : BBT_EraseOperation Fail\r\n");
    return FALSE;
  }
  const SectorInfo reserved = ReservedSectorInfo();
  const DWORD first = block * SectorsPerBlock();
  if (!CSPNAND_WriteSector(cs, first, nullptr, &reserved)) {
    NKDbgPrintfW(u"CSPNAND_WriteSector Fail\r\n");
    EraseAfterFailedWrite(cs, block);
    return FALSE;
  }
  DWORD page = BBT_SkipMarkerPages(first + 1);
  NKDbgPrintfW(u"BBT_WriteOperation : dwStartBlock = 0x%X, SectorAddr = 0x%X\r\n", block, page);
  if (!WriteBBTSignature(cs, page)) {
    NKDbgPrintfW(u"WriteBBTSignature Fail\r\n");
    return FALSE;
  }
  for (DWORD i = 0; i < BBT_PagesPerTable(); ++i) {
    // Stepping before the write leaves `page` on the last table page, from which the closing
    // signature finds its place.
    page = BBT_SkipMarkerPages(page + 1);
    if (!CSPNAND_WriteSector(cs, page, table + i * kBbtBufferBytes, &reserved)) {
      NKDbgPrintfW(u"CSPNAND_WriteSector Fail\r\n");
      EraseAfterFailedWrite(cs, block);
      return FALSE;
    }
  }
  if (!WriteBBTSignature(cs, BBT_SkipMarkerPages(page + 1))) {
    NKDbgPrintfW(u"WriteBBTSignature Fail\r\n");
    return FALSE;
  }
  return TRUE;
}

// Must walk the same pages as BBT_WriteOperation. The table reaches `destination` before the
// closing signature is checked, so the contents count only when the result is TRUE.
BOOL BBT_ReadOperation(DWORD cs, DWORD block, BYTE* destination) {
  if (destination == nullptr) return FALSE;
  DWORD page = BBT_SkipMarkerPages(block * SectorsPerBlock() + 1);
  if (!ReadBBTSignature(cs, page)) return FALSE;
  for (DWORD i = 0; i < BBT_PagesPerTable(); ++i) {
    page = BBT_SkipMarkerPages(page + 1);
    SectorInfo info;
    if (!CSPNAND_ReadSector(cs, page, destination + i * kBbtBufferBytes, &info, FALSE)) {
      if (!ReadBlockBadStatus(cs, block) && !BBT_EraseOperation(cs, block)) {
        NKDbgPrintfW(u"BBT_ReadOperation : BBT_EraseOperation 0x%X Fail\r\n", block);
      }
      return FALSE;
    }
  }
  return ReadBBTSignature(cs, BBT_SkipMarkerPages(page + 1));
}

// Loads up to two valid copies. A failed one does not advance `destination`, so the next block
// reuses the same buffer and a single good copy ends up in tableBuffer1 whichever block held it.
BOOL ReadBBT() {
  DWORD found = 0;
  DWORD copyBlocks[2] = {};
  BYTE* destination = g_bbt.tableBuffer1;
  for (DWORD block = g_bbt.firstTableBlock; block < g_bbt.endTableBlock && found < 2; ++block) {
    if (!BBT_ReadOperation(g_bbt.chipSelect, block, destination)) continue;
    copyBlocks[found++] = block;
    destination = g_bbt.tableBuffer2;
  }
  if (found == 2) {
    for (DWORD offset = 0; offset + sizeof(DWORD) <= g_bbt.tableSize1; offset += sizeof(DWORD)) {
      DWORD word1;
      DWORD word2;
      std::memcpy(&word1, g_bbt.tableBuffer1 + offset, sizeof word1);
      std::memcpy(&word2, g_bbt.tableBuffer2 + offset, sizeof word2);
      if (word1 == word2) continue;
      NKDbgPrintfW(u"BBT Difference : %d : 0x%X - 0x%X\r\n", static_cast<int>(offset), word1, word2);
      DWORD winner = copyBlocks[0];
      // The first differing word decides for the whole table; nothing is merged. Marking a block
      // adds a 1 bit and makes its word larger, so the larger word wins: 0x4 against 0xC takes the
      // second copy.
      if (word1 <= word2) {
        std::memcpy(g_bbt.tableBuffer1, g_bbt.tableBuffer2, g_bbt.tableSize1);
        winner = copyBlocks[1];
      }
      NKDbgPrintfW(u"Both BBT need to be flushed\r\n");
      // tableBuffer1 holds the winner by now and is the source of both rewritten copies.
      return WriteBBT(winner, 2);
    }
    return TRUE;
  }
  if (found == 1) {
    WriteBBT(copyBlocks[0], 1);
    return TRUE;
  }
  NKDbgPrintfW(u"No BBT Found\r\n");
  return FALSE;
}

// Marks in memory first and writes the table once at the end, instead of once for each bad block
// found.
BOOL CreateBBT() {
  NKDbgPrintfW(u"CreateBBT : Non-Interleave Mode\r\n");
  for (DWORD block = 0; block < BlocksPerChip(); ++block) {
    if (ReadBlockBadStatus(0, block)) SetBlockBadStatus(block);
  }
  return WriteBBT(2, 2);
}

}  // namespace

DWORD BBT_SkipMarkerPages(DWORD page) {
  DWORD inBlock = page % SectorsPerBlock();
  for (BYTE i = 0; i < g_commandLayerNandInfo.markerPageCount && i < kNandMaxMarkerPages; ++i) {
    if (inBlock == g_commandLayerNandInfo.markerPages[i]) {
      ++page;
      ++inBlock;
    }
  }
  return page;
}

BOOL InitializeBBT() {
  if (g_bbtBuffers == nullptr) g_bbtBuffers = std::make_unique<BbtBuffers>();
  g_bbt = BbtContext{g_bbtBuffers->signature, g_bbtBuffers->table1, g_bbtBuffers->table2, kBbtBufferBytes,
                     kBbtBufferBytes, kBbtFirstBlock, kBbtEndBlock, 0};
  g_eraseDepth = 0;
  const bool valid = g_bbt.tableSize1 != 0 && g_bbt.tableSize1 == g_bbt.tableSize2 &&
                     g_bbt.firstTableBlock + 1 <= BlocksPerChip() && g_bbt.endTableBlock <= BlocksPerChip() &&
                     g_bbt.firstTableBlock < g_bbt.endTableBlock && g_bbt.chipSelect < g_commandLayerNandInfo.chipCount;
  BOOL result = FALSE;
  if (valid) {
    std::memset(g_bbt.tableBuffer1, 0, g_bbt.tableSize1);
    std::memset(g_bbt.tableBuffer2, 0, g_bbt.tableSize2);
    std::memset(g_bbt.signatureBuffer, 0xFF, kBbtBufferBytes);
    result = ReadBBT() || CreateBBT();
  }
  // Without a table every lookup answers good and marking changes nothing.
  if (!result) g_bbt.tableBuffer1 = nullptr;
  return result;
}

// Chip selects follow one another in the table: chip 1, block 10 at 1024 blocks per chip is bit
// 1034, which is byte 129, bit 2.
BOOL BBT_GetBlockBadStatus(DWORD cs, DWORD block) {
  if (g_bbt.tableBuffer1 == nullptr) return FALSE;
  return GetBlockBadStatus(cs * BlocksPerChip() + block);
}

void BBT_SetBlockBadStatus(DWORD cs, DWORD block) {
  if (g_bbt.tableBuffer1 == nullptr) return;
  // Marked before the write, so that WriteBBT passes over this block if it is one of the table's
  // own.
  SetBlockBadStatus(cs * BlocksPerChip() + block);
  WriteBBT(0, 2);
}

BOOL ReadBlockBadStatus(DWORD cs, DWORD block) {
  SectorInfo info;
  const DWORD markerPage = block * SectorsPerBlock() + g_commandLayerNandInfo.markerPages[0];
  if (CSPNAND_ReadSector(cs, markerPage, g_bbt.signatureBuffer, &info, FALSE)) {
    if (info.bBadBlock != 0xFF) return TRUE;
    // Filling an erased chunk covers the factory marker: look at it raw.
    return CSPNAND_LastReadErasedBits() != 0 ? RawMarkerSaysBad(cs, markerPage) : FALSE;
  }
  // Worn or disturbed pages do not decode; the block is judged as the
  // factory marked it, never retired for the read alone.
  NKDbgPrintfW(u"ReadBlockBadStatus : marker page 0x%X of block 0x%X does not decode; judged by its raw marker\r\n",
               markerPage, block);
  return RawMarkerSaysBad(cs, markerPage);
}

// `current` runs on across the copies and steps past a block just written, so the second copy
// lands elsewhere: with both blocks good, the first goes to 2 and the second to 3. A bad block or
// a failed write moves on to the next block. `block` is just logged, and TRUE does not tell how
// many copies were written.
BOOL WriteBBT(DWORD block, DWORD copies) {
  NKDbgPrintfW(u"WriteBBT : dwBBTBlock = 0x%X, dwBBTNum = %d\r\n", block, static_cast<int>(copies));
  if (copies != 1 && copies != 2) return FALSE;
  DWORD current = g_bbt.firstTableBlock;
  for (DWORD remaining = copies; remaining > 0; --remaining) {
    bool written = false;
    for (; current < g_bbt.endTableBlock && !written; ++current) {
      NKDbgPrintfW(u"WriteBBT For-loop : dwStartBlock = 0x%X, dwBBTNum = %d\r\n", current,
                   static_cast<int>(remaining - 1));
      if (BBT_GetBlockBadStatus(g_bbt.chipSelect, current)) continue;
      written = BBT_WriteOperation(g_bbt.chipSelect, current, g_bbt.tableBuffer1) != FALSE;
    }
  }
  NKDbgPrintfW(u"Call BBT_SetBlockReservedStatus\r\n");
  return TRUE;
}

void BBT_Release() {
  // The pointers lead into g_bbtBuffers, so they are cleared before it is freed.
  g_bbt = BbtContext{};
  g_bbtBuffers.reset();
}
