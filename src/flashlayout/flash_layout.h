// The raw NAND of a Vybrid module, reached through the private control codes
// of the OS flash driver on "DSK0:", and the layout of the sections on it.
//
//   block 0        not touched
//   blocks 1-9     bootloader (at most 4 blocks, bad ones skipped; never a
//                  block that carries the config-block marker)
//   blocks 5-9     config-block area: the first good block holding the
//                  marker "KAVOLINCONFIGBLK", or an erased one
//   blocks N-10    OS image and splash blocks (listed in the layout record)
//                  and the kernel's registry blocks (RegistryMagic), taken
//                  from the top down
//   blocks above N the flash driver's own
//
// N = flashSizeMB MiB over the block size. Every page moves data + spare
// bytes; what this program writes beyond its data is 0xFF.
#pragma once

#include <bitset>
#include <cstddef>

#include "ce/types.h"
#include "src/updatelib/update_lib.h"

// Private control codes of the flash driver. Input records are below; every
// answer is one 32-bit word unless stated.
constexpr DWORD IOCTL_FLASH_ERASE_BLOCK = 0x80002018;      // FlashBlockRequest; non-zero: erased
constexpr DWORD IOCTL_FLASH_READ_BYTES = 0x8000201C;       // FlashBytesRequest; 0: read (no ECC)
constexpr DWORD IOCTL_FLASH_WRITE_BYTES = 0x80002020;      // FlashBytesRequest; non-zero: programmed (no ECC)
constexpr DWORD IOCTL_FLASH_READ_PAGE = 0x80002024;        // FlashPageReadRequest; non-zero: read and corrected
constexpr DWORD IOCTL_FLASH_WRITE_PAGE = 0x80002028;       // FlashPageWriteRequest; non-zero: programmed with ECC
constexpr DWORD IOCTL_FLASH_QUERY_BAD_BLOCK = 0x8000202C;  // FlashBadBlockQuery; `bad` set by the driver
constexpr DWORD IOCTL_FLASH_GET_INFO = 0x80002030;         // output: FlashInfo
// The answer of an operation whose control request itself failed.
constexpr DWORD kFlashRequestFailed = 0xFFFFFFFF;

// The records hold the buffer address in a pointer-wide slot (32 bits on the
// target).
struct FlashBlockRequest {
  DWORD block;
  DWORD pagesPerBlock;
};
struct FlashBytesRequest {
  DWORD page;
  DWORD offset;  // byte offset in the page (data, then spare)
  BYTE* buffer;
  DWORD count;
};
struct FlashPageReadRequest {
  DWORD page;
  BYTE* buffer;
  DWORD count;  // data + spare bytes
  BYTE* status;
  DWORD mode;  // kFlashPageReadMode
  DWORD zero;
};
constexpr DWORD kFlashPageReadMode = 7;
struct FlashPageWriteRequest {
  DWORD page;
  BYTE* buffer;
  DWORD count;  // data + spare bytes
  DWORD zero;
};
struct FlashBadBlockQuery {
  DWORD block;
  DWORD pagesPerBlock;
  DWORD dataBytesPerPage;
  DWORD spareBytesPerPage;
  DWORD bad;  // non-zero when the block is bad
};

struct FlashInfo {
  DWORD reserved[4];
  DWORD dataBytesPerPage;
  DWORD spareBytesPerPage;
  DWORD pagesPerBlock;
  DWORD blockCount;
};
static_assert(sizeof(FlashInfo) == 32);

// The layout record in its Vybrid form, exchanged whole with the kernel.
// Each list ends at its first 0 entry or at its end.
constexpr DWORD kVybridImageBlocks = 512;
constexpr DWORD kVybridSplashBlocks = 16;
constexpr DWORD kVybridBadBlocks = 80;
constexpr DWORD kVybridExtraBlocks = 8;
#pragma pack(push, 2)
struct VybridNandLayout {
  DWORD flashSizeMB;
  WORD imageBlocks[kVybridImageBlocks];
  WORD splashBlocks[kVybridSplashBlocks];
  WORD badBlocks[kVybridBadBlocks];
  WORD extraBlocks[kVybridExtraBlocks];  // never changed here
};
#pragma pack(pop)
static_assert(sizeof(VybridNandLayout) == 1236);
static_assert(offsetof(VybridNandLayout, imageBlocks) == 4 && offsetof(VybridNandLayout, splashBlocks) == 1028 &&
              offsetof(VybridNandLayout, badBlocks) == 1060 && offsetof(VybridNandLayout, extraBlocks) == 1220);

constexpr DWORD kVybridFirstBootloaderBlock = 1;
constexpr DWORD kVybridLastBootloaderBlock = 9;
constexpr DWORD kVybridBootloaderBlocks = 4;
constexpr DWORD kVybridBootloaderMaxSkipped = 5;
constexpr DWORD kVybridConfigFirstBlock = 5;
constexpr DWORD kVybridConfigLastBlock = 9;
constexpr DWORD kVybridFirstFreeBlock = 10;
constexpr DWORD kVybridRegistryLowestBlock = 7;
constexpr DWORD kVybridOsWindowBytes = 5 * 1024 * 1024;
// An erased page reads with at most this many bits at 0.
constexpr DWORD kVybridErasedZeroBits = 24;

