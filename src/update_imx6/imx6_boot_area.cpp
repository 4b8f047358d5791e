// The i.MX6 boot-area writers of the SPL boot flow: the SPL and its
// bootloader. Each checks its file's header, then hands one run of the file
// to EmmcWriteBootArea. (The bootloader image, format "raw", is the shared
// writer of emmc_boot_area.cpp.)
//
// Files as the writers read them:
//   SPL-flow bootloader ("*.spl")  a legacy boot image: a 64-byte header
//                               (bytes 27 05 19 56, data size big-endian at
//                               +12) and its data; 0x80000 bytes from offset
//                               0 go to sector 0x8A
//   SPL                         an i.MX boot image starting with its image
//                               vector table (IVT), taken to sit at 0x907400:
//                                 +0   tag 0xD1, length 32 (big-endian), version 0x40
//                                 +16  address of the boot data record
//                               boot data: +0 start, +4 image length counted
//                               from 0x400 bytes before the IVT
//
// A file that ends before the length it declares, or holds no payload, is
// refused before the disk is opened: padding it with zeros would be reported
// as a written image. Each writer's region gets its first sector (the vector
// table, the legacy header) last.
#include <cstring>

#include "ce/windows.h"
#include "src/common/byte_order.h"
#include "src/common/file_io.h"
#include "src/update_imx6/emmc_handlers.h"
#include "src/update_imx6/imx6_context.h"
#include "src/update_imx6/imx6_layout.h"

namespace {

constexpr DWORD kHeaderSteps = 8;

constexpr DWORD kLegacyImageMagic = 0x56190527;  // bytes 27 05 19 56
constexpr DWORD kLegacyHeaderBytes = 64;
constexpr DWORD kLegacyDataSizeOffset = 12;

constexpr DWORD kIvtHeader = 0x402000D1;  // bytes D1 00 20 40
constexpr DWORD kIvtBootDataOffset = 16;
constexpr LONGLONG kIvtAddress = 0x907400;
constexpr DWORD kBootDataLengthOffset = 4;
constexpr DWORD kImageLengthBeforeIvt = 0x400;
// The SPL must end before the SPL-flow bootloader's first sector.
constexpr DWORD kSplMaxBytes = (kImx6SplBootloaderSector - kImx6SplSector) * kDiskSectorSize;  // 69,632

BOOL ReadWord(HANDLE file, DWORD* value) {
  BYTE bytes[4];
  if (!ReadFileExactly(file, bytes, sizeof(bytes))) return FALSE;
  *value = LoadLe32(bytes);
  return TRUE;
}

// Positions here stay below 2 GiB, so INVALID_SET_FILE_POINTER is always a failure.
BOOL Seek(HANDLE file, LONG distance, DWORD method) {
  return SetFilePointer(file, distance, nullptr, method) != INVALID_SET_FILE_POINTER;
}

// The SPL length from an i.MX boot image's IVT and boot data, leaving the
// file at offset 0. FALSE for a file that is no such image, or whose SPL
// would be empty or reach the SPL-flow bootloader.
BOOL ReadSplLength(HANDLE file, DWORD* splLength) {
  DWORD header = 0;
  DWORD bootData = 0;
  DWORD imageLength = 0;
  if (!ReadWord(file, &header) || header != kIvtHeader) return FALSE;
  if (!Seek(file, kIvtBootDataOffset, FILE_BEGIN) || !ReadWord(file, &bootData)) return FALSE;
  const LONGLONG lengthOffset = LONGLONG{bootData} - kIvtAddress + kBootDataLengthOffset;
  if (lengthOffset < 0 || lengthOffset > 0x7FFFFFFF) return FALSE;
  if (!Seek(file, static_cast<LONG>(lengthOffset), FILE_BEGIN) || !ReadWord(file, &imageLength)) return FALSE;
  if (imageLength <= kImageLengthBeforeIvt || imageLength - kImageLengthBeforeIvt > kSplMaxBytes) return FALSE;
  *splLength = imageLength - kImageLengthBeforeIvt;
  ULONGLONG fileSize = 0;
  if (!FileSize64(file, &fileSize) || fileSize < *splLength) return FALSE;
  return Seek(file, 0, FILE_BEGIN);
}

// A legacy boot image whose header and data are all in the file and fit the
// region, leaving the file at offset 0.
BOOL CheckLegacyImage(HANDLE file) {
  BYTE header[kLegacyHeaderBytes];
  if (!ReadFileExactly(file, header, sizeof(header)) || LoadLe32(header) != kLegacyImageMagic) return FALSE;
  const DWORD dataBytes = LoadBe32(header + kLegacyDataSizeOffset);
  const ULONGLONG imageBytes = ULONGLONG{kLegacyHeaderBytes} + dataBytes;
  ULONGLONG fileSize = 0;
  if (dataBytes == 0 || imageBytes > kImx6SplBootloaderBytes || !FileSize64(file, &fileSize) ||
      fileSize < imageBytes) {
    return FALSE;
  }
  return Seek(file, 0, FILE_BEGIN);
}

}  // namespace

DWORD Imx6WriteSplBootloader(Imx6Context* context, HANDLE file) {
  return Imx6RunOnEmmc(context, [file](EmmcHandlerContext* emmc) -> DWORD {
    ReportProgress(emmc, 0, kHeaderSteps);
    if (!CheckLegacyImage(file)) return 0;
    return EmmcWriteBootArea(emmc, file, kImx6SplBootloaderSector, kImx6SplBootloaderBytes);
  });
}

DWORD Imx6WriteSpl(Imx6Context* context, HANDLE file) {
  return Imx6RunOnEmmc(context, [file](EmmcHandlerContext* emmc) -> DWORD {
    ReportProgress(emmc, 0, kHeaderSteps);
    DWORD splLength = 0;
    if (!ReadSplLength(file, &splLength)) return 0;
    return EmmcWriteBootArea(emmc, file, kImx6SplSector, splLength);
  });
}
