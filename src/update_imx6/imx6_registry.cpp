// The persistent registry area: two copies of 0x4000 sectors in the user
// area, copy A at B and copy B at B + 0x4000 (B by the boot flow). Only the
// first eight bytes of a copy mean anything here:
//
//   +0  marker "GERK" or "HERK" (anything else: the copy is invalid)
//   +4  the copy's number
//
// A registry image file ("*.i6r") is one copy (8 MiB) and one sector of
// zeros standing for the other copy's first sector, which an update clears.
//
// Backup takes copy A unless copy B is valid and A's number is not below
// B's (an invalid A counts as 0xFFFFFFFF): the lower number wins, a tie goes
// to B, and with both invalid A is taken.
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
#include "src/update_imx6/imx6_bin_reader.h"
#include "src/update_imx6/imx6_context.h"
#include "src/update_imx6/imx6_disk.h"
#include "src/update_imx6/imx6_layout.h"

namespace {

constexpr DWORD kChunkSectors = 0x80;
constexpr DWORD kChunkBytes = kChunkSectors * kDiskSectorSize;  // 64 KiB
constexpr DWORD kCopyBytes = kImx6RegistryCopySectors * kDiskSectorSize;
constexpr DWORD kImageBytes = kCopyBytes + kDiskSectorSize;  // 0x800200
constexpr DWORD kSteps = kImx6RegistryCopySectors + 1;       // 0x4001
constexpr DWORD kInvalidCopyNumber = 0xFFFFFFFF;
constexpr DWORD kClearSteps = 2;
// How often the backup asks again for a refused end of exclusive access.
constexpr DWORD kEndExclusiveAttempts = 5;
constexpr DWORD kEndExclusiveRetryMs = 1;

DWORD CopyNumber(const BYTE* sector) {
  return Imx6RegistryCopyValid(sector) ? LoadLe32(sector + 4) : kInvalidCopyNumber;
}

void EndExclusiveAccessRetrying(HANDLE disk) {
  for (DWORD attempt = 1; !Imx6DiskCode(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS); ++attempt) {
    if (attempt == kEndExclusiveAttempts) return;
    Sleep(kEndExclusiveRetryMs);
  }
}

// The first sector of the copy a backup takes. `buffer` holds two sectors.
BOOL ChooseCopy(HANDLE disk, BYTE* buffer, DWORD base, DWORD* copySector) {
  const DWORD copyB = base + kImx6RegistryCopySectors;
  BYTE* firstB = buffer + kDiskSectorSize;
  if (!Imx6ReadSectors(disk, base, 1, buffer, kDiskSectorSize) ||
      !Imx6ReadSectors(disk, copyB, 1, firstB, kDiskSectorSize)) {
    return FALSE;
  }
  *copySector = Imx6RegistryBackupTakesCopyB(buffer, firstB) ? copyB : base;
  return TRUE;
}

BOOL CopyToFile(Imx6Context* context, HANDLE disk, HANDLE file, BYTE* buffer, DWORD copySector) {
  for (DWORD offset = 0; offset < kImx6RegistryCopySectors; offset += kChunkSectors) {
    if (!Imx6ReadSectors(disk, copySector + offset, kChunkSectors, buffer, kChunkBytes) ||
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
BOOL CopyFromFile(Imx6Context* context, HANDLE disk, HANDLE file, BYTE* buffer, DWORD base) {
  BYTE firstSector[kDiskSectorSize] = {};
  ReportProgress(context, 0, kSteps);
  if (!Imx6WriteSectors(disk, base, 1, firstSector, kDiskSectorSize)) return FALSE;
  for (DWORD offset = 0; offset < kImx6RegistryCopySectors; offset += kChunkSectors) {
    if (offset != 0) ReportProgress(context, offset, kSteps);
    if (!ReadFileExactly(file, buffer, kChunkBytes)) return FALSE;
    // The first chunk's first sector is held back until the rest is written.
    const DWORD held = offset == 0 ? 1 : 0;
    if (held != 0) std::memcpy(firstSector, buffer, kDiskSectorSize);
    if (!Imx6WriteSectors(disk, base + offset + held, kChunkSectors - held, buffer + held * kDiskSectorSize,
                          kChunkBytes - held * kDiskSectorSize)) {
      return FALSE;
    }
  }
  return Imx6WriteSectors(disk, base, 1, firstSector, kDiskSectorSize);
}

}  // namespace

bool Imx6RegistryCopyValid(const BYTE* firstSector) {
  const DWORD marker = LoadLe32(firstSector);
  return marker == kImx6RegistryMarkerA || marker == kImx6RegistryMarkerB;
}

bool Imx6RegistryBackupTakesCopyB(const BYTE* firstSectorA, const BYTE* firstSectorB) {
  return Imx6RegistryCopyValid(firstSectorB) && CopyNumber(firstSectorA) >= LoadLe32(firstSectorB + 4);
}

DWORD Imx6ReadRegistry(Imx6Context* context, HANDLE file) {
  if (context->format != kImx6FormatRaw) return 0;
  ReportProgress(context, 0, kSteps);
  HANDLE disk = Imx6OpenDisk();
  if (disk == INVALID_HANDLE_VALUE) return 0;
  DWORD result = 0;
  ULONG physical = 0;
  auto* buffer = static_cast<BYTE*>(Phys_Alloc(context->platform, kChunkBytes, PAGE_READWRITE, 0, 0, &physical));
  DWORD copySector = 0;
  if (buffer != nullptr && Imx6MakeSureOfUserArea(context, disk) &&
      Imx6DiskCode(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS) && ChooseCopy(disk, buffer, Imx6RegionBase(), &copySector) &&
      CopyToFile(context, disk, file, buffer, copySector)) {
    std::memset(buffer, 0, kDiskSectorSize);
    if (WriteFileExactly(file, buffer, kDiskSectorSize)) result = kImageBytes;
  }
  EndExclusiveAccessRetrying(disk);
  if (buffer != nullptr) Phys_Free(buffer);
  CloseHandle(disk);
  return result;
}

DWORD Imx6WriteRegistry(Imx6Context* context, HANDLE file) {
  if (context->format != kImx6FormatRaw) return 0;
  // The first write makes copy A invalid: a file without a whole copy would
  // leave the module with no registry at all.
  ULONGLONG fileSize = 0;
  if (!FileSize64(file, &fileSize) || fileSize < kCopyBytes) return 0;
  DWORD result = 0;
  ULONG physical = 0;
  auto* buffer = static_cast<BYTE*>(Phys_Alloc(context->platform, kChunkBytes, PAGE_READWRITE, 0, 0, &physical));
  HANDLE disk = buffer != nullptr ? Imx6OpenDisk() : INVALID_HANDLE_VALUE;
  if (disk != INVALID_HANDLE_VALUE) {
    const DWORD base = Imx6RegionBase();
    if (Imx6MakeSureOfUserArea(context, disk) && Imx6DiskCode(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS) &&
        CopyFromFile(context, disk, file, buffer, base)) {
      ReportProgress(context, kSteps, kSteps);
      std::memset(buffer, 0, kDiskSectorSize);
      if (Imx6WriteSectors(disk, base + kImx6RegistryCopySectors, 1, buffer, kDiskSectorSize)) result = kImageBytes;
    }
    Imx6DiskCode(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS);
    CloseHandle(disk);
  }
  if (buffer != nullptr) Phys_Free(buffer);
  return result;
}

BOOL Imx6ClearRegistry(UpdateLibHandle handle) {
  auto* context = static_cast<Imx6Context*>(handle);
  if (context == nullptr) {
    Imx6DebugCheckFailed(__LINE__);
    return FALSE;
  }
  HANDLE disk = Imx6OpenDisk();
  if (disk == INVALID_HANDLE_VALUE) return FALSE;
  const DWORD base = Imx6RegionBase();
  const BYTE zeros[kDiskSectorSize] = {};
  ReportProgress(context, 0, kClearSteps);
  BOOL cleared = Imx6MakeSureOfUserArea(context, disk) && Imx6WriteSectors(disk, base, 1, zeros, sizeof(zeros));
  if (cleared) {
    ReportProgress(context, 1, kClearSteps);
    cleared = Imx6WriteSectors(disk, base + kImx6RegistryCopySectors, 1, zeros, sizeof(zeros));
  }
  if (cleared) ReportProgress(context, 2, kClearSteps);
  CloseHandle(disk);
  return cleared;
}
