// The shared boot-area write, and the bootloader in format "raw" by the
// layout's rule:
//   marked    bytes 0..6 of the file "KAVOLIN"; the file mirrors the medium
//             from byte 0, so its bytes from the bootloader sector's offset
//             on go to that sector (a file that ends there holds no payload)
//   unmarked  the whole file, unchanged, from the bootloader sector
// Either way the run's first sector is written last.
#include <cstring>

#include "ce/windows.h"
#include "src/common/disk_codes.h"
#include "src/common/emmc_disk.h"
#include "src/common/file_io.h"
#include "src/update_imx6/emmc_handlers.h"

namespace {

constexpr DWORD kHeaderSteps = 8;
constexpr DWORD kWriteSteps = 6;

constexpr char kBootloaderMark[] = "KAVOLIN";
constexpr DWORD kBootloaderMarkBytes = sizeof(kBootloaderMark) - 1;

// On the boot partition the run must end before the config block: a run
// the driver refuses part-way would leave the region's first sector zeroed.
BOOL RunFitsBeforeConfigBlock(const EmmcHandlerContext* context, HANDLE disk, DWORD firstSector, DWORD length) {
  if (!EmmcBootPartitionInUse(*context->layout)) return TRUE;
  DWORD size = 0;
  return EmmcBootPartitionSectors(disk, &size) && size >= context->layout->configBlockFromBootEnd &&
         ULONGLONG{firstSector} + EmmcSectorsFor(length) <= size - context->layout->configBlockFromBootEnd;
}

}  // namespace

BOOL EmmcMakeSureOfUserArea(EmmcHandlerContext* context, HANDLE disk) {
  if (!context->partitionInDoubt) return TRUE;
  // An access left open by the failed handler refuses this begin; either
  // way the driver is then taken back to the user area and out of it.
  EmmcDiskCode(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS);
  if (EmmcLeavePartition(disk)) context->partitionInDoubt = FALSE;
  return !context->partitionInDoubt;
}

DWORD EmmcWriteBootArea(EmmcHandlerContext* context, HANDLE file, DWORD firstSector, DWORD length) {
  ReportProgress(context, 1, kWriteSteps);
  HANDLE disk = EmmcOpenDisk();
  if (disk == INVALID_HANDLE_VALUE) return 0;
  const BOOL bootPartition = EmmcBootPartitionInUse(*context->layout);
  BOOL written = FALSE;
  BOOL onBootPartition = FALSE;
  ULONG physical = 0;
  auto* buffer = static_cast<BYTE*>(Phys_Alloc(context->platform, length, PAGE_READWRITE, 0, 0, &physical));
  if (buffer != nullptr && EmmcMakeSureOfUserArea(context, disk)) {
    std::memset(buffer, 0, length);
    ReportProgress(context, 2, kWriteSteps);
    DWORD read = 0;
    if (ReadFile(file, buffer, length, &read, nullptr) && RunFitsBeforeConfigBlock(context, disk, firstSector, length)) {
      ReportProgress(context, 3, kWriteSteps);
      if (EmmcDiskCode(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS)) {
        ReportProgress(context, 4, kWriteSteps);
        // The partition is selected in either flow, so the write lands where
        // this writer means it to, whatever a caller before left selected.
        if (EmmcDiskCode(disk, bootPartition ? IOCTL_DISK_SELECT_BOOT_PARTITION : IOCTL_DISK_SELECT_USER_AREA)) {
          onBootPartition = bootPartition;
          ReportProgress(context, 5, kWriteSteps);
          if (EmmcWriteSectorsHeaderLast(disk, firstSector, EmmcSectorsFor(length), buffer, length)) {
            ReportProgress(context, 6, kWriteSteps);
            written = TRUE;
          }
        }
      }
    }
  }
  // Sent whether or not they were begun, so the driver is left as it was.
  const BOOL left = EmmcLeavePartition(disk);
  if (onBootPartition) context->partitionInDoubt = !left;
  if (buffer != nullptr) Phys_Free(buffer);
  CloseHandle(disk);
  return written ? length : 0;
}

DWORD EmmcWriteBootloaderImage(EmmcHandlerContext* context, HANDLE file) {
  const EmmcLayout& layout = *context->layout;
  ReportProgress(context, 0, kHeaderSteps);
  ULONGLONG fileSize = 0;
  if (!layout.bootloaderMarked) {
    // The whole file, unchanged; an empty one holds no payload.
    if (!FileSize64(file, &fileSize) || fileSize == 0 || fileSize > 0xFFFFFFFF) return 0;
    return EmmcWriteBootArea(context, file, layout.bootloaderSector, static_cast<DWORD>(fileSize));
  }
  const DWORD fileOffset = layout.bootloaderSector * kDiskSectorSize;
  char mark[kBootloaderMarkBytes];
  if (!ReadFileExactly(file, mark, sizeof(mark)) || std::memcmp(mark, kBootloaderMark, sizeof(mark)) != 0) return 0;
  if (!FileSize64(file, &fileSize) || fileSize <= fileOffset) return 0;  // no payload
  if (SetFilePointer(file, fileOffset, nullptr, FILE_BEGIN) != fileOffset) return 0;
  return EmmcWriteBootArea(context, file, layout.bootloaderSector, layout.bootloaderBytes);
}
