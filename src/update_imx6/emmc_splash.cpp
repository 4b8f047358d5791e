// The splash screen area (B + 0x8000, 0x2000 sectors on both layouts) from a
// splash file.
//
// Stored block, from the area's first sector:
//
//   offset 0   "ECEC"
//   offset 4   width, 32-bit little-endian
//   offset 8   height, 32-bit little-endian
//   offset 12  width x height 16-bit pixels, then zeros to a whole sector
//
// Splash files come in two forms:
//   raw:    the block itself, without the sector fill;
//   bitmap: a bitmap file whose first byte is 'K' or whose second byte is
//           'V': bytes 10-13 the pixel-data offset, 0x8A; bytes 14-137 a
//           124-byte version-5 header (width at +4 and height at +8, signed;
//           bits per pixel at +14, 16; compression at +16, 3 = bit fields);
//           the pixels from byte 138, taken as they are in the file's row
//           order.
// Width and height must be at least 1, a bitmap's at most 1920 x 1080, and
// the block must fit the area; anything else is refused before the device
// is opened. The block's first sector, with the header, is written last.
#include <cstring>

#include "ce/windows.h"
#include "src/common/byte_order.h"
#include "src/common/emmc_disk.h"
#include "src/common/file_io.h"
#include "src/update_imx6/emmc_handlers.h"

namespace {

constexpr DWORD kSectorBytes = 512;
constexpr BYTE kSplashMagic[4] = {'E', 'C', 'E', 'C'};
constexpr DWORD kSplashBlockHeaderBytes = 12;
constexpr DWORD kProgressSteps = 6;

constexpr DWORD kBitmapPixelOffset = 0x8A;
constexpr DWORD kBitmapHeaderBytes = 124;
constexpr DWORD kBitmapWidthAt = 4;
constexpr DWORD kBitmapHeightAt = 8;
constexpr DWORD kBitmapBitsPerPixelAt = 14;
constexpr DWORD kBitmapCompressionAt = 16;
constexpr WORD kBitmapBitsPerPixel = 16;
constexpr DWORD kBitmapBitFields = 3;
constexpr LONG kBitmapMaxWidth = 1920;
constexpr LONG kBitmapMaxHeight = 1080;

// Width and height of the splash file, read from its start in either form.
// Leaves the file at the first pixel byte.
BOOL ReadSplashSize(HANDLE file, DWORD* width, DWORD* height) {
  BYTE first[4];
  if (!ReadFileExactly(file, first, sizeof(first))) return FALSE;
  if (std::memcmp(first, kSplashMagic, sizeof(kSplashMagic)) == 0) {
    BYTE size[8];
    if (!ReadFileExactly(file, size, sizeof(size))) return FALSE;
    *width = LoadLe32(size);
    *height = LoadLe32(size + 4);
    return *width >= 1 && *height >= 1;
  }
  if (first[0] == 'K' || first[1] == 'V') return ReadSplashBitmapSize(file, width, height);
  return FALSE;
}

}  // namespace

// The rest of a bitmap-form file's headers, after its first 4 bytes. Leaves
// the file at the first pixel byte.
BOOL ReadSplashBitmapSize(HANDLE file, DWORD* width, DWORD* height) {
  BYTE skipped[6];
  BYTE offset[4];
  BYTE header[kBitmapHeaderBytes];
  if (!ReadFileExactly(file, skipped, sizeof(skipped)) || !ReadFileExactly(file, offset, sizeof(offset)) ||
      LoadLe32(offset) != kBitmapPixelOffset || !ReadFileExactly(file, header, sizeof(header))) {
    return FALSE;
  }
  if (LoadLe16(header + kBitmapBitsPerPixelAt) != kBitmapBitsPerPixel || LoadLe32(header + kBitmapCompressionAt) != kBitmapBitFields) return FALSE;
  const LONG w = static_cast<LONG>(LoadLe32(header + kBitmapWidthAt));
  const LONG h = static_cast<LONG>(LoadLe32(header + kBitmapHeightAt));
  if (w < 1 || w > kBitmapMaxWidth || h < 1 || h > kBitmapMaxHeight) return FALSE;
  *width = static_cast<DWORD>(w);
  *height = static_cast<DWORD>(h);
  return TRUE;
}


DWORD EmmcWriteSplashScreen(EmmcHandlerContext* context, HANDLE file) {
  ReportProgress(context, 0, kProgressSteps);
  if (!context->rawFormat) return 0;
  DWORD width = 0;
  DWORD height = 0;
  if (!ReadSplashSize(file, &width, &height)) return 0;
  const ULONGLONG pixelBytes = ULONGLONG{width} * height * 2;
  const ULONGLONG blockBytes = (pixelBytes + kSplashBlockHeaderBytes + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
  if (blockBytes > ULONGLONG{context->layout->splashSectors} * kSectorBytes) return 0;
  const DWORD size = static_cast<DWORD>(blockBytes);

  ReportProgress(context, 1, kProgressSteps);
  ULONG physical = 0;
  BYTE* block = static_cast<BYTE*>(Phys_Alloc(context->platform, size, PAGE_READWRITE, 0, 0, &physical));
  if (block == nullptr) return 0;
  DWORD result = 0;
  HANDLE disk = INVALID_HANDLE_VALUE;
  ReportProgress(context, 2, kProgressSteps);
  std::memcpy(block, kSplashMagic, sizeof(kSplashMagic));
  StoreLe32(block + 4, width);
  StoreLe32(block + 8, height);
  const DWORD pixelEnd = kSplashBlockHeaderBytes + static_cast<DWORD>(pixelBytes);
  std::memset(block + pixelEnd, 0, size - pixelEnd);
  if (ReadFileExactly(file, block + kSplashBlockHeaderBytes, static_cast<DWORD>(pixelBytes))) {
    ReportProgress(context, 3, kProgressSteps);
    disk = EmmcOpenDisk();
    if (disk != INVALID_HANDLE_VALUE) {
      ReportProgress(context, 4, kProgressSteps);
      ReportProgress(context, 5, kProgressSteps);
      if (EmmcMakeSureOfUserArea(context, disk) &&
          EmmcWriteSectorsHeaderLast(disk, EmmcRegionBase(*context->layout) + context->layout->splashOffset, size / kSectorBytes, block, size)) {
        result = size + kSplashBlockHeaderBytes;
        ReportProgress(context, 6, kProgressSteps);
      }
    }
  }
  if (disk != INVALID_HANDLE_VALUE) CloseHandle(disk);
  Phys_Free(block);
  return result;
}
