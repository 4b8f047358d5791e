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
};

// Opens the block for the current list position: FALSE when the list is
// full, no free block is left, or (OS image) an erase failed.
BOOL OpenBlock(BlockListWriter* w) {
  while (w->currentBlock == 0) {
    if (w->index >= w->capacity) {
      return SetFailureReason(ERROR_DISK_FULL, u"the image needs more than the %u blocks of its list", w->capacity);
    }
    const DWORD b = FindFreeFlashBlock(w->context, w->record, w->pageBuffer->data());
    if (b == 0) return SetFailureReason(ERROR_DISK_FULL, u"no free NAND block is left for the image");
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
  std::memset(record.splashBlocks, 0, sizeof record.splashBlocks);
  const ULONGLONG limit = ULONGLONG{kSplashMaxBlocks} * context->info.pagesPerBlock * context->info.dataBytesPerPage;
  if (length > limit) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"splash file of %u bytes above %u, the most the splash area takes",
                            length, static_cast<DWORD>(limit));
  }
  // The kernel forgets the old splash blocks before the first is erased.
  if (!StoreVybridLayout(&record)) return 0;
  BlockListWriter writer{context, &record, record.splashBlocks, kVybridSplashBlocks, 0, 0, 0, true, 0, &page};
  if (!WriteBlockList(&writer, data, length)) return 0;
  return StoreVybridLayout(&record) ? 1 : 0;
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
  BlockListWriter writer{context, &record, record.imageBlocks, kVybridImageBlocks, 0, 0, 0, false, 0, &page};
  BinWindowWriter reader = {};
  reader.windowBytes = kVybridOsWindowBytes;
  reader.lengthLimit = static_cast<DWORD>(windowsBytes < listBytes ? windowsBytes : listBytes);
  reader.areaBytes = static_cast<DWORD>(windowsBytes);
  reader.fillByte = 0xFF;
  reader.sink = WriteOsWindow;
  reader.sinkContext = &writer;
  reader.progress = progress;
  BinImageHeader header;
  if (!BinCheckImage(file, reader, &header)) return 0;
  // Only held: the flash work goes through the connection.
  HANDLE disk = CreateFileW(u"DSK0:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    return SetFailureReason(GetLastError(), u"the flash disk DSK0: cannot be opened (error %u)", GetLastError());
  }
  std::memset(record.imageBlocks, 0, sizeof record.imageBlocks);
  // The kernel forgets the old image's blocks before the first is erased.
  BOOL ok = StoreVybridLayout(&record);
  if (ok) {
    ok = BinWriteWindows(file, reader, header, window);
    // The blocks written so far, also after a failure.
    if (!StoreVybridLayout(&record)) ok = FALSE;
  }
  CloseHandle(disk);
  return ok ? header.imageLength : 0;
}

BOOL ClearVybridRegistry(FlashLayoutContext* context) {
  VybridNandLayout record;
  if (!FetchVybridLayout(&record)) return FALSE;
  FlashPageBuffer page(context);
  if (!page.ok()) return FALSE;
  DWORD erased = 0;
  for (DWORD b = FlashRegionLastBlock(context, &record); b >= kVybridRegistryLowestBlock; --b) {
    if (IsFlashBlockListed(b, record.imageBlocks, kVybridImageBlocks) ||
        IsFlashBlockListed(b, record.badBlocks, kVybridBadBlocks) ||
        IsFlashBlockListed(b, record.splashBlocks, kVybridSplashBlocks) ||
        IsFlashBlockListed(b, record.extraBlocks, kVybridExtraBlocks)) {
      continue;
    }
    if (!FlashDone(ReadFlashPage(context, b * context->info.pagesPerBlock, page.data()))) continue;
    if (std::memcmp(page.data(), kRegistryMagic, sizeof kRegistryMagic) == 0 &&
        FlashDone(EraseFlashBlock(context, b))) {
      ++erased;
    }
  }
  return SetCommandResult(u"registry cleared (%u NAND block%s erased)", erased, erased == 1 ? u"" : u"s");
}
