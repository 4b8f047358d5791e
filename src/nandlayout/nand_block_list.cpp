#include <cstring>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/imx7/fmd.h"
#include "src/nandlayout/nand_layout.h"
#include "src/nandlayout/nand_sector.h"

void NandBlockListStart(NandBlockListWriter* writer, WORD* list, DWORD capacity, NandLayout* layout, BOOL verbose,
                        DWORD blocksNeeded) {
  std::memset(writer, 0, sizeof(*writer));
  std::memcpy(writer->kept, list, capacity * sizeof(WORD));
  std::memset(list, 0, capacity * sizeof(WORD));
  writer->list = list;
  writer->capacity = capacity;
  writer->layout = layout;
  writer->verbose = verbose;
  // Room for the whole image beside the old one: count that many erased
  // blocks no list names.
  DWORD found = 0;
  for (DWORD from = NandTopCandidate(layout); found < blocksNeeded; ++found) {
    const DWORD block = FindErasedBlock(layout, writer->kept, capacity, nullptr, from);
    if (block == 0) break;
    from = block - 1;
  }
  writer->keepOld = found == blocksNeeded;
  writer->nextCandidate = NandTopCandidate(layout);
  if (!writer->keepOld && writer->kept[0] != 0) {
    NKDbgPrintfW(u"Not enough erased blocks beside the old image: its list is emptied before its blocks are "
                 u"reused.\r\n");
  }
}

namespace {

// The record as the kernel must hold it before an old image block is
// erased: the list emptied, the new blocks so far kept in memory.
BOOL ReleaseOldImage(NandBlockListWriter* writer) {
  WORD building[kNandLayoutImageBlocks];
  std::memcpy(building, writer->list, writer->capacity * sizeof(WORD));
  std::memset(writer->list, 0, writer->capacity * sizeof(WORD));
  const BOOL stored = StoreNandLayout(writer->layout, sizeof(NandLayout));
  std::memcpy(writer->list, building, writer->capacity * sizeof(WORD));
  writer->oldReleased = stored != FALSE;
  return stored || SetFailureReason(ERROR_WRITE_FAULT, u"the kernel refused the layout record");
}

// The next block for the writer's list position, 0 when none is left.
DWORD ChooseBlock(NandBlockListWriter* writer) {
  if (writer->keepOld) {
    const DWORD block =
        FindErasedBlock(writer->layout, writer->kept, writer->capacity, &writer->retired, writer->nextCandidate);
    if (block != 0) {
      writer->nextCandidate = block - 1;
      return block;
    }
    // Failed blocks used up the room: the old image's blocks are needed.
    writer->keepOld = false;
    if (writer->kept[0] != 0) {
      NKDbgPrintfW(u"The erased blocks beside the old image ran out: its list is emptied before its blocks are "
                   u"reused.\r\n");
    }
  }
  return FindFreeBlock(writer->layout, &writer->retired);
}

// Takes the next free block into use at the writer's list position. FALSE
// when none is left or too many failed.
BOOL OpenNextBlock(NandBlockListWriter* writer) {
  while (writer->currentBlock == 0) {
    if (writer->index >= writer->capacity) {
      return SetFailureReason(ERROR_DISK_FULL, u"the image needs more than the %u blocks of its list",
                              writer->capacity);
    }
    const DWORD block = ChooseBlock(writer);
    if (block == 0) {
      if (writer->verbose) NKDbgPrintfW(u"Cannot find a free block for the image.\r\n");
      return SetFailureReason(ERROR_DISK_FULL, u"no free NAND block is left for the image");
    }
    if (!writer->oldReleased && IsBlockListed(block, writer->kept, writer->capacity) && !ReleaseOldImage(writer)) {
      return FALSE;
    }
    if (!FMD_EraseBlock(block)) {
      if (!NandRetireBlock(&writer->retired, block)) return FALSE;
      continue;
    }
    writer->list[writer->index] = static_cast<WORD>(block);
    writer->currentBlock = block;
    writer->page = 0;
    if (writer->verbose) NKDbgPrintfW(u".");
  }
  return TRUE;
}

}  // namespace

