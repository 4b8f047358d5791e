// The bootloader in the low blocks and the config block in blocks 5-9.
#include <cstring>

#include "ce/windows.h"
#include "src/common/disk_codes.h"
#include "src/common/disk_driver_reload.h"
#include "src/common/failure_reason.h"
#include "src/common/file_io.h"
#include "src/flashlayout/flash_layout.h"
#include "src/flashlayout/flash_page_buffer.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/imx6_bin_reader.h"

// Writes the bootloader into good blocks from block 1 upwards, and writes or backs up the config
// block, whose area overlaps the bootloader's. The bootloader path first walks the blocks to see
// whether the image fits, then walks them again, erasing and programming; both walks classify a
// block by its bad state and its first page, so the config block is passed over. The config paths
// share one search for their block. A single page buffer serves each operation both as scratch for
// these checks and as the data to program, so it is filled only after the block is chosen. Both
// writers hold exclusive access to the disk while they touch the flash.
FlashExclusiveAccess::FlashExclusiveAccess(FlashLayoutContext* context) : context_(context) {
  DWORD returned = 0;
  DeviceIoControl(context_->device, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, nullptr, 0, nullptr, 0, &returned, nullptr);
}

FlashExclusiveAccess::~FlashExclusiveAccess() {
  DWORD returned = 0;
  DeviceIoControl(context_->device, IOCTL_DISK_END_EXCLUSIVE_ACCESS, nullptr, 0, nullptr, 0, &returned, nullptr);
}

