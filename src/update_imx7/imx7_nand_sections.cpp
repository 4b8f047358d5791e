// The section handlers of an i.MX7 module on raw NAND: the file side (BIN
// and bitmap formats, staging buffers, the exclusive-access bracket on the
// flash disk, progress, the hand-back of the layout record) over the NAND
// layout.
//
// Splash blob as written to the splash block list:
//   offset 0   "ECEC" (0x43454345)
//   offset 4   width, 32-bit little-endian
//   offset 8   height, 32-bit little-endian
//   offset 12  width x height 16-bit pixels, in the bitmap file's row order
//
// OS image: laid down flat from image offset 0 in the blocks of imageBlocks,
// in whole windows of 5 MiB (40 blocks of 128 KiB, so no block is shared by
// two windows); the bytes of the last window beyond the image are 0xFF.
#include <cstring>

#include "ce/windows.h"
#include "src/common/byte_order.h"
#include "src/common/disk_codes.h"
#include "src/common/disk_driver_reload.h"
#include "src/common/failure_reason.h"
#include "src/common/file_io.h"
#include "src/imx7/fmd.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/emmc_handlers.h"
#include "src/update_imx6/imx6_bin_reader.h"
#include "src/update_imx7/imx7_context.h"

namespace {

constexpr DWORD kWindowBytes = kNandOsWindowBytes;
constexpr DWORD kSplashMagic = 0x43454345;  // "ECEC"
constexpr DWORD kSplashBlobHeaderBytes = 12;
constexpr DWORD kSplashProgressSteps = 6;
constexpr DWORD kConfigRestartWaitMs = 4000;
constexpr DWORD kDeviceRestartPauseMs = 1000;

// The flash disk driver drives the same controller: hold it off while the
// NAND is written.
class FlashDiskBracket {
 public:
  FlashDiskBracket()
      : disk_(CreateFileW(u"DSK0:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr)) {}
  ~FlashDiskBracket() {
    if (!open()) return;
    if (begun_) Control(IOCTL_DISK_END_EXCLUSIVE_ACCESS);
    CloseHandle(disk_);
  }
  FlashDiskBracket(const FlashDiskBracket&) = delete;
  FlashDiskBracket& operator=(const FlashDiskBracket&) = delete;

  // False, with the reason, when the flash disk cannot be opened.
  bool open() const {
    return disk_ != INVALID_HANDLE_VALUE ||
           SetFailureReason(GetLastError(), u"the flash disk DSK0: cannot be opened (error %u)", GetLastError());
  }
  // The driver's answer is not consulted: it holds off its own accesses.
  void Begin() {
    Control(IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS);
    begun_ = true;
  }

 private:
  void Control(DWORD code) {
    DWORD returned = 0;
    DeviceIoControl(disk_, code, nullptr, 0, nullptr, 0, &returned, nullptr);
  }
  HANDLE disk_;
  bool begun_ = false;
};

struct OsImageSink {
  NandBlockListWriter writer;
};

BOOL WriteOsWindow(void* sinkContext, const BYTE* window, DWORD) {
  return NandBlockListWrite(&static_cast<OsImageSink*>(sinkContext)->writer, window, kWindowBytes);
}

}  // namespace

DWORD Imx7NandWriteBinOsImage(Imx7Context* context, HANDLE file) {
  const DWORD blockBytes = DWORD{g_detectedNandPart.sectorsPerBlock} * g_detectedNandPart.bytesPerSector;
  if (blockBytes == 0 || kWindowBytes % blockBytes != 0) {
    return SetFailureReason(ERROR_NOT_SUPPORTED, u"NAND blocks of %u bytes do not divide the %u-byte window",
                            blockBytes, kWindowBytes);
  }
  // Whole windows must fit the list: 22 windows (110 MiB) of 40 blocks.
  const ULONGLONG windows = kNandLayoutImageBlocks / (kWindowBytes / blockBytes);
  const ULONGLONG listBytes = ULONGLONG{kNandLayoutImageBlocks} * blockBytes;
  const ULONGLONG limit = windows * kWindowBytes < listBytes ? windows * kWindowBytes : listBytes;
  OsImageSink sink;
  BinWindowWriter writer = {};
  writer.windowBytes = kWindowBytes;
  writer.lengthLimit = static_cast<DWORD>(limit);
  writer.areaBytes = static_cast<DWORD>(windows * kWindowBytes);
  writer.fillByte = 0xFF;
  writer.sink = WriteOsWindow;
  writer.sinkContext = &sink;
  writer.progress = context->callback;
  // A window that holds no byte of the image takes no blocks.
  writer.dropEmptyLastWindow = true;
  BinImageHeader header;
  if (!BinCheckImage(file, writer, &header)) return 0;

  FlashDiskBracket disk;
  if (!disk.open()) return 0;
  NandBlockListStart(&sink.writer, context->layout->imageBlocks, kNandLayoutImageBlocks, context->layout, FALSE,
                     header.windows * (kWindowBytes / blockBytes));
  disk.Begin();
  ULONG physical = 0;
  auto* window = static_cast<BYTE*>(Phys_Alloc(context->platform, kWindowBytes, PAGE_READWRITE, 0, 0, &physical));
  BOOL ok = window != nullptr && BinWriteWindows(file, writer, header, window);
  // The kernel receives the new list, or after a failure the old one while
  // it is whole, else none; a record it refuses fails the update.
  ok = NandBlockListFinish(&sink.writer, ok);
  if (window != nullptr) Phys_Free(window);
  return ok ? header.imageLength : 0;
}

DWORD Imx7NandWriteBootloader(Imx7Context*, HANDLE file) {
  const DWORD size = GetFileSize(file, nullptr);
  if (size == 0xFFFFFFFF) {
    return SetFailureReason(GetLastError(), u"the file size cannot be read (error %u)", GetLastError());
  }
  auto* data = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size == 0 ? 1 : size));
  if (data == nullptr) return 0;
  DWORD result = 0;
  if (ReadFileExactly(file, data, size)) result = WriteBootloader(data, size);
  LocalFree(data);
  return result;
}

