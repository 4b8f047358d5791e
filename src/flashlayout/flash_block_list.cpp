// The OS image and the splash screen, laid down flat in blocks taken from the
// top of the raw region and listed in order in the layout record; and the
// clearing of the kernel's registry blocks.
//
// Byte k of an image is byte k mod (block data bytes) of the block at list
// position k / (block data bytes); each page carries dataBytesPerPage data
// bytes; everything beyond the data, in its data and spare bytes, is 0xFF.
#include <cstring>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/flashlayout/flash_layout.h"
#include "src/flashlayout/flash_page_buffer.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/imx6_bin_reader.h"

namespace {

constexpr DWORD kSplashMaxBlocks = kVybridSplashBlocks;

BOOL TooManyFailedBlocks() {
  return SetFailureReason(ERROR_WRITE_FAULT, u"more than %u NAND blocks failed in one write", kVybridBadBlocks);
}

// The writer of one block list, kept across the windows of an OS image.
//
// Where the region has room for the whole new image, its blocks are taken
// only among blocks whose first page reads erased and that no list names,
// the old image's included: the kernel's record keeps naming an intact old
// image until the new list is stored at the end. Where the room is not there
// (at the start, or once failed blocks have used it up), blocks are taken as
// FindFreeFlashBlock gives them, and the record is stored with the list
// emptied once, before the first erase of an old image block. After a
// failure nothing more is stored: the kernel holds the old list or none.
// After the new list is stored, the old image's blocks are erased, so the
// room is there for the next image.
struct BlockListWriter {
  FlashLayoutContext* context;
  VybridNandLayout* record;  // the list's record, searched for free blocks
  WORD* list;
  DWORD capacity;
  DWORD index;            // list position being filled
  DWORD currentBlock;     // 0 when no block is open
  DWORD page;             // next page within the current block
  bool retryFailedErase;  // the splash writer looks for another block
  DWORD retired;          // blocks retired in this write
  FlashPageBuffer* pageBuffer;
  WORD kept[kVybridImageBlocks];  // the old image's list
  bool keepOld;                   // blocks come from FindErasedFlashBlock
  bool oldReleased;               // the record was stored with the list emptied
  DWORD nextCandidate;            // where FindErasedFlashBlock goes on
};

// The highest block at or below `from` that a new image may take while the
// old one stays whole: from N down to 10, named by no list of the record nor
// by `kept`, not bad, its first page erased. 0 when none is left.
DWORD FindErasedFlashBlock(BlockListWriter* w, DWORD from) {
  const DWORD last = FlashRegionLastBlock(w->context, w->record);
  const FlashBlockSet listed = ListedFlashBlocks(w->record, w->kept, w->capacity);
  for (DWORD b = from < last ? from : last; b >= kVybridFirstFreeBlock; --b) {
    if (listed[b]) continue;
    BOOL bad = FALSE;
    if (!IsFlashBlockBad(w->context, b, &bad)) return 0;
    if (!bad && IsFlashPageErased(w->context, b * w->context->info.pagesPerBlock, w->pageBuffer->data())) return b;
  }
  return 0;
}

// Keeps the old list, empties the list and chooses how the blocks of an
// image of `blocksNeeded` blocks are taken.
void StartBlockList(BlockListWriter* w, FlashLayoutContext* context, VybridNandLayout* record, WORD* list,
                    DWORD capacity, bool retryFailedErase, FlashPageBuffer* pageBuffer, DWORD blocksNeeded) {
  std::memset(w, 0, sizeof(*w));
  w->context = context;
  w->record = record;
  w->list = list;
  w->capacity = capacity;
  w->retryFailedErase = retryFailedErase;
  w->pageBuffer = pageBuffer;
  std::memcpy(w->kept, list, capacity * sizeof(WORD));
  std::memset(list, 0, capacity * sizeof(WORD));
  const DWORD top = FlashRegionLastBlock(context, record);
  DWORD found = 0;
  for (DWORD from = top; found < blocksNeeded; ++found) {
    const DWORD block = FindErasedFlashBlock(w, from);
    if (block == 0) break;
    from = block - 1;
  }
  w->keepOld = found == blocksNeeded;
  w->nextCandidate = top;
  if (!w->keepOld && w->kept[0] != 0) {
    NKDbgPrintfW(u"Not enough erased blocks beside the old image: its list is emptied before its blocks are "
                 u"reused.\r\n");
  }
}

// The record as the kernel must hold it before an old image block is
// erased: the list emptied, the new blocks so far kept in memory.
BOOL ReleaseOldImage(BlockListWriter* w) {
  WORD building[kVybridImageBlocks];
  std::memcpy(building, w->list, w->capacity * sizeof(WORD));
  std::memset(w->list, 0, w->capacity * sizeof(WORD));
  const BOOL stored = StoreVybridLayout(w->record);
  std::memcpy(w->list, building, w->capacity * sizeof(WORD));
  w->oldReleased = stored != FALSE;
  return stored || SetFailureReason(ERROR_WRITE_FAULT, u"the kernel refused the layout record");
}

// The next block for the list position, 0 when none is left.
DWORD ChooseBlock(BlockListWriter* w) {
  if (w->keepOld) {
    const DWORD b = FindErasedFlashBlock(w, w->nextCandidate);
    if (b != 0) {
      w->nextCandidate = b - 1;
      return b;
    }
    // Failed blocks used up the room: the old image's blocks are needed.
    w->keepOld = false;
    if (w->kept[0] != 0) {
      NKDbgPrintfW(u"The erased blocks beside the old image ran out: its list is emptied before its blocks are "
                   u"reused.\r\n");
    }
  }
  return FindFreeFlashBlock(w->context, w->record, w->pageBuffer->data());
}

// Opens the block for the current list position: FALSE when the list is
// full, no free block is left, or (OS image) an erase failed.
BOOL OpenBlock(BlockListWriter* w) {
  while (w->currentBlock == 0) {
    if (w->index >= w->capacity) {
      return SetFailureReason(ERROR_DISK_FULL, u"the image needs more than the %u blocks of its list", w->capacity);
    }
    const DWORD b = ChooseBlock(w);
    if (b == 0) return SetFailureReason(ERROR_DISK_FULL, u"no free NAND block is left for the image");
    if (!w->oldReleased && IsFlashBlockListed(b, w->kept, w->capacity) && !ReleaseOldImage(w)) return FALSE;
    if (FlashDone(EraseFlashBlock(w->context, b))) {
      w->list[w->index] = static_cast<WORD>(b);
      w->currentBlock = b;
      w->page = 0;
      break;
    }
    MarkFlashBlockBad(w->context, b);
    // A block whose retirement the driver does not remember would be
    // handed out again: a chip failing this often ends the write.
    if (!w->retryFailedErase) return SetFailureReason(ERROR_WRITE_FAULT, u"erasing NAND block %u failed", b);
    if (++w->retired > kVybridBadBlocks) return TooManyFailedBlocks();
  }
  return TRUE;
}

BOOL WriteBlockList(BlockListWriter* w, const BYTE* data, DWORD length) {
  const DWORD pageData = w->context->info.dataBytesPerPage;
  const DWORD perBlock = w->context->info.pagesPerBlock;
  DWORD done = 0;
  while (done < length) {
    if (!OpenBlock(w)) return FALSE;
    const DWORD count = length - done < pageData ? length - done : pageData;
    w->pageBuffer->Fill(data + done, count);
    if (!FlashDone(WriteFlashPage(w->context, w->currentBlock * perBlock + w->page, w->pageBuffer->data()))) {
      // The block is retired; its pages so far are written again into the
      // block that replaces it at the same list position.
      MarkFlashBlockBad(w->context, w->currentBlock);
      w->list[w->index] = 0;
      done -= w->page * pageData;
      w->page = 0;
      w->currentBlock = 0;
      if (++w->retired > kVybridBadBlocks) return TooManyFailedBlocks();
      continue;
    }
    done += count;
    if (++w->page == perBlock) {
      ++w->index;
      w->page = 0;
      w->currentBlock = 0;
    }
  }
  return TRUE;
}

// After the new list is stored: erases the blocks the old list named that no
// list names now, so that the next image finds its room again. A block that
// does not erase is retired; the update has succeeded all the same.
void EraseReleasedBlocks(BlockListWriter* w) {
  const DWORD last = FlashRegionLastBlock(w->context, w->record);
  for (DWORD i = 0; i < w->capacity && w->kept[i] != 0; ++i) {
    const DWORD b = w->kept[i];
    if (b < kVybridFirstFreeBlock || b > last || IsFlashBlockListed(b, w->record->imageBlocks, kVybridImageBlocks) ||
        IsFlashBlockListed(b, w->record->splashBlocks, kVybridSplashBlocks) ||
        IsFlashBlockListed(b, w->record->extraBlocks, kVybridExtraBlocks)) {
      continue;
    }
    BOOL bad = FALSE;
    if (!IsFlashBlockBad(w->context, b, &bad)) return;
    if (bad || FlashDone(EraseFlashBlock(w->context, b))) continue;
    if (w->retired >= kVybridBadBlocks) {
      NKDbgPrintfW(u"Block %u of the old image did not erase; too many blocks failed to retire it. The update has "
                   u"succeeded.\r\n",
                   b);
      return;
    }
    MarkFlashBlockBad(w->context, b);
    ++w->retired;
    NKDbgPrintfW(u"Block %u of the old image did not erase and is retired. The update has succeeded.\r\n", b);
  }
}

BOOL WriteOsWindow(void* sinkContext, const BYTE* window, DWORD) {
  return WriteBlockList(static_cast<BlockListWriter*>(sinkContext), window, kVybridOsWindowBytes);
}

}  // namespace

