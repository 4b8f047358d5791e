// The connection to the Vybrid flash driver and the block rules every writer
// shares: bad-block knowledge, retiring a block, the erased-page test and the
// search for a free block.
#include <cstring>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/common/kernel_codes.h"
#include "src/common/nand_layout_record.h"
#include "src/flashlayout/flash_layout.h"
#include "src/nandlayout/nand_layout.h"

namespace {

constexpr LPCWSTR kFlashDevice = u"DSK0:";
// A page buffer larger than this is no geometry of a NAND part.
constexpr DWORD kLargestPageBytes = 0x10000;
constexpr DWORD kBadBlockMarkBytes = 4;

// One request with its answer word cleared first. A request the driver
// refuses, or answers 0xFFFFFFFF, names itself in the failure reason and
// ends the driver's part in the operation: later requests are not sent and
// answer kFlashRequestFailed, so no writer takes a refusal for a failed
// block and retires a good one.
DWORD Request(FlashLayoutContext* context, DWORD code, void* record, DWORD recordBytes, LPCWSTR what, DWORD target) {
  if (context->refusedRequest != 0) return kFlashRequestFailed;
  DWORD answer = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(context->device, code, record, recordBytes, &answer, sizeof answer, &returned, nullptr)) {
    context->refusedRequest = code;
    SetFailureReason(ERROR_GEN_FAILURE, u"the flash driver refused request 0x%X (%s %u, error %u)", code, what, target,
                     GetLastError());
    return kFlashRequestFailed;
  }
  if (answer == kFlashRequestFailed) {
    context->refusedRequest = code;
    SetFailureReason(ERROR_GEN_FAILURE, u"the flash driver answered 0xFFFFFFFF to request 0x%X (%s %u)", code, what,
                     target);
  }
  return answer;
}

DWORD PageBytes(const FlashLayoutContext* context) {
  return context->info.dataBytesPerPage + context->info.spareBytesPerPage;
}

// The zero tests protect later arithmetic: FlashRegionLastBlock divides by the block size and
// subtracts 1 from blockCount. The upper limits are tested before the sum, so it cannot wrap, and
// a page must hold the marker that FindFreeFlashBlock compares.
bool GeometryUsable(const FlashInfo& info) {
  return info.dataBytesPerPage != 0 && info.pagesPerBlock != 0 && info.blockCount != 0 &&
         info.dataBytesPerPage <= kLargestPageBytes && info.spareBytesPerPage <= kLargestPageBytes &&
         info.pagesPerBlock <= 0xFFFF && info.dataBytesPerPage + info.spareBytesPerPage >= kNandConfigMarkerBytes;
}

// Inverts the byte and clears the lowest set bit on each pass, so the loop runs once per zero bit:
// 0xFA becomes 0x05 and counts 2.
int ZeroBits(BYTE value) {
  int bits = 0;
  for (BYTE v = static_cast<BYTE>(~value); v != 0; v &= static_cast<BYTE>(v - 1)) ++bits;
  return bits;
}

}  // namespace

BOOL FetchVybridLayout(VybridNandLayout* record) {
  std::memset(record, 0, sizeof *record);
  // The kernel prepares the record before it is fetched. The record is cleared first, so a refusal
  // leaves empty lists behind instead of old ones.
  if (!KernelIoControl(IOCTL_BSP_PREPARE_LAYOUT_RECORD, nullptr, 0, nullptr, 0, nullptr)) {
    return SetFailureReason(GetLastError(), u"the kernel refused to prepare the NAND layout record (error %u)",
                            GetLastError());
  }
  return FetchNandLayout(record, sizeof *record);
}

BOOL StoreVybridLayout(const VybridNandLayout* record) { return StoreNandLayout(record, sizeof *record); }