namespace {

// The two bootloader walks treat these differently: a bad block uses up skip allowance, the config
// block is passed over without using any, and an unknown block ends the walk.
enum class BlockUse { kUsable, kBad, kConfigBlock, kUnknown };

// Returns FALSE, which callers pass on as false or as a result of 0.
BOOL TooManyBadBootloaderBlocks() {
  return SetFailureReason(ERROR_WRITE_FAULT, u"too many bad blocks in the bootloader's blocks %u-%u",
                          kVybridFirstBootloaderBlock, kVybridLastBootloaderBlock);
}

// Whether the bootloader may take `block`. A block whose first page the
// driver cannot be asked for is unknown: it might hold the config block.
BlockUse BootloaderBlockUse(FlashLayoutContext* context, DWORD block, BYTE* page) {
  BOOL bad = FALSE;
  if (!IsFlashBlockBad(context, block, &bad)) return BlockUse::kUnknown;
  if (bad) return BlockUse::kBad;
  // The marker, if there is one, is at the very start of the block's first page, so one page read
  // decides.
  const DWORD read = ReadFlashPage(context, block * context->info.pagesPerBlock, page);
  if (read == kFlashRequestFailed) {
    SetFlashReadFailureReason(block * context->info.pagesPerBlock);
    return BlockUse::kUnknown;
  }
  // An answer of 0 means the page did not read, as with an erased block; the buffer then proves
  // nothing, so it is not compared and the block counts as usable.
  return read != 0 && std::memcmp(page, kNandConfigMarker, kNandConfigMarkerBytes) == 0 ? BlockUse::kConfigBlock
                                                                                       : BlockUse::kUsable;
}

// Before anything is erased: do the good blocks of 1-9 without the marker
// take `blocks` blocks, within the skip allowance?
bool BootloaderFits(FlashLayoutContext* context, DWORD blocks, BYTE* page) {
  DWORD skipped = 0;
  for (DWORD b = kVybridFirstBootloaderBlock; b <= kVybridLastBootloaderBlock && blocks != 0; ++b) {
    switch (BootloaderBlockUse(context, b, page)) {
      case BlockUse::kUnknown:
        return false;
      case BlockUse::kBad:
        // Five bad blocks pass and the sixth fails. The end of the range can fail it sooner: for 4
        // blocks, 5 bad ones plus the config block leave only 3 of the 9.
        if (++skipped > kVybridBootloaderMaxSkipped) return TooManyBadBootloaderBlocks();
        break;
      case BlockUse::kConfigBlock:
        break;
      case BlockUse::kUsable:
        --blocks;
        break;
    }
  }
  return blocks == 0 || TooManyBadBootloaderBlocks();
}

// Expects BootloaderFits to have passed, but counts skips afresh, because an erase can still fail
// on a block that looked usable. A length of 0 writes nothing and succeeds.
DWORD WriteBootloaderPages(FlashLayoutContext* context, const BYTE* data, DWORD length, FlashPageBuffer& page) {
  const DWORD pageData = context->info.dataBytesPerPage;
  const DWORD perBlock = context->info.pagesPerBlock;
  DWORD remaining = length;
  DWORD skipped = 0;
  DWORD block = kVybridFirstBootloaderBlock;
  while (remaining != 0) {
    // Take the next block: good, without the marker, erased.
    for (;; ++block) {
      if (block > kVybridLastBootloaderBlock) return TooManyBadBootloaderBlocks();
      const BlockUse use = BootloaderBlockUse(context, block, page.data());
      if (use == BlockUse::kUnknown) return 0;
      if (use == BlockUse::kConfigBlock) continue;
      if (use == BlockUse::kUsable) {
        // Leaves the search with `block` erased and ready; every other path either returns or
        // moves to the next block.
        if (FlashDone(EraseFlashBlock(context, block))) break;
        // A block that failed its erase is skipped only if it could be marked bad; otherwise the
        // whole write ends here.
        if (!MarkFlashBlockBad(context, block)) {
          return SetFailureReason(ERROR_WRITE_FAULT, u"NAND block %u failed its erase and cannot be marked bad", block);
        }
      }
      if (++skipped > kVybridBootloaderMaxSkipped) return TooManyBadBootloaderBlocks();
    }
    for (DWORD p = 0; p < perBlock && remaining != 0; ++p) {
      const DWORD count = remaining < pageData ? remaining : pageData;
      page.Fill(data, count);
      if (!FlashDone(WriteFlashPage(context, block * perBlock + p, page.data()))) {
        // Unlike a failed erase, a failed page write is not retried in another block: the block is
        // marked and the write ends, leaving the earlier blocks programmed.
        MarkFlashBlockBad(context, block);
        return SetFailureReason(ERROR_WRITE_FAULT, u"writing NAND page %u of the bootloader failed",
                                block * perBlock + p);
      }
      data += count;
      remaining -= count;
    }
    // Steps past the block just filled. It carries no marker and would otherwise be found usable
    // and erased again.
    ++block;
  }
  return 1;
}

// The config block's block: the first good block of 5-9 holding the marker
// or (writer only) erased. 0 when none.
DWORD FindConfigBlock(FlashLayoutContext* context, bool forWriting, BYTE* page) {
  for (DWORD b = kVybridConfigFirstBlock; b <= kVybridConfigLastBlock; ++b) {
    BOOL bad = FALSE;
    if (!IsFlashBlockBad(context, b, &bad)) return 0;
    // Bad blocks are passed over, and so are readable ones without the marker, since bootloader
    // blocks may lie in this range too.
    if (bad) continue;
    const DWORD first = b * context->info.pagesPerBlock;
    const DWORD answer = ReadFlashPage(context, first, page);
    if (answer == kFlashRequestFailed) return SetFlashReadFailureReason(first);
    if (answer == 0) {
      // An erased page fails its corrected read, so 0 is the expected answer for a free block; the
      // raw check tells it from a page that is merely unreadable. Either way the search goes no
      // further, and a reader gets 0 even for an erased block.
      if (forWriting && IsFlashPageErased(context, first, page)) return b;
      return 0;
    }
    if (std::memcmp(page, kNandConfigMarker, kNandConfigMarkerBytes) == 0) return b;
  }
  return 0;
}

// Rounds up: 2049 bytes in pages of 2048 give (2049 + 2047) / 2048 = 2.
DWORD PagesFor(DWORD bytes, DWORD pageData) { return (bytes + pageData - 1) / pageData; }

DWORD WriteConfigRecord(FlashLayoutContext* context, const BYTE* record, DWORD length, FlashPageBuffer& page) {
  const DWORD block = FindConfigBlock(context, true, page.data());
  if (block == 0) {
    return SetFailureReason(ERROR_DISK_FULL, u"no config block and no free block in the config-block area");
  }
  // From here the previous record is gone, which is why the caller checks the new one completely
  // beforehand.
  if (!FlashDone(EraseFlashBlock(context, block))) {
    MarkFlashBlockBad(context, block);
    return SetFailureReason(ERROR_WRITE_FAULT, u"erasing NAND block %u failed", block);
  }
  const DWORD pageData = context->info.dataBytesPerPage;
  // The caller has limited `length` to one block, so `p` cannot run into the next block.
  for (DWORD offset = 0, p = block * context->info.pagesPerBlock; offset < length; offset += pageData, ++p) {
    const DWORD count = length - offset < pageData ? length - offset : pageData;
    page.Fill(record + offset, count);
    if (!FlashDone(WriteFlashPage(context, p, page.data()))) {
      return SetFailureReason(ERROR_WRITE_FAULT, u"writing NAND page %u of the config block failed", p);
    }
  }
  return 1;
}

}  // namespace

