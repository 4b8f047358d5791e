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

// Returns FALSE, which callers pass on as false or as a result of 0.
BOOL TooManyBadBootloaderBlocks() {
  return SetFailureReason(ERROR_WRITE_FAULT, u"too many bad blocks in the bootloader's blocks %u-%u",
                          kVybridFirstBootloaderBlock, kVybridLastBootloaderBlock);
}

// The block that keeps the config block: the first good block of 5-9 whose
// first page carries the marker, else block 5, where the factory puts it.
// 0 when the driver cannot be asked.
DWORD ConfigBlockHome(FlashLayoutContext* context, BYTE* page) {
  for (DWORD b = kVybridConfigFirstBlock; b <= kVybridConfigLastBlock; ++b) {
    BOOL bad = FALSE;
    if (!IsFlashBlockBad(context, b, &bad)) return 0;
    if (bad) continue;
    const DWORD answer = ReadFlashPage(context, b * context->info.pagesPerBlock, page);
    if (answer == kFlashRequestFailed) return 0;
    if (answer != 0 && std::memcmp(page, kNandConfigMarker, kNandConfigMarkerBytes) == 0) return b;
  }
  return kVybridConfigFirstBlock;
}

// The bootloader's blocks: the good blocks from block 1 on, in order, below
// the config block's. A loader reads them in that order and cannot tell
// the config block from a bootloader block, so none is ever passed over.
struct BootloaderPlan {
  DWORD blocks[kVybridBootloaderBlocks];
  DWORD count;        // blocks taken
  DWORD next;         // the first block not yet looked at
  DWORD skipped;      // bad blocks passed over and blocks retired
  DWORD configBlock;  // ConfigBlockHome
};

// The next good block into the plan. FALSE (the reason set) when the driver
// cannot say, too many blocks are bad, or the next good block is the config
// block's.
BOOL TakeBootloaderBlock(FlashLayoutContext* context, BootloaderPlan* plan) {
  for (;; ++plan->next) {
    BOOL bad = FALSE;
    if (!IsFlashBlockBad(context, plan->next, &bad)) return FALSE;
    if (!bad) break;
    if (++plan->skipped > kVybridBootloaderMaxSkipped) return TooManyBadBootloaderBlocks();
  }
  if (plan->next == plan->configBlock) {
    return SetFailureReason(ERROR_DISK_FULL, u"the bootloader would need block %u, the config block's (%u bad below it)",
                            plan->next, plan->skipped);
  }
  plan->blocks[plan->count++] = plan->next++;
  return TRUE;
}

// A block retired by a failed erase leaves the plan; the next good block
// takes the last place.
BOOL ReplaceRetiredBlock(FlashLayoutContext* context, BootloaderPlan* plan, DWORD index) {
  for (DWORD i = index; i + 1 < plan->count; ++i) plan->blocks[i] = plan->blocks[i + 1];
  --plan->count;
  if (++plan->skipped > kVybridBootloaderMaxSkipped) return TooManyBadBootloaderBlocks();
  return TakeBootloaderBlock(context, plan);
}

// After a program or erase of `block` that did not succeed: a failure the
// driver reported retires the block (FALSE when it cannot be marked); a
// request it refused retires nothing (FALSE, the reason names the request).
BOOL RetireBlock(FlashLayoutContext* context, DWORD block, DWORD answer) {
  if (answer == kFlashRequestFailed) return FALSE;
  return MarkFlashBlockBad(context, block) ||
         SetFailureReason(ERROR_WRITE_FAULT, u"NAND block %u failed and cannot be marked bad", block);
}

// Erases the plan's blocks in order, retiring those that fail, and then the
// rest of the bootloader's area (up to four good blocks from block 1, below
// the config block's) where it still holds an older, longer bootloader's
// blocks: a loader without a length to go by would run on into them.
BOOL EraseBootloaderBlocks(FlashLayoutContext* context, BootloaderPlan* plan, BYTE* page) {
  for (DWORD i = 0; i < plan->count;) {
    const DWORD answer = EraseFlashBlock(context, plan->blocks[i]);
    if (FlashDone(answer)) {
      ++i;
    } else if (!RetireBlock(context, plan->blocks[i], answer) || !ReplaceRetiredBlock(context, plan, i)) {
      return FALSE;
    }
  }
  DWORD good = plan->count;
  for (DWORD b = plan->next; good < kVybridBootloaderBlocks && b <= kVybridLastBootloaderBlock; ++b) {
    BOOL bad = FALSE;
    if (!IsFlashBlockBad(context, b, &bad)) return FALSE;
    if (bad) continue;
    if (b == plan->configBlock) break;
    ++good;
    if (IsFlashPageErased(context, b * context->info.pagesPerBlock, page)) continue;
    if (FlashRequestRefused(context)) return FALSE;
    const DWORD answer = EraseFlashBlock(context, b);
    if (!FlashDone(answer) && !RetireBlock(context, b, answer)) return FALSE;
  }
  return TRUE;
}