FlashLayoutContext* OpenFlashLayout() {
  auto* context = static_cast<FlashLayoutContext*>(LocalAlloc(LPTR, sizeof(FlashLayoutContext)));
  if (context == nullptr) {
    SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for the flash layout");
    return nullptr;
  }
  context->device = CreateFileW(kFlashDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (context->device == INVALID_HANDLE_VALUE) {
    SetFailureReason(GetLastError(), u"the flash driver \"%s\" cannot be opened (error %u)", kFlashDevice,
                     GetLastError());
    LocalFree(context);
    return nullptr;
  }
  DWORD returned = 0;
  const BOOL answered = DeviceIoControl(context->device, IOCTL_FLASH_GET_INFO, nullptr, 0, &context->info,
                                        sizeof context->info, &returned, nullptr);
  if (!answered || returned != sizeof context->info || !GeometryUsable(context->info)) {
    if (!answered) {
      SetFailureReason(GetLastError(), u"the flash driver \"%s\" refused its geometry (error %u)", kFlashDevice,
                       GetLastError());
    } else if (returned != sizeof context->info) {
      SetFailureReason(ERROR_INVALID_DATA, u"the flash driver \"%s\" gave %u bytes of its %u-byte geometry",
                       kFlashDevice, returned, static_cast<DWORD>(sizeof context->info));
    } else {
      SetFailureReason(ERROR_INVALID_DATA,
                       u"the flash driver \"%s\" gave an unusable geometry (%u blocks of %u pages of %u + %u bytes)",
                       kFlashDevice, context->info.blockCount, context->info.pagesPerBlock,
                       context->info.dataBytesPerPage, context->info.spareBytesPerPage);
    }
    CloseFlashLayout(context);
    return nullptr;
  }
  // A failed fetch leaves a zeroed record: no lists, no region; each writer
  // fetches a record of its own and stops when that fails.
  FetchVybridLayout(&context->record);
  return context;
}

void CloseFlashLayout(FlashLayoutContext* context) {
  if (context->device != INVALID_HANDLE_VALUE && context->device != nullptr) CloseHandle(context->device);
  LocalFree(context);
}

DWORD EraseFlashBlock(FlashLayoutContext* context, DWORD block) {
  FlashBlockRequest request{block, context->info.pagesPerBlock};
  return Request(context, IOCTL_FLASH_ERASE_BLOCK, &request, sizeof request, u"erase of NAND block", block);
}

DWORD ReadFlashBytes(FlashLayoutContext* context, DWORD page, DWORD offset, BYTE* buffer, DWORD count) {
  std::memset(buffer, 0, count);
  FlashBytesRequest request{page, offset, buffer, count};
  return Request(context, IOCTL_FLASH_READ_BYTES, &request, sizeof request, u"raw read of NAND page", page);
}

DWORD WriteFlashBytes(FlashLayoutContext* context, DWORD page, DWORD offset, BYTE* buffer, DWORD count) {
  FlashBytesRequest request{page, offset, buffer, count};
  return Request(context, IOCTL_FLASH_WRITE_BYTES, &request, sizeof request, u"raw program of NAND page", page);
}

DWORD ReadFlashPage(FlashLayoutContext* context, DWORD page, BYTE* buffer) {
  std::memset(buffer, 0, PageBytes(context));
  BYTE status = 0;
  FlashPageReadRequest request{page, buffer, PageBytes(context), &status, kFlashPageReadMode, 0};
  return Request(context, IOCTL_FLASH_READ_PAGE, &request, sizeof request, u"read of NAND page", page);
}

DWORD WriteFlashPage(FlashLayoutContext* context, DWORD page, BYTE* buffer) {
  FlashPageWriteRequest request{page, buffer, PageBytes(context), 0};
  return Request(context, IOCTL_FLASH_WRITE_PAGE, &request, sizeof request, u"program of NAND page", page);
}

// A zero entry ends the list even before `count`: in 7, 9, 0, 12 the block 12 is not found. Block
// 0 can therefore never be listed.
BOOL IsFlashBlockListed(DWORD block, const WORD* list, DWORD count) {
  for (DWORD i = 0; i < count && list[i] != 0; ++i) {
    if (list[i] == block) return TRUE;
  }
  return FALSE;
}

namespace {

// The first free entry of the bad-block list, or kVybridBadBlocks when the
// block is listed or the list is full.
DWORD FreeBadBlockEntry(const VybridNandLayout& record, DWORD block) {
  // The list fills from the front and zero marks a free entry. With 5, 9, 0 at its start, block 12
  // gets entry 2, while block 9 is already there and gets the no-entry value.
  for (DWORD i = 0; i < kVybridBadBlocks; ++i) {
    if (record.badBlocks[i] == 0) return i;
    if (record.badBlocks[i] == block) return kVybridBadBlocks;
  }
  return kVybridBadBlocks;
}

}  // namespace

BOOL IsFlashBlockBad(FlashLayoutContext* context, DWORD block, BOOL* bad) {
  *bad = FALSE;
  if (IsFlashBlockListed(block, context->record.badBlocks, kVybridBadBlocks)) {
    *bad = TRUE;
    return TRUE;
  }
  FlashBadBlockQuery query{block, context->info.pagesPerBlock, context->info.dataBytesPerPage,
                           context->info.spareBytesPerPage, 0};
  if (Request(context, IOCTL_FLASH_QUERY_BAD_BLOCK, &query, sizeof query, u"bad-block query of NAND block", block) ==
      kFlashRequestFailed) {
    return FALSE;
  }
  if (query.bad == 0) return TRUE;
  *bad = TRUE;
  const DWORD entry = FreeBadBlockEntry(context->record, block);
  if (entry < kVybridBadBlocks) context->record.badBlocks[entry] = static_cast<WORD>(block);
  return TRUE;
}

BOOL MarkFlashBlockBad(FlashLayoutContext* context, DWORD block) {
  // The failure that led here may be the driver's refusal, not the block's.
  if (context->refusedRequest != 0) return FALSE;
  const DWORD entry = FreeBadBlockEntry(context->record, block);
  if (entry < kVybridBadBlocks) context->record.badBlocks[entry] = static_cast<WORD>(block);
  BYTE mark[kBadBlockMarkBytes] = {};
  return FlashDone(
      WriteFlashBytes(context, block * context->info.pagesPerBlock, context->info.dataBytesPerPage, mark, sizeof mark));
}

void BeginFlashOperation(FlashLayoutContext* context) { context->refusedRequest = 0; }

// FALSE covers a failed read as well as a written page, so it does not prove that data is there.
// The second read replaces the first one's bytes in `buffer`, and only those are counted.
BOOL IsFlashPageErased(FlashLayoutContext* context, DWORD page, BYTE* buffer) {
  if (ReadFlashPage(context, page, buffer) != 0) return FALSE;
  if (ReadFlashBytes(context, page, 0, buffer, PageBytes(context)) != 0) return FALSE;
  DWORD zeros = 0;
  // Erased NAND reads as ones. Up to kVybridErasedZeroBits zeros over the whole page, spare bytes
  // included, are tolerated as flipped bits.
  for (DWORD i = 0; i < PageBytes(context); ++i) {
    zeros += ZeroBits(buffer[i]);
    if (zeros > kVybridErasedZeroBits) return FALSE;
  }
  return TRUE;
}

DWORD FlashRegionLastBlock(const FlashLayoutContext* context, const VybridNandLayout* record) {
  const ULONGLONG blockBytes = ULONGLONG{context->info.dataBytesPerPage} * context->info.pagesPerBlock;
  // 64-bit arithmetic, since a size of 4096 MB already exceeds 32 bits in bytes. With 128 MB and
  // blocks of 131072 bytes the quotient is 1024, which a part of 1024 blocks cuts to 1023.
  ULONGLONG last = ULONGLONG{record->flashSizeMB} * 1048576 / blockBytes;
  if (last > context->info.blockCount - 1) last = context->info.blockCount - 1;
  if (last > 0xFFFF) last = 0xFFFF;  // what a list entry can name
  return static_cast<DWORD>(last);
}

FlashBlockSet ListedFlashBlocks(const VybridNandLayout* record, const WORD* kept, DWORD keptCount) {
  FlashBlockSet listed;
  const auto mark = [&listed](const WORD* list, DWORD count) {
    for (DWORD i = 0; i < count && list[i] != 0; ++i) listed.set(list[i]);
  };
  mark(record->imageBlocks, kVybridImageBlocks);
  mark(record->splashBlocks, kVybridSplashBlocks);
  mark(record->extraBlocks, kVybridExtraBlocks);
  if (kept != nullptr) mark(kept, keptCount);
  return listed;
}

DWORD FindFreeFlashBlock(FlashLayoutContext* context, const VybridNandLayout* record, BYTE* pageBuffer) {
  const FlashBlockSet listed = ListedFlashBlocks(record, nullptr, 0);
  for (DWORD b = FlashRegionLastBlock(context, record); b >= kVybridFirstFreeBlock; --b) {
    if (listed[b]) continue;
    BOOL bad = FALSE;
    if (!IsFlashBlockBad(context, b, &bad)) return 0;
    if (bad) continue;
    const DWORD read = ReadFlashPage(context, b * context->info.pagesPerBlock, pageBuffer);
    // The driver could not be asked: no block is known free.
    if (read == kFlashRequestFailed) return 0;
    if (read == 0) return b;
    if (std::memcmp(pageBuffer, kNandConfigMarker, kNandConfigMarkerBytes) == 0) return 0;
    bool registry = false;
    for (DWORD w = 0; w < 4; ++w) {
      DWORD word = 0;
      std::memcpy(&word, pageBuffer + 4 * w, sizeof word);
      if (word == kRegistryMagic[w]) registry = true;
    }
    if (!registry) return b;
  }
  return 0;
}