DWORD WriteVybridSplashScreen(FlashLayoutContext* context, const BYTE* data, DWORD length) {
  FlashExclusiveAccess exclusive(context);
  VybridNandLayout record;
  if (!FetchVybridLayout(&record)) return 0;
  FlashPageBuffer page(context);
  if (!page.ok()) return 0;
  const ULONGLONG limit = ULONGLONG{kSplashMaxBlocks} * context->info.pagesPerBlock * context->info.dataBytesPerPage;
  if (length > limit) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"splash file of %u bytes above %u, the most the splash area takes",
                            length, static_cast<DWORD>(limit));
  }
  const DWORD blockBytes = context->info.pagesPerBlock * context->info.dataBytesPerPage;
  BlockListWriter writer;
  StartBlockList(&writer, context, &record, record.splashBlocks, kVybridSplashBlocks, true, &page,
                 (length + blockBytes - 1) / blockBytes);
  if (!WriteBlockList(&writer, data, length) || !StoreVybridLayout(&record)) return 0;
  EraseReleasedBlocks(&writer);
  return 1;
}

DWORD WriteVybridOsImage(FlashLayoutContext* context, HANDLE file, ProgressFunction progress, BYTE* window) {
  VybridNandLayout record;
  if (!FetchVybridLayout(&record)) return 0;
  FlashPageBuffer page(context);
  if (!page.ok()) return 0;
  const DWORD blockBytes = context->info.pagesPerBlock * context->info.dataBytesPerPage;
  // Whole windows are written: they, not only the image, must fit the list.
  // A block never spans two windows, so a retired block is rewritten from
  // the window at hand.
  if (kVybridOsWindowBytes % blockBytes != 0) {
    return SetFailureReason(ERROR_NOT_SUPPORTED, u"NAND blocks of %u bytes do not divide the %u-byte window",
                            blockBytes, kVybridOsWindowBytes);
  }
  const ULONGLONG windowBlocks = kVybridOsWindowBytes / blockBytes;
  const ULONGLONG windows = kVybridImageBlocks / windowBlocks;
  const ULONGLONG listBytes = ULONGLONG{kVybridImageBlocks} * blockBytes;
  const ULONGLONG windowsBytes = windows * kVybridOsWindowBytes;
  BlockListWriter writer;
  BinWindowWriter reader = {};
  reader.windowBytes = kVybridOsWindowBytes;
  reader.lengthLimit = static_cast<DWORD>(windowsBytes < listBytes ? windowsBytes : listBytes);
  reader.areaBytes = static_cast<DWORD>(windowsBytes);
  reader.fillByte = 0xFF;
  reader.sink = WriteOsWindow;
  reader.sinkContext = &writer;
  reader.progress = progress;
  // A window that holds no byte of the image takes no blocks.
  reader.dropEmptyLastWindow = true;
  BinImageHeader header;
  if (!BinCheckImage(file, reader, &header)) return 0;
  // Only held: the flash work goes through the connection.
  HANDLE disk = CreateFileW(u"DSK0:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    return SetFailureReason(GetLastError(), u"the flash disk DSK0: cannot be opened (error %u)", GetLastError());
  }
  StartBlockList(&writer, context, &record, record.imageBlocks, kVybridImageBlocks, false, &page,
                 header.windows * static_cast<DWORD>(windowBlocks));
  // After a failure the kernel keeps what it holds: the old list, or none.
  const BOOL ok = BinWriteWindows(file, reader, header, window) && StoreVybridLayout(&record);
  if (ok) EraseReleasedBlocks(&writer);
  CloseHandle(disk);
  return ok ? header.imageLength : 0;
}

