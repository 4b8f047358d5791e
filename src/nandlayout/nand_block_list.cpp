/*
 * Spreads an image over free blocks and notes their numbers in a list, whose order is the order of
 * the image's data. The writer carries the list position, the open block and the next page from
 * call to call, so NandBlockListStart has to run before the first NandBlockListWrite of an image.
 * The write loop opens a block when none is open, programs one sector and moves to the next list
 * position once the block is full. When a block fails to erase or program, another takes its list
 * position if the data is still at hand.
 */
#include <cstring>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/imx7/fmd.h"
#include "src/nandlayout/nand_layout.h"
#include "src/nandlayout/nand_sector.h"

void NandBlockListStart(NandBlockListWriter* writer, WORD* list, DWORD capacity, const NandLayout* layout,
                        BOOL verbose) {
  std::memset(list, 0, capacity * sizeof(WORD));
  // Zero also stands for no open block and no retired ones, so the first write begins by taking a
  // new block.
  std::memset(writer, 0, sizeof(*writer));
  writer->list = list;
  writer->capacity = capacity;
  writer->layout = layout;
  writer->verbose = verbose;
}

namespace {

// Takes the next free block into use at the writer's list position. FALSE
// when none is left or too many failed.
BOOL OpenNextBlock(NandBlockListWriter* writer) {
  while (writer->currentBlock == 0) {
    if (writer->index >= writer->capacity) {
      return SetFailureReason(ERROR_DISK_FULL, u"the image needs more than the %u blocks of its list",
                              writer->capacity);
    }
    const DWORD block = FindFreeBlock(writer->layout, &writer->retired);
    if (block == 0) {
      if (writer->verbose) NKDbgPrintfW(u"Cannot find a free block for the image.\r\n");
      return SetFailureReason(ERROR_DISK_FULL, u"no free NAND block is left for the image");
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
  const DWORD sectorBytes = g_nandInfo.bytesPerSector;
  const DWORD sectorsPerBlock = g_nandInfo.sectorsPerBlock;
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
      // If page 3 fails, rewind is 6144 bytes: an offset of 8192 goes back to 2048, while an
      // offset of 4096 means the block's first page came from an earlier call, and the write
      // fails.
      if (rewind > offset || !NandRetireBlock(&writer->retired, writer->currentBlock)) return FALSE;
      offset -= rewind;
      // The failing sector was not counted off yet, so only the pages before it are added back.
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

BOOL WriteBlockListImage(const BYTE* data, DWORD length, WORD* list, DWORD capacity, const NandLayout* layout) {
  NandBlockListWriter writer;
  NandBlockListStart(&writer, list, capacity, layout, TRUE);
  // Computed in 64 bits, since 32768 list entries of 64 sectors of 2048 bytes already make 2^32.
  // The casts in the messages below lose nothing, because there the maximum is smaller than the
  // 32-bit length.
  const ULONGLONG maximum = ULONGLONG{capacity} * g_nandInfo.sectorsPerBlock * g_nandInfo.bytesPerSector;
  if (length > maximum) {
    NKDbgPrintfW(u"Data is too big for the selected flash partition Image len: %d, Max Len: %d\r\n", length,
                 static_cast<DWORD>(maximum));
    NKDbgPrintfW(u"%d,%d,%d\r\n", capacity, static_cast<DWORD>(g_nandInfo.sectorsPerBlock),
                 static_cast<DWORD>(g_nandInfo.bytesPerSector));
    return SetFailureReason(ERROR_BAD_FORMAT, u"image of %u bytes above %u, the most its block list holds", length,
                            static_cast<DWORD>(maximum));
  }
  NKDbgPrintfW(u"Writing image to FLASH: ImageLen: %d\r\n", length);
  return NandBlockListWrite(&writer, data, length);
}