// The connection to the flash driver: its geometry, the open "DSK0:", the
// record as the kernel gave it at open, whose bad-block list grows with
// every block found or made bad (and is never handed back), and the first
// request the driver refused in the running operation.
struct FlashLayoutContext {
  FlashInfo info;
  HANDLE device;
  VybridNandLayout record;
  DWORD refusedRequest;  // its control code; 0 when none
};

// Fetches the whole record into `record`, zeroed first, after the kernel has
// prepared it (0x01012330). FALSE when either call fails or the record
// arrives short.
BOOL FetchVybridLayout(VybridNandLayout* record);
// Hands the record back. FALSE when the kernel refuses it.
BOOL StoreVybridLayout(const VybridNandLayout* record);

// Opens "DSK0:" (no sharing) and reads the geometry and the record; null
// when the device or its geometry cannot be had, or the geometry is not one
// a page buffer can serve.
FlashLayoutContext* OpenFlashLayout();
void CloseFlashLayout(FlashLayoutContext* context);

// The operations of the control codes. Each returns the driver's answer,
// or kFlashRequestFailed when the request failed; the answer word is cleared
// before each request. A request the driver refuses or answers 0xFFFFFFFF
// sets the failure reason, naming the request, and no later request of the
// operation is sent: each answers kFlashRequestFailed.
DWORD EraseFlashBlock(FlashLayoutContext* context, DWORD block);
DWORD ReadFlashBytes(FlashLayoutContext* context, DWORD page, DWORD offset, BYTE* buffer, DWORD count);
DWORD WriteFlashBytes(FlashLayoutContext* context, DWORD page, DWORD offset, BYTE* buffer, DWORD count);
// The buffer holds data + spare bytes; a read clears it first.
DWORD ReadFlashPage(FlashLayoutContext* context, DWORD page, BYTE* buffer);
DWORD WriteFlashPage(FlashLayoutContext* context, DWORD page, BYTE* buffer);
// An operation begins on the connection: a refusal in the one before is
// forgotten.
void BeginFlashOperation(FlashLayoutContext* context);
inline bool FlashRequestRefused(const FlashLayoutContext* context) { return context->refusedRequest != 0; }
// Whether an answer means success: a failed request never does.
inline bool FlashDone(DWORD answer) { return answer != 0 && answer != kFlashRequestFailed; }

// FALSE when the driver cannot be asked; otherwise *bad says whether the
// block is listed bad or the driver reports it bad (then it is listed, when
// there is room).
BOOL IsFlashBlockBad(FlashLayoutContext* context, DWORD block, BOOL* bad);
// Lists the block (when there is room) and zeroes the first four spare bytes
// of its first page. TRUE when that program succeeded. After a refused
// request nothing is retired (FALSE): only a program or erase the driver
// reports as failed condemns a block.
BOOL MarkFlashBlockBad(FlashLayoutContext* context, DWORD block);
// TRUE when the page fails its corrected read and reads raw as 0xFF but for
// at most 24 bits at 0.
BOOL IsFlashPageErased(FlashLayoutContext* context, DWORD page, BYTE* buffer);
// The block count N of the raw region the record's flashSizeMB covers,
// bounded by the driver's last block.
DWORD FlashRegionLastBlock(const FlashLayoutContext* context, const VybridNandLayout* record);
// The highest free block from N down to 10: not in the image, splash or
// extra list of `record`, not bad, and either unreadable (erased) or
// readable without the config-block marker (which ends the search with 0)
// and without any word of RegistryMagic. 0 when none. Not erased here.
DWORD FindFreeFlashBlock(FlashLayoutContext* context, const VybridNandLayout* record, BYTE* pageBuffer);
// TRUE when `block` is among the first `count` entries of `list` before its 0.
BOOL IsFlashBlockListed(DWORD block, const WORD* list, DWORD count);
// Every block a list entry can name (FlashRegionLastBlock caps at 0xFFFF).
using FlashBlockSet = std::bitset<0x10000>;
// The blocks the record's image, splash and extra lists and `kept` (may be
// null) name, marked once: a search scanning the lists for each candidate
// would cost an image taking its blocks one call at a time the cube of its
// length.
FlashBlockSet ListedFlashBlocks(const VybridNandLayout* record, const WORD* kept, DWORD keptCount);

// Section writers and readers. Each returns 1 (or, for the OS image, the
// image length) on success and 0 on failure.
DWORD WriteVybridBootloader(FlashLayoutContext* context, const BYTE* data, DWORD length);
DWORD WriteVybridConfigBlock(FlashLayoutContext* context, HANDLE file, DWORD dataSize);
DWORD ReadVybridConfigBlock(FlashLayoutContext* context, HANDLE file, DWORD dataSize);
DWORD WriteVybridSplashScreen(FlashLayoutContext* context, const BYTE* data, DWORD length);
DWORD WriteVybridOsImage(FlashLayoutContext* context, HANDLE file, ProgressFunction progress, BYTE* window);
// Erases every block from N down to 7 outside the four lists whose first
// page starts with all four words of RegistryMagic.
BOOL ClearVybridRegistry(FlashLayoutContext* context);
