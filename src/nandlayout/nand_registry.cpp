#include <cstring>

#include "ce/windows.h"
#include "src/common/kernel_codes.h"
#include "src/imx7/fmd.h"
#include "src/nandlayout/nand_layout.h"
#include "src/nandlayout/nand_sector.h"

namespace {

constexpr DWORD kRegistryBufferBlocks = 24;

}  // namespace

void ClearNandRegistry(const NandLayout* layout) {
  NandSectorBuffer sector;
  if (!sector.ok()) return;
  for (DWORD b = NandTopCandidate(layout); b >= kNandFirstAllocationBlock; --b) {
    if (IsBlockListed(b, layout->imageBlocks, kNandLayoutImageBlocks) ||
        IsBlockListed(b, layout->extraBlocks, kNandLayoutExtraBlocks) ||
        IsBlockListed(b, layout->splashBlocks, kNandLayoutSplashBlocks)) {
      continue;
    }
    SectorInfo info;
    if (!FMD_ReadSector(b * g_nandInfo.sectorsPerBlock, sector.data(), &info, 1)) continue;
    if (std::memcmp(sector.data(), kRegistryMagic, sizeof(kRegistryMagic)) == 0) FMD_EraseBlock(b);
  }
}

BOOL ReadNandRegistry(HANDLE file) {
  return ReadKernelRegistry(file, kRegistryBufferBlocks * g_nandInfo.sectorsPerBlock * g_nandInfo.bytesPerSector);
}

BOOL ReadKernelRegistry(HANDLE file, DWORD bytes) {
  auto* buffer = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes));
  if (buffer == nullptr) return FALSE;
  DWORD length = 0;
  BOOL ok = KernelIoControl(IOCTL_BSP_READ_REGISTRY, buffer, bytes, nullptr, 0, &length);
  // An empty image, or one the buffer cannot have held, is no backup.
  if (ok && (length == 0 || length > bytes)) ok = FALSE;
  if (ok) {
    DWORD written = 0;
    ok = WriteFile(file, buffer, length, &written, nullptr) && written == length;
  }
  LocalFree(buffer);
  return ok;
}

BOOL WriteNandRegistry(HANDLE file) {
  const DWORD size = GetFileSize(file, nullptr);
  if (size == 0xFFFFFFFF) return FALSE;
  auto* buffer = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size == 0 ? 1 : size));
  if (buffer == nullptr) return FALSE;
  DWORD read = 0;
  BOOL ok = ReadFile(file, buffer, size, &read, nullptr) && read == size;
  if (ok) ok = KernelIoControl(IOCTL_BSP_WRITE_REGISTRY, buffer, size, nullptr, 0, nullptr);
  LocalFree(buffer);
  return ok;
}