BOOL ClearVybridRegistry(FlashLayoutContext* context) {
  VybridNandLayout record;
  if (!FetchVybridLayout(&record)) return FALSE;
  FlashPageBuffer page(context);
  if (!page.ok()) return FALSE;
  DWORD erased = 0;
  DWORD failed = 0;
  for (DWORD b = FlashRegionLastBlock(context, &record); b >= kVybridRegistryLowestBlock; --b) {
    if (IsFlashBlockListed(b, record.imageBlocks, kVybridImageBlocks) ||
        IsFlashBlockListed(b, record.badBlocks, kVybridBadBlocks) ||
        IsFlashBlockListed(b, record.splashBlocks, kVybridSplashBlocks) ||
        IsFlashBlockListed(b, record.extraBlocks, kVybridExtraBlocks)) {
      continue;
    }
    if (!FlashDone(ReadFlashPage(context, b * context->info.pagesPerBlock, page.data()))) continue;
    if (std::memcmp(page.data(), kRegistryMagic, sizeof kRegistryMagic) != 0) continue;
    // A registry block left standing would come back after a reboot: the
    // clearing fails, after it has erased the others.
    if (FlashDone(EraseFlashBlock(context, b))) {
      ++erased;
    } else if (failed++ == 0) {
      SetFailureReason(ERROR_WRITE_FAULT, u"registry block %u did not erase", b);
    }
  }
  if (failed != 0) return FALSE;
  return SetCommandResult(u"registry cleared (%u NAND block%s erased)", erased, erased == 1 ? u"" : u"s");
}
