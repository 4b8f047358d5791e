// The persistent registry area: two copies of 0x4000 sectors in the user
// area, copy A at B and copy B at B + 0x4000 (B by the layout). Only the
// first eight bytes of a copy mean anything here:
//
//   +0  marker (the layout's; anything else: the copy is invalid)
//   +4  the copy's number
//
// A registry image file ("*.i6r") is one copy (8 MiB) and one sector of
// zeros standing for the other copy's first sector, which an update clears.
//
// Which copy a backup takes is the layout's rule
// (EmmcRegistryBackupTakesCopyB).
//
// Update order, so that a failure never leaves a partly written copy that
// looks valid and never touches copy B before copy A is whole:
//   1. zero copy A's first sector (copy A is invalid from here on)
//   2. write the file's first 8 MiB to copy A, except its first sector
//   3. write the file's first sector to copy A
//   4. zero copy B's first sector
// A file shorter than one copy is refused before the first write.
#include <cstring>

#include "ce/windows.h"
#include "src/common/disk_codes.h"
#include "src/common/emmc_disk.h"
#include "src/common/failure_reason.h"
#include "src/common/file_io.h"
#include "src/update_imx6/emmc_handlers.h"

namespace {

constexpr DWORD kChunkSectors = 0x80;
constexpr DWORD kChunkBytes = kChunkSectors * kDiskSectorSize;  // 64 KiB
constexpr DWORD kCopySectors = kEmmcRegistryCopySectors;
constexpr DWORD kCopyBytes = kCopySectors * kDiskSectorSize;
constexpr DWORD kImageBytes = kCopyBytes + kDiskSectorSize;  // 0x800200
constexpr DWORD kSteps = kCopySectors + 1;                   // 0x4001
constexpr DWORD kClearSteps = 2;
// How often a refused end of exclusive access is asked again.
constexpr DWORD kEndExclusiveAttempts = 5;
constexpr DWORD kEndExclusiveRetryMs = 1;

void EndExclusiveAccessRetrying(HANDLE disk) {
  for (DWORD attempt = 1; !EmmcDiskCode(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS); ++attempt) {
    if (attempt == kEndExclusiveAttempts) return;
    Sleep(kEndExclusiveRetryMs);
  }
}

// The first sector of the copy a backup takes. `buffer` holds two sectors.
BOOL ChooseCopy(const EmmcLayout& layout, HANDLE disk, BYTE* buffer, DWORD base, DWORD* copySector) {
  const DWORD copyB = base + kCopySectors;
  BYTE* firstB = buffer + kDiskSectorSize;
  if (!EmmcReadSectors(disk, base, 1, buffer, kDiskSectorSize) ||
      !EmmcReadSectors(disk, copyB, 1, firstB, kDiskSectorSize)) {
    return FALSE;
  }
  *copySector = EmmcRegistryBackupTakesCopyB(layout, buffer, firstB) ? copyB : base;
  return TRUE;
}

BOOL CopyToFile(EmmcHandlerContext* context, HANDLE disk, HANDLE file, BYTE* buffer, DWORD copySector) {
  for (DWORD offset = 0; offset < kCopySectors; offset += kChunkSectors) {
    if (!EmmcReadSectors(disk, copySector + offset, kChunkSectors, buffer, kChunkBytes) ||
        !WriteFileExactly(file, buffer, kChunkBytes)) {
      return FALSE;
    }
    ReportProgress(context, offset, kSteps);
  }
  return TRUE;
}

// Steps 1 to 3 of the update order: copy A from the file, its first sector
// last. Copy B's first sector is cleared only after copy A is whole, so a
// failure at any step leaves copy B as it was and never a partly written copy
// that looks valid; a failure of that very last clear leaves two complete
// copies (the old one and the new one), never none.
BOOL CopyFromFile(EmmcHandlerContext* context, HANDLE disk, HANDLE file, BYTE* buffer, DWORD base) {
  BYTE firstSector[kDiskSectorSize] = {};
  ReportProgress(context, 0, kSteps);
  if (!EmmcWriteSectors(disk, base, 1, firstSector, kDiskSectorSize)) return FALSE;
  for (DWORD offset = 0; offset < kCopySectors; offset += kChunkSectors) {
    if (offset != 0) ReportProgress(context, offset, kSteps);
    if (!ReadFileExactly(file, buffer, kChunkBytes)) return FALSE;
    // The first chunk's first sector is held back until the rest is written.
    const DWORD held = offset == 0 ? 1 : 0;
    if (held != 0) std::memcpy(firstSector, buffer, kDiskSectorSize);
    if (!EmmcWriteSectors(disk, base + offset + held, kChunkSectors - held, buffer + held * kDiskSectorSize,
                          kChunkBytes - held * kDiskSectorSize)) {
      return FALSE;
    }
  }
  return EmmcWriteSectors(disk, base, 1, firstSector, kDiskSectorSize);
}

}  // namespace

