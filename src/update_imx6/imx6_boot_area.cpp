// The boot-area writers: the SPL, the bootloader image and the bootloader of
// the SPL boot flow. Each checks its file's header, then hands one run of the
// file to Imx6WriteBootArea, which makes the medium's only change of the call.
//
// Files as the writers read them:
//   bootloader image ("*.imx")  bytes 0..6 "KAVOLIN"; bytes 0xE00..0x9FFFF
//                               are the medium's bytes 0xE00..0x9FFFF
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
// table, the legacy header, the bootloader's first sector) last.
#include <cstring>

#include "ce/windows.h"
#include "src/common/disk_codes.h"
#include "src/common/lib_cmn_fn.h"
#include "src/update_imx6/imx6_bin_reader.h"
#include "src/update_imx6/imx6_context.h"
#include "src/update_imx6/imx6_disk.h"
#include "src/update_imx6/imx6_layout.h"

namespace {

constexpr DWORD kHeaderSteps = 8;
constexpr DWORD kWriteSteps = 6;

constexpr char kBootloaderMark[] = "KAVOLIN";
constexpr DWORD kBootloaderMarkBytes = sizeof(kBootloaderMark) - 1;
constexpr DWORD kBootloaderFileOffset = kImx6BootloaderSector * kDiskSectorSize;  // 0xE00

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
  const BYTE* size = header + kLegacyDataSizeOffset;
  const DWORD dataBytes = static_cast<DWORD>(size[0]) << 24 | static_cast<DWORD>(size[1]) << 16 |
                          static_cast<DWORD>(size[2]) << 8 | size[3];
  const ULONGLONG imageBytes = ULONGLONG{kLegacyHeaderBytes} + dataBytes;
  ULONGLONG fileSize = 0;
  if (dataBytes == 0 || imageBytes > kImx6SplBootloaderBytes || !FileSize64(file, &fileSize) ||
      fileSize < imageBytes) {
    return FALSE;
  }
  return Seek(file, 0, FILE_BEGIN);
}

}  // namespace

DWORD Imx6WriteBootArea(Imx6Context* context, HANDLE file, DWORD firstSector, DWORD length) {
  ReportProgress(context, 1, kWriteSteps);
  HANDLE disk = Imx6OpenDisk();
  if (disk == INVALID_HANDLE_VALUE) return 0;
  const BOOL bootPartition = IsBootInfoFlagSet();
  BOOL written = FALSE;
  BOOL onBootPartition = FALSE;
  ULONG physical = 0;
  auto* buffer = static_cast<BYTE*>(Phys_Alloc(context->platform, length, PAGE_READWRITE, 0, 0, &physical));
  if (buffer != nullptr && Imx6MakeSureOfUserArea(context, disk)) {
    std::memset(buffer, 0, length);
    ReportProgress(context, 2, kWriteSteps);
    DWORD read = 0;
    if (ReadFile(file, buffer, length, &read, nullptr)) {
      ReportProgress(context, 3, kWriteSteps);
      if (Imx6DiskCode(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS)) {
        ReportProgress(context, 4, kWriteSteps);
        // The partition is selected in either flow, so the write lands where
        // this writer means it to, whatever a caller before left selected.
        if (Imx6DiskCode(disk, bootPartition ? IOCTL_DISK_SELECT_BOOT_PARTITION : IOCTL_DISK_SELECT_USER_AREA)) {
          onBootPartition = bootPartition;
          ReportProgress(context, 5, kWriteSteps);
          if (Imx6WriteSectorsHeaderLast(disk, firstSector, Imx6SectorsFor(length), buffer, length)) {
            ReportProgress(context, 6, kWriteSteps);
            written = TRUE;
          }
        }
      }
    }
  }
  // Sent whether or not they were begun, so the driver is left as it was.
  const BOOL left = Imx6LeavePartition(disk);
  if (onBootPartition) context->partitionInDoubt = !left;
  if (buffer != nullptr) Phys_Free(buffer);
  CloseHandle(disk);
  return written ? length : 0;
}

DWORD Imx6WriteBootloaderImage(Imx6Context* context, HANDLE file) {
  ReportProgress(context, 0, kHeaderSteps);
  char mark[kBootloaderMarkBytes];
  if (!ReadFileExactly(file, mark, sizeof(mark)) || std::memcmp(mark, kBootloaderMark, sizeof(mark)) != 0) return 0;
  ULONGLONG fileSize = 0;
  if (!FileSize64(file, &fileSize) || fileSize <= kBootloaderFileOffset) return 0;  // no payload
  if (!Seek(file, kBootloaderFileOffset - kBootloaderMarkBytes, FILE_CURRENT)) return 0;
  return Imx6WriteBootArea(context, file, kImx6BootloaderSector, kImx6BootloaderBytes);
}

DWORD Imx6WriteSplBootloader(Imx6Context* context, HANDLE file) {
  ReportProgress(context, 0, kHeaderSteps);
  if (!CheckLegacyImage(file)) return 0;
  return Imx6WriteBootArea(context, file, kImx6SplBootloaderSector, kImx6SplBootloaderBytes);
}

DWORD Imx6WriteSpl(Imx6Context* context, HANDLE file) {
  ReportProgress(context, 0, kHeaderSteps);
  DWORD splLength = 0;
  if (!ReadSplLength(file, &splLength)) return 0;
  return Imx6WriteBootArea(context, file, kImx6SplSector, splLength);
}