BOOL NandBlockListWrite(NandBlockListWriter* writer, const BYTE* data, DWORD length) {
  const DWORD sectorBytes = g_detectedNandPart.bytesPerSector;
  const DWORD sectorsPerBlock = g_detectedNandPart.sectorsPerBlock;
  NandSectorBuffer buffer;
  if (!buffer.ok()) return FALSE;
  DWORD offset = 0;
  DWORD sectorsLeft = length / sectorBytes + (length % sectorBytes != 0 ? 1 : 0);
  while (sectorsLeft > 0) {
    if (!OpenNextBlock(writer)) return FALSE;
    const DWORD count = length - offset < sectorBytes ? length - offset : sectorBytes;
    const DWORD sector = writer->currentBlock * sectorsPerBlock + writer->page;
    if (!NandWritePartialSector(&buffer, sector, data + offset, count)) {
      if (writer->verbose) NKDbgPrintfW(u"Error writing sector %d\r\n", sector);
      // The block's data is written again, from its first sector, into the
      // block that replaces it at the same list position. A block begun in
      // an earlier call cannot be rewound: windows hold whole blocks.
      const DWORD rewind = writer->page * sectorBytes;
      if (rewind > offset || !NandRetireBlock(&writer->retired, writer->currentBlock)) return FALSE;
      offset -= rewind;
      sectorsLeft += writer->page;
      writer->list[writer->index] = 0;
      writer->page = 0;
      writer->currentBlock = 0;
      continue;
    }
    offset += count;
    --sectorsLeft;
    if (++writer->page == sectorsPerBlock) {
      ++writer->index;
      writer->page = 0;
      writer->currentBlock = 0;
    }
  }
  return TRUE;
}

namespace {

// After the new list is stored: erases the blocks the old list named that no
// list names now, so that the next image finds its room again. A block that
// does not erase is retired; the update has succeeded all the same.
void EraseReleasedBlocks(NandBlockListWriter* writer) {
  const NandLayout* layout = writer->layout;
  const DWORD top = NandTopCandidate(layout);
  for (DWORD i = 0; i < writer->capacity && writer->kept[i] != 0; ++i) {
    const DWORD b = writer->kept[i];
    if (b < kNandFirstAllocationBlock || b > top || IsBlockListed(b, layout->imageBlocks, kNandLayoutImageBlocks) ||
        IsBlockListed(b, layout->splashBlocks, kNandLayoutSplashBlocks) ||
        IsBlockListed(b, layout->extraBlocks, kNandLayoutExtraBlocks) || NandBlockRetired(&writer->retired, b) ||
        FMD_GetBlockStatus(b) == BLOCK_STATUS_BAD || FMD_EraseBlock(b)) {
      continue;
    }
    if (writer->retired.count == kNandMaxRetiredBlocks) {
      NKDbgPrintfW(u"Block %u of the old image did not erase; too many blocks failed to retire it. The update has "
                   u"succeeded.\r\n",
                   b);
      return;
    }
    NandRetireBlock(&writer->retired, b);
    NKDbgPrintfW(u"Block %u of the old image did not erase and is retired. The update has succeeded.\r\n", b);
  }
}

}  // namespace

BOOL NandBlockListFinish(NandBlockListWriter* writer, BOOL written) {
  if (!written) {
    // A part of the new image is never handed to the kernel.
    if (writer->oldReleased) {
      std::memset(writer->list, 0, writer->capacity * sizeof(WORD));
    } else {
      std::memcpy(writer->list, writer->kept, writer->capacity * sizeof(WORD));
    }
  }
  const BOOL stored = StoreNandLayout(writer->layout, sizeof(NandLayout));
  if (!written) return FALSE;
  if (!stored) return SetFailureReason(ERROR_WRITE_FAULT, u"the kernel refused the layout record");
  EraseReleasedBlocks(writer);
  return TRUE;
}

BOOL WriteBlockListImage(const BYTE* data, DWORD length, WORD* list, DWORD capacity, NandLayout* layout) {
  const ULONGLONG blockBytes = ULONGLONG{g_detectedNandPart.sectorsPerBlock} * g_detectedNandPart.bytesPerSector;
  const ULONGLONG maximum = capacity * blockBytes;
  if (length > maximum) {
    NKDbgPrintfW(u"Data is too big for the selected flash partition Image len: %d, Max Len: %d\r\n", length,
                 static_cast<DWORD>(maximum));
    NKDbgPrintfW(u"%d,%d,%d\r\n", capacity, static_cast<DWORD>(g_detectedNandPart.sectorsPerBlock),
                 static_cast<DWORD>(g_detectedNandPart.bytesPerSector));
    return SetFailureReason(ERROR_BAD_FORMAT, u"image of %u bytes above %u, the most its block list holds", length,
                            static_cast<DWORD>(maximum));
  }
  NandBlockListWriter writer;
  const DWORD blocks = blockBytes == 0 ? 0 : static_cast<DWORD>((length + blockBytes - 1) / blockBytes);
  NandBlockListStart(&writer, list, capacity, layout, TRUE, blocks);
  NKDbgPrintfW(u"Writing image to FLASH: ImageLen: %d\r\n", length);
  return NandBlockListFinish(&writer, NandBlockListWrite(&writer, data, length));
}