DWORD Imx7NandWriteSplashScreen(Imx7Context* context, HANDLE file) {
  ReportProgress(context, 0, kSplashProgressSteps);
  if (context->format != kImx7FormatRaw) {
    return SetFailureReason(ERROR_NOT_SUPPORTED, u"the splash screen takes format raw only");
  }
  BYTE signature[4];
  if (!ReadFileExactly(file, signature, sizeof(signature))) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"splash file shorter than any splash header");
  }
  if (!(signature[0] == 'K' || signature[1] == 'V')) return RefuseSplashSignature(signature);
  DWORD width = 0, height = 0;
  if (!ReadSplashBitmapSize(file, &width, &height)) return 0;
  ReportProgress(context, 1, kSplashProgressSteps);
  const DWORD pixelBytes = width * height * 2;
  const DWORD blobBytes = pixelBytes + kSplashBlobHeaderBytes;
  ULONG physical = 0;
  auto* blob = static_cast<BYTE*>(Phys_Alloc(context->platform, blobBytes, PAGE_READWRITE, 0, 0, &physical));
  if (blob == nullptr) return 0;
  ReportProgress(context, 2, kSplashProgressSteps);
  StoreLe32(blob, kSplashMagic);
  StoreLe32(blob + 4, width);
  StoreLe32(blob + 8, height);
  DWORD result = 0;
  if (ReadFileExactly(file, blob + kSplashBlobHeaderBytes, pixelBytes) ||
      SetFailureReason(ERROR_BAD_FORMAT, u"splash file ends before its %u x %u pixels", width, height)) {
    ReportProgress(context, 3, kSplashProgressSteps);
    FlashDiskBracket disk;
    if (disk.open()) {
      disk.Begin();
      ReportProgress(context, 4, kSplashProgressSteps);
      NandLayout* layout = context->layout;
      // Hands the record back, after a failure too.
      const BOOL ok = WriteBlockListImage(blob, blobBytes, layout->splashBlocks, kNandLayoutSplashBlocks, layout);
      ReportProgress(context, 5, kSplashProgressSteps);
      ReportProgress(context, 6, kSplashProgressSteps);
      if (ok) result = blobBytes + kSplashBlobHeaderBytes;
    }
  }
  Phys_Free(blob);
  return result;
}

DWORD Imx7NandWriteConfigBlock(Imx7Context*, HANDLE file) {
  NandLayout before;
  if (!FetchNandLayout(&before, sizeof(before))) return 0;
  const BOOL written = WriteNandConfigBlock(file, kNandConfigDataBytes);
  if (!written) return 0;
  NandLayout after;
  if (!FetchNandLayout(&after, sizeof(after))) return 0;
  const bool sizeChanged = before.flashSizeMB != after.flashSizeMB;
  // The lists from before the write, the flash size from after it.
  before.flashSizeMB = after.flashSizeMB;
  if (!StoreNandLayout(&before, sizeof(before))) return 0;
  Sleep(kConfigRestartWaitMs);
  // The flash disk driver starts again and reads the new record.
  if (sizeChanged) ReloadDiskDriver(kDeviceRestartPauseMs);
  return written;
}

DWORD Imx7NandReadConfigBlock(Imx7Context*, HANDLE file) { return ReadNandConfigBlock(file, kNandConfigDataBytes); }
