#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/imx7/fmd.h"
#include "src/nandlayout/nand_layout.h"
#include "src/nandlayout/nand_sector.h"

// Each copy is written with its first good block last: its blocks are erased
// first, then every block but the first is programmed, each in page order,
// and the first block at the end. A reader that starts from the region's
// first good block thus finds it erased until the copy is whole, whether the
// write was cut, failed or ran out of blocks. The block after the copy is
// erased with the copy's own, so that the copy's end is where its data ends
// and no older, longer copy's blocks seem to carry it on.

namespace {

// Bad blocks and failed erases share this limit within one copy: the fifth skip is still accepted,
// the sixth fails.
constexpr DWORD kMaxSkippedBlocks = 5;

BOOL TooManyBadBlocks(DWORD firstBlock, DWORD lastBlock) {
  NKDbgPrintfW(u"Too many bad blocks on flash, can't write bootloader.\r\n");
  return SetFailureReason(ERROR_WRITE_FAULT, u"too many bad blocks in the bootloader copy's blocks %u-%u", firstBlock,
                          lastBlock);
}

// Erases the first good block of after..lastBlock, retiring those that fail
// to erase; nothing when the region has none left.
void EraseNextGoodBlock(DWORD after, DWORD lastBlock) {
  for (DWORD b = after + 1; b <= lastBlock; ++b) {
    if (FMD_GetBlockStatus(b) == BLOCK_STATUS_BAD) continue;
    if (FMD_EraseBlock(b)) return;
    FMD_SetBlockStatus(b, BLOCK_STATUS_BAD);
  }
}

// Programs the `index`-th block's share of the data into `block`, in page
// order, the rest of the last sector 0xFF.
BOOL ProgramCopyBlock(NandSectorBuffer* buffer, DWORD block, DWORD index, const BYTE* data, DWORD length) {
  const DWORD sectorBytes = g_detectedNandPart.bytesPerSector;
  const DWORD sectorsPerBlock = g_detectedNandPart.sectorsPerBlock;
  DWORD offset = index * sectorsPerBlock * sectorBytes;
  for (DWORD s = 0; s < sectorsPerBlock && offset < length; ++s, offset += sectorBytes) {
    const DWORD count = length - offset < sectorBytes ? length - offset : sectorBytes;
    const DWORD sector = block * sectorsPerBlock + s;
    if (!NandWritePartialSector(buffer, sector, data + offset, count)) {
      return SetFailureReason(ERROR_WRITE_FAULT, u"writing NAND sector %u of the bootloader failed", sector);
    }
  }
  return TRUE;
}

// A copy's place rests on the bad-block state of its region's blocks up to
// the good block that takes its end.
BOOL CopyPlaceKnown(DWORD length, DWORD firstBlock, DWORD lastBlock) {
  const ULONGLONG blockBytes = ULONGLONG{g_detectedNandPart.sectorsPerBlock} * g_detectedNandPart.bytesPerSector;
  const ULONGLONG blocksNeeded = (length + blockBytes - 1) / blockBytes;
  ULONGLONG goodBlocks = 0;
  for (DWORD b = firstBlock; b <= lastBlock && goodBlocks < blocksNeeded; ++b) {
    if (!NandBlockKnown(b)) return FALSE;
    if (FMD_GetBlockStatus(b) != BLOCK_STATUS_BAD) ++goodBlocks;
  }
  return TRUE;
}

}  // namespace

BOOL WriteBootloaderCopy(const BYTE* data, DWORD length, DWORD firstBlock, DWORD lastBlock) {
  const DWORD sectorBytes = g_detectedNandPart.bytesPerSector;
  const DWORD sectorsPerBlock = g_detectedNandPart.sectorsPerBlock;
  const DWORD maximum = kNandBootloaderRegionBlocks * sectorsPerBlock * sectorBytes;
  if (length > maximum) {
    NKDbgPrintfW(u"Data is too big for the selected flash partition (max: %d bytes allowed)\r\n", maximum);
    return SetFailureReason(ERROR_BAD_FORMAT, u"bootloader of %u bytes above %u, the most a copy's region takes",
                            length, maximum);
  }
  const DWORD sectors = length / sectorBytes + (length % sectorBytes != 0 ? 1 : 0);
  if (sectors == 0) return TRUE;
  // A copy that skipped bad blocks past its region would run into the other
  // copy or the config-block area: count the good blocks first.
  const DWORD blocksNeeded = (sectors + sectorsPerBlock - 1) / sectorsPerBlock;
  DWORD goodBlocks = 0;
  for (DWORD b = firstBlock; b <= lastBlock; ++b) {
    if (FMD_GetBlockStatus(b) != BLOCK_STATUS_BAD) ++goodBlocks;
  }
  if (goodBlocks < blocksNeeded) return TooManyBadBlocks(firstBlock, lastBlock);
  NandSectorBuffer buffer;
  if (!buffer.ok()) return FALSE;

  DWORD blocks[kNandBootloaderRegionBlocks];
  DWORD taken = 0;
  DWORD skipped = 0;
  for (DWORD block = firstBlock; taken < blocksNeeded; ++block) {
    if (block > lastBlock) return TooManyBadBlocks(firstBlock, lastBlock);
    if (FMD_GetBlockStatus(block) == BLOCK_STATUS_BAD) {
      if (++skipped > kMaxSkippedBlocks) return TooManyBadBlocks(firstBlock, lastBlock);
      continue;
    }
    if (!FMD_EraseBlock(block)) {
      FMD_SetBlockStatus(block, BLOCK_STATUS_BAD);
      if (++skipped > kMaxSkippedBlocks) {
        return SetFailureReason(ERROR_WRITE_FAULT, u"more than %u blocks of the bootloader copy's blocks %u-%u failed",
                                kMaxSkippedBlocks, firstBlock, lastBlock);
      }
      continue;
    }
    blocks[taken++] = block;
  }
  EraseNextGoodBlock(blocks[taken - 1], lastBlock);

  for (DWORD i = 1; i < taken; ++i) {
    if (!ProgramCopyBlock(&buffer, blocks[i], i, data, length)) {
      FMD_SetBlockStatus(blocks[i], BLOCK_STATUS_BAD);
      return FALSE;
    }
  }
  if (!ProgramCopyBlock(&buffer, blocks[0], 0, data, length)) {
    // Retired, the block no longer starts the copy: the next good one does,
    // and it must not look like one.
    FMD_SetBlockStatus(blocks[0], BLOCK_STATUS_BAD);
    EraseNextGoodBlock(blocks[0], lastBlock);
    return FALSE;
  }
  return TRUE;
}

BOOL WriteBootloader(const BYTE* data, DWORD length) {
  if (!CopyPlaceKnown(length, kNandFirstBootloaderBlock, kNandFirstBootloaderLastBlock) ||
      !CopyPlaceKnown(length, kNandSecondBootloaderBlock, kNandSecondBootloaderLastBlock)) {
    return FALSE;
  }
  const BOOL first =
      WriteBootloaderCopy(data, length, kNandFirstBootloaderBlock, kNandFirstBootloaderLastBlock);
  if (!first) NKDbgPrintfW(u"Failed to write 1st bootloader\r\n");
  if (!WriteBootloaderCopy(data, length, kNandSecondBootloaderBlock, kNandSecondBootloaderLastBlock)) {
    NKDbgPrintfW(u"Failed to write 2st bootloader\r\n");
    if (!first) {
      NKDbgPrintfW(u"Both bootloader failed to write, module probably wont boot any more.\r\n");
      return FALSE;
    }
  }
  return TRUE;
}
