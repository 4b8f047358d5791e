#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/imx7/fmd.h"
#include "src/nandlayout/nand_layout.h"
#include "src/nandlayout/nand_sector.h"

namespace {

constexpr DWORD kMaxSkippedBlocks = 5;

BOOL TooManyBadBlocks(DWORD firstBlock, DWORD lastBlock) {
  NKDbgPrintfW(u"Too many bad blocks on flash, can't write bootloader.\r\n");
  return SetFailureReason(ERROR_WRITE_FAULT, u"too many bad blocks in the bootloader copy's blocks %u-%u", firstBlock,
                          lastBlock);
}

// A copy's place rests on the bad-block state of its region's blocks up to
// the good block that takes its end.
BOOL CopyPlaceKnown(DWORD length, DWORD firstBlock, DWORD lastBlock) {
  const ULONGLONG blockBytes = ULONGLONG{g_nandInfo.sectorsPerBlock} * g_nandInfo.bytesPerSector;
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
  const DWORD sectorBytes = g_nandInfo.bytesPerSector;
  const DWORD sectorsPerBlock = g_nandInfo.sectorsPerBlock;
  const DWORD maximum = kNandBootloaderRegionBlocks * sectorsPerBlock * sectorBytes;
  if (length > maximum) {
    NKDbgPrintfW(u"Data is too big for the selected flash partition (max: %d bytes allowed)\r\n", maximum);
    return SetFailureReason(ERROR_BAD_FORMAT, u"bootloader of %u bytes above %u, the most a copy's region takes",
                            length, maximum);
  }
  DWORD sectorsLeft = length / sectorBytes + (length % sectorBytes != 0 ? 1 : 0);
  // A copy that skipped bad blocks past its region would run into the other
  // copy or the config-block area: count the good blocks first.
  const DWORD blocksNeeded = (sectorsLeft + sectorsPerBlock - 1) / sectorsPerBlock;
  DWORD goodBlocks = 0;
  for (DWORD b = firstBlock; b <= lastBlock; ++b) {
    if (FMD_GetBlockStatus(b) != BLOCK_STATUS_BAD) ++goodBlocks;
  }
  if (goodBlocks < blocksNeeded) return TooManyBadBlocks(firstBlock, lastBlock);
  NandSectorBuffer buffer;
  if (!buffer.ok()) return FALSE;
  DWORD block = firstBlock;
  DWORD sector = firstBlock * sectorsPerBlock;
  DWORD skipped = 0;
  DWORD offset = 0;
  while (sectorsLeft > 0) {
    if (sector % sectorsPerBlock == 0) {
      if (block > lastBlock) return TooManyBadBlocks(firstBlock, lastBlock);
      if (FMD_GetBlockStatus(block) == BLOCK_STATUS_BAD) {
        if (++skipped > kMaxSkippedBlocks) return TooManyBadBlocks(firstBlock, lastBlock);
        ++block;
        sector += sectorsPerBlock;
        continue;
      }
      if (!FMD_EraseBlock(block)) {
        FMD_SetBlockStatus(block, BLOCK_STATUS_BAD);
        if (++skipped > kMaxSkippedBlocks) {
          return SetFailureReason(ERROR_WRITE_FAULT,
                                  u"more than %u blocks of the bootloader copy's blocks %u-%u failed",
                                  kMaxSkippedBlocks, firstBlock, lastBlock);
        }
        ++block;
        sector += sectorsPerBlock;
        continue;
      }
      ++block;
    }
    const DWORD count = length - offset < sectorBytes ? length - offset : sectorBytes;
    if (!NandWritePartialSector(&buffer, sector, data + offset, count)) {
      FMD_SetBlockStatus(block - 1, BLOCK_STATUS_BAD);
      return SetFailureReason(ERROR_WRITE_FAULT, u"writing NAND sector %u of the bootloader failed", sector);
    }
    offset += count;
    ++sector;
    --sectorsLeft;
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
