// The config block: 126 sectors of the module's own configuration, moved
// byte for byte between the eMMC and a file.
//
//   file ("*.cfg"), 64,528 bytes:
//     0    16       "KVLIMXCFGBLK1.00", no terminator
//     16   0xFC00   the block's sectors in order
//   eMMC:
//     boots from the user area      user area sectors 0x504..0x581
//     boots from the boot partition boot partition sectors size - 0x7F ..
//                                   size - 2, under exclusive access
//   (the places are the layout's; a layout may fix the boot partition)
//
// Anything after the 64,528 bytes of a file is ignored.
#include <cstring>

#include "ce/windows.h"
#include "src/common/disk_codes.h"
#include "src/common/emmc_disk.h"
#include "src/common/file_io.h"
#include "src/update_imx6/emmc_handlers.h"

namespace {

constexpr char kFileMagic[] = "KVLIMXCFGBLK1.00";
constexpr DWORD kFileMagicBytes = sizeof(kFileMagic) - 1;
constexpr DWORD kSteps = 6;

DWORD BlockBytes(const EmmcHandlerContext* context) { return context->layout->configBlockSectors * kDiskSectorSize; }

// On a module that boots from the boot partition: finds the block's first
// sector and switches to the boot partition under exclusive access. A
// partition too small to hold the block fails before anything is begun.
BOOL EnterBootPartition(const EmmcLayout& layout, HANDLE disk, DWORD* firstSector) {
  DWORD size = 0;
  if (!EmmcBootPartitionSectors(disk, &size) || size < layout.configBlockFromBootEnd) return FALSE;
  if (!EmmcDiskCode(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS) ||
      !EmmcDiskCode(disk, IOCTL_DISK_SELECT_BOOT_PARTITION)) {
    return FALSE;
  }
  *firstSector = size - layout.configBlockFromBootEnd;
  return TRUE;
}

// Back to the user area and out of exclusive access. A driver that may still
// be on the boot partition puts the context in doubt, so that no later
// handler writes there by mistake.
BOOL LeaveBootPartition(EmmcHandlerContext* context, HANDLE disk, BOOL switched) {
  const BOOL left = EmmcLeavePartition(disk);
  if (switched) context->partitionInDoubt = !left;
  return left;
}

}  // namespace

DWORD EmmcReadConfigBlock(EmmcHandlerContext* context, HANDLE file) {
  const DWORD blockBytes = BlockBytes(context);
  if (!context->rawFormat) return 0;
  ReportProgress(context, 0, kSteps);
  HANDLE disk = EmmcOpenDisk();
  if (disk == INVALID_HANDLE_VALUE) return 0;
  const BOOL bootPartition = EmmcBootPartitionInUse(*context->layout);
  DWORD result = 0;
  void* buffer = nullptr;
  BOOL switched = FALSE;
  ReportProgress(context, 1, kSteps);
  DWORD firstSector = context->layout->configBlockUserSector;
  if (EmmcMakeSureOfUserArea(context, disk) &&
      (!bootPartition || (switched = EnterBootPartition(*context->layout, disk, &firstSector)) != FALSE)) {
    ReportProgress(context, 2, kSteps);
    ULONG physical = 0;
    buffer = Phys_Alloc(context->platform, blockBytes, PAGE_READWRITE, 0, 0, &physical);
    if (buffer != nullptr && EmmcReadSectors(disk, firstSector, context->layout->configBlockSectors, buffer, blockBytes)) {
      ReportProgress(context, 3, kSteps);
      if (!bootPartition || LeaveBootPartition(context, disk, switched)) {
        switched = FALSE;
        ReportProgress(context, 4, kSteps);
        if (WriteFileExactly(file, kFileMagic, kFileMagicBytes)) {
          ReportProgress(context, 5, kSteps);
          if (WriteFileExactly(file, buffer, blockBytes)) {
            ReportProgress(context, 6, kSteps);
            result = blockBytes;
          }
        }
      }
    }
  }
  // After a failure the driver is put back whatever step failed, also when
  // the switch was never made or already undone.
  if (result == 0 && bootPartition) LeaveBootPartition(context, disk, switched);
  if (buffer != nullptr) Phys_Free(buffer);
  CloseHandle(disk);
  return result;
}

DWORD EmmcWriteConfigBlock(EmmcHandlerContext* context, HANDLE file) {
  const DWORD blockBytes = BlockBytes(context);
  ReportProgress(context, 0, kSteps);
  if (!context->rawFormat) return 0;
  const BOOL bootPartition = EmmcBootPartitionInUse(*context->layout);
  DWORD result = 0;
  void* buffer = nullptr;
  HANDLE disk = INVALID_HANDLE_VALUE;
  BOOL switched = FALSE;
  char magic[kFileMagicBytes];
  if (ReadFileExactly(file, magic, sizeof(magic))) {
    ReportProgress(context, 1, kSteps);
    if (std::memcmp(magic, kFileMagic, sizeof(magic)) == 0) {
      ULONG physical = 0;
      buffer = Phys_Alloc(context->platform, blockBytes, PAGE_READWRITE, 0, 0, &physical);
      if (buffer != nullptr) {
        ReportProgress(context, 2, kSteps);
        if (ReadFileExactly(file, buffer, blockBytes)) {
          ReportProgress(context, 3, kSteps);
          disk = EmmcOpenDisk();
          if (disk != INVALID_HANDLE_VALUE) {
            ReportProgress(context, 4, kSteps);
            DWORD firstSector = context->layout->configBlockUserSector;
            if (EmmcMakeSureOfUserArea(context, disk) &&
                (!bootPartition || (switched = EnterBootPartition(*context->layout, disk, &firstSector)) != FALSE)) {
              ReportProgress(context, 5, kSteps);
              if (EmmcWriteSectors(disk, firstSector, context->layout->configBlockSectors, buffer, blockBytes)) {
                result = blockBytes;
                ReportProgress(context, 6, kSteps);
              }
            }
          }
        }
      }
    }
  }
  // A driver that cannot be put back fails the update, even after the write.
  if (disk != INVALID_HANDLE_VALUE) {
    if (bootPartition && !LeaveBootPartition(context, disk, switched)) result = 0;
    CloseHandle(disk);
  }
  if (buffer != nullptr) Phys_Free(buffer);
  return result;
}