DWORD WriteVybridBootloader(FlashLayoutContext* context, const BYTE* data, DWORD length) {
  DWORD result = 0;
  {
    // The inner scope ends exclusive access and frees the page buffer before the debug output
    // below.
    FlashExclusiveAccess exclusive(context);
    FlashPageBuffer page(context);
    const DWORD pageData = context->info.dataBytesPerPage;
    // Computed in 64 bits so that the product cannot wrap. With 64 pages of 2048 bytes a block
    // takes 131072 bytes and the limit is 524288.
    const ULONGLONG limit = ULONGLONG{kVybridBootloaderBlocks} * context->info.pagesPerBlock * pageData;
    const DWORD blockBytes = context->info.pagesPerBlock * pageData;
    if (length > limit) {
      SetFailureReason(ERROR_BAD_FORMAT, u"bootloader of %u bytes above %u, the most its blocks take", length,
                       static_cast<DWORD>(limit));
    } else if (page.ok() && BootloaderFits(context, (length + blockBytes - 1) / blockBytes, page.data())) {
      // Reached only when the dry run found enough blocks, so an image that does not fit leaves
      // the flash untouched.
      result = WriteBootloaderPages(context, data, length, page);
    }
  }
  if (result == 0) NKDbgPrintfW(u"BLA \r\n");
  return result;
}

DWORD WriteVybridConfigBlock(FlashLayoutContext* context, HANDLE file, DWORD dataSize) {
  // `dataSize` leaves out the marker, but the file starts with it, so the record read and written
  // is longer by the marker.
  const DWORD length = dataSize + kNandConfigMarkerBytes;
  const DWORD blockBytes = context->info.pagesPerBlock * context->info.dataBytesPerPage;
  if (length > blockBytes) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"config block record of %u bytes above one block of %u", length,
                            blockBytes);
  }
  // Kept so that the block lists can be handed back to the kernel after the write.
  VybridNandLayout before;
  if (!FetchVybridLayout(&before)) return 0;
  // The whole record, checked, before the block is erased.
  auto* record = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, length));
  if (record == nullptr) return SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for the %u-byte record", length);
  DWORD result = 0;
  if (!ReadFileExactly(file, record, length)) {
    SetFailureReason(ERROR_BAD_FORMAT, u"config block file shorter than its %u-byte record", length);
  } else if (std::memcmp(record, kNandConfigMarker, kNandConfigMarkerBytes) != 0) {
    SetFailureReason(ERROR_BAD_FORMAT, u"config block file does not start with \"KAVOLINCONFIGBLK\"");
  } else {
    // Exclusive access ends with this branch, before the disk driver may be reloaded.
    FlashExclusiveAccess exclusive(context);
    FlashPageBuffer page(context);
    if (page.ok()) result = WriteConfigRecord(context, record, length, page);
  }
  LocalFree(record);
  VybridNandLayout after;
  // Runs after a failed write as well: the layout is fetched and stored again whatever `result`
  // is, and a failure of either call turns a good write into 0.
  if (!FetchVybridLayout(&after)) return 0;
  if (after.flashSizeMB != before.flashSizeMB) ReloadDiskDriver(0);
  // The lists from before the write, the flash size from after it.
  before.flashSizeMB = after.flashSizeMB;
  if (!StoreVybridLayout(&before)) return 0;
  return result;
}

DWORD ReadVybridConfigBlock(FlashLayoutContext* context, HANDLE file, DWORD dataSize) {
  const DWORD length = dataSize + kNandConfigMarkerBytes;
  const DWORD pageData = context->info.dataBytesPerPage;
  if (length > context->info.pagesPerBlock * pageData) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"config block record of %u bytes above one block of %u", length,
                            context->info.pagesPerBlock * pageData);
  }
  FlashPageBuffer page(context);
  if (!page.ok()) return 0;
  // Passing false means that an erased block ends the search instead of being returned.
  const DWORD block = FindConfigBlock(context, false, page.data());
  if (block == 0) return SetFailureReason(ERROR_INVALID_DATA, u"the module holds no config block to back up");
  const DWORD first = block * context->info.pagesPerBlock;
  // Every page of the record must read: an erased page before its end would
  // make a short backup.
  for (DWORD p = 0; p < PagesFor(length, pageData); ++p) {
    if (!FlashDone(ReadFlashPage(context, first + p, page.data()))) {
      return SetFailureReason(ERROR_READ_FAULT, u"reading NAND page %u of the config block failed", first + p);
    }
    // Whole pages go to the file, so it may be longer than the record: 2049 bytes in 2048-byte
    // pages give a file of 4096. The config writer reads back only the record's length.
    if (!WriteFileExactly(file, page.data(), pageData)) return 0;
  }
  return 1;
}