DWORD EmmcReadRegistry(EmmcHandlerContext* context, HANDLE file) {
  if (!context->rawFormat) return SetFailureReason(ERROR_NOT_SUPPORTED, u"the registry takes format raw only");
  ReportProgress(context, 0, kSteps);
  HANDLE disk = EmmcOpenDisk();
  if (disk == INVALID_HANDLE_VALUE) return 0;
  DWORD result = 0;
  ULONG physical = 0;
  auto* buffer = static_cast<BYTE*>(Phys_Alloc(context->platform, kChunkBytes, PAGE_READWRITE, 0, 0, &physical));
  DWORD copySector = 0;
  if (buffer != nullptr && EmmcMakeSureOfUserArea(context, disk) &&
      EmmcRequireDiskCode(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS) &&
      ChooseCopy(*context->layout, disk, buffer, EmmcRegionBase(*context->layout), &copySector) &&
      CopyToFile(context, disk, file, buffer, copySector)) {
    std::memset(buffer, 0, kDiskSectorSize);
    if (WriteFileExactly(file, buffer, kDiskSectorSize)) result = kImageBytes;
  }
  EndExclusiveAccessRetrying(disk);
  if (buffer != nullptr) Phys_Free(buffer);
  CloseHandle(disk);
  return result;
}

DWORD EmmcWriteRegistry(EmmcHandlerContext* context, HANDLE file) {
  if (!context->rawFormat) return SetFailureReason(ERROR_NOT_SUPPORTED, u"the registry takes format raw only");
  // The first write makes copy A invalid: a file without a whole copy would
  // leave the module with no registry at all.
  ULONGLONG fileSize = 0;
  if (!FileSize64(file, &fileSize) || fileSize < kCopyBytes) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"registry file of %u bytes, shorter than one copy of %u",
                            static_cast<unsigned>(fileSize), kCopyBytes);
  }
  DWORD result = 0;
  ULONG physical = 0;
  auto* buffer = static_cast<BYTE*>(Phys_Alloc(context->platform, kChunkBytes, PAGE_READWRITE, 0, 0, &physical));
  HANDLE disk = buffer != nullptr ? EmmcOpenDisk() : INVALID_HANDLE_VALUE;
  if (disk != INVALID_HANDLE_VALUE) {
    const DWORD base = EmmcRegionBase(*context->layout);
    if (EmmcMakeSureOfUserArea(context, disk) && EmmcRequireDiskCode(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS) &&
        CopyFromFile(context, disk, file, buffer, base)) {
      ReportProgress(context, kSteps, kSteps);
      std::memset(buffer, 0, kDiskSectorSize);
      if (EmmcWriteSectors(disk, base + kCopySectors, 1, buffer, kDiskSectorSize)) result = kImageBytes;
    }
    EndExclusiveAccessRetrying(disk);
    CloseHandle(disk);
  }
  if (buffer != nullptr) Phys_Free(buffer);
  return result;
}

BOOL EmmcClearRegistry(EmmcHandlerContext* context) {
  HANDLE disk = EmmcOpenDisk();
  if (disk == INVALID_HANDLE_VALUE) return FALSE;
  const DWORD base = EmmcRegionBase(*context->layout);
  const BYTE zeros[kDiskSectorSize] = {};
  ReportProgress(context, 0, kClearSteps);
  BOOL cleared = EmmcMakeSureOfUserArea(context, disk) && EmmcWriteSectors(disk, base, 1, zeros, sizeof(zeros));
  if (cleared) {
    ReportProgress(context, 1, kClearSteps);
    cleared = EmmcWriteSectors(disk, base + kCopySectors, 1, zeros, sizeof(zeros));
  }
  if (cleared) {
    ReportProgress(context, 2, kClearSteps);
    SetCommandResult(u"registry cleared (the first sector of both copies zeroed: eMMC sectors 0x%X and 0x%X)", base,
                     base + kCopySectors);
  }
  CloseHandle(disk);
  return cleared;
}