// Programs block `index` of the plan with its part of the data, page after
// page; a failed page retires the block.
BOOL ProgramBootloaderBlock(FlashLayoutContext* context, const BootloaderPlan& plan, DWORD index, const BYTE* data,
                            DWORD length, FlashPageBuffer& page) {
  const DWORD pageData = context->info.dataBytesPerPage;
  const DWORD perBlock = context->info.pagesPerBlock;
  const DWORD block = plan.blocks[index];
  for (DWORD p = 0, at = index * perBlock * pageData; p < perBlock && at < length; ++p, at += pageData) {
    page.Fill(data + at, length - at < pageData ? length - at : pageData);
    const DWORD answer = WriteFlashPage(context, block * perBlock + p, page.data());
    if (!FlashDone(answer)) {
      RetireBlock(context, block, answer);
      return SetFailureReason(ERROR_WRITE_FAULT, u"writing NAND page %u of the bootloader failed", block * perBlock + p);
    }
  }
  return TRUE;
}

// After a write that failed once its erases began: the first good block,
// where a loader starts, is left erased. A block retired on the way may
// have made an older bootloader's later block, or this one's second, the
// first good one; it is erased too (and if that fails, retired in turn).
// The config block's block is never touched.
void LeaveNoBootloader(FlashLayoutContext* context, DWORD configBlock, BYTE* page) {
  for (DWORD b = kVybridFirstBootloaderBlock; b <= kVybridLastBootloaderBlock; ++b) {
    BOOL bad = FALSE;
    if (!IsFlashBlockBad(context, b, &bad)) return;
    if (bad) continue;
    if (b == configBlock || IsFlashPageErased(context, b * context->info.pagesPerBlock, page) ||
        FlashRequestRefused(context)) {
      return;
    }
    const DWORD answer = EraseFlashBlock(context, b);
    if (FlashDone(answer) || !RetireBlock(context, b, answer)) return;
  }
}

// Erases every block the bootloader takes, programs all but the first good
// one, then that one: a write cut or failed before its last block leaves
// the first good block erased, which no loader takes for a bootloader.
DWORD WriteBootloaderBlocks(FlashLayoutContext* context, const BYTE* data, DWORD length, FlashPageBuffer& page) {
  const DWORD blockBytes = context->info.pagesPerBlock * context->info.dataBytesPerPage;
  BootloaderPlan plan = {};
  plan.next = kVybridFirstBootloaderBlock;
  plan.configBlock = ConfigBlockHome(context, page.data());
  if (plan.configBlock == 0) return 0;
  const DWORD blocks = (length + blockBytes - 1) / blockBytes;
  if (blocks == 0) return 1;
  while (plan.count < blocks) {
    if (!TakeBootloaderBlock(context, &plan)) return 0;
  }
  bool written = EraseBootloaderBlocks(context, &plan, page.data());
  for (DWORD i = 1; written && i < plan.count; ++i) {
    written = ProgramBootloaderBlock(context, plan, i, data, length, page);
  }
  if (written && ProgramBootloaderBlock(context, plan, 0, data, length, page)) return 1;
  LeaveNoBootloader(context, plan.configBlock, page.data());
  return 0;
}

// The config block's block: the first good block of 5-9 holding the marker
// or (writer only) erased. 0 when none.
DWORD FindConfigBlock(FlashLayoutContext* context, bool forWriting, BYTE* page) {
  for (DWORD b = kVybridConfigFirstBlock; b <= kVybridConfigLastBlock; ++b) {
    BOOL bad = FALSE;
    if (!IsFlashBlockBad(context, b, &bad)) return 0;
    if (bad) continue;
    const DWORD first = b * context->info.pagesPerBlock;
    const DWORD answer = ReadFlashPage(context, first, page);
    if (answer == kFlashRequestFailed) return 0;
    if (answer == 0) {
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
  const DWORD erased = EraseFlashBlock(context, block);
  if (!FlashDone(erased)) {
    RetireBlock(context, block, erased);
    return SetFailureReason(ERROR_WRITE_FAULT, u"erasing NAND block %u failed", block);
  }
  const DWORD pageData = context->info.dataBytesPerPage;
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
    FlashExclusiveAccess exclusive(context);
    FlashPageBuffer page(context);
    const DWORD pageData = context->info.dataBytesPerPage;
    const ULONGLONG limit = ULONGLONG{kVybridBootloaderBlocks} * context->info.pagesPerBlock * pageData;
    if (length > limit) {
      SetFailureReason(ERROR_BAD_FORMAT, u"bootloader of %u bytes above %u, the most its blocks take", length,
                       static_cast<DWORD>(limit));
    } else if (page.ok()) {
      result = WriteBootloaderBlocks(context, data, length, page);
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
