#include <cstring>
#include <vector>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/common/file_io.h"
#include "src/common/kernel_codes.h"
#include "src/imx7/fmd.h"
#include "src/nandlayout/nand_layout.h"
#include "src/nandlayout/nand_sector.h"

namespace {

constexpr DWORD kRegistryBufferBlocks = 24;

}  // namespace

BOOL ClearNandRegistry(const NandLayout* layout) {
  NandSectorBuffer sector;
  if (!sector.ok()) return SetFailureReason(ERROR_OUTOFMEMORY, u"no memory for a NAND sector");
  // Every registry block is found before the first erase: a block read
  // uncorrectable in this run whose raw page does not settle it may be one,
  // and a clearing that would miss it is refused.
  std::vector<DWORD> registryBlocks;
  for (DWORD b = NandTopCandidate(layout); b >= kNandFirstAllocationBlock; --b) {
    if (IsBlockListed(b, layout->imageBlocks, kNandLayoutImageBlocks) ||
        IsBlockListed(b, layout->extraBlocks, kNandLayoutExtraBlocks) ||
        IsBlockListed(b, layout->splashBlocks, kNandLayoutSplashBlocks)) {
      continue;
    }
    DWORD words[4];
    const NandBlockStart start = ReadNandBlockStart(b, &sector, words);
    if (start == NandBlockStart::kUnknown) return FALSE;
    if (start == NandBlockStart::kWords && std::memcmp(words, kRegistryMagic, sizeof(kRegistryMagic)) == 0) {
      registryBlocks.push_back(b);
    }
  }
  DWORD erased = 0;
  DWORD failed = 0;
  for (const DWORD b : registryBlocks) {
    if (FMD_EraseBlock(b)) {
      ++erased;
    } else if (failed++ == 0) {
      SetFailureReason(ERROR_WRITE_FAULT, u"registry block %u did not erase", b);
    }
  }
  if (failed != 0) return FALSE;
  return SetCommandResult(u"registry cleared (%u NAND block%s erased)", erased, erased == 1 ? u"" : u"s");
}

BOOL ReadNandRegistry(HANDLE file) {
  return ReadKernelRegistry(file, kRegistryBufferBlocks * g_detectedNandPart.sectorsPerBlock * g_detectedNandPart.bytesPerSector);
}

BOOL ReadKernelRegistry(HANDLE file, DWORD bytes) {
  auto* buffer = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes));
  if (buffer == nullptr) return FALSE;
  DWORD length = 0;
  // The buffer to be filled travels in the input arguments; the image length comes back through
  // the last one.
  BOOL ok = KernelIoControl(IOCTL_BSP_READ_REGISTRY, buffer, bytes, nullptr, 0, &length) ||
            SetFailureReason(GetLastError(), u"the kernel refused to read the registry (error %u)", GetLastError());
  // An empty image, or one the buffer cannot have held, is no backup.
  if (ok && (length == 0 || length > bytes)) {
    ok = SetFailureReason(ERROR_INVALID_DATA, u"the kernel gave a registry image of %u bytes (1 to %u wanted)", length,
                          bytes);
  }
  if (ok) ok = WriteFileExactly(file, buffer, length);
  LocalFree(buffer);
  return ok;
}

BOOL WriteNandRegistry(HANDLE file) {
  const DWORD size = GetFileSize(file, nullptr);
  if (size == 0xFFFFFFFF) {
    return SetFailureReason(GetLastError(), u"the file size cannot be read (error %u)", GetLastError());
  }
  auto* buffer = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size == 0 ? 1 : size));
  if (buffer == nullptr) return FALSE;
  DWORD read = 0;
  // ReadFile also succeeds on a short read, hence the count check. The file must stand at its
  // start, since size covers all of it.
  BOOL ok = (ReadFile(file, buffer, size, &read, nullptr) && read == size) ||
            SetFailureReason(ERROR_READ_FAULT, u"the file gave %u of its %u bytes", read, size);
  if (ok) {
    ok = KernelIoControl(IOCTL_BSP_WRITE_REGISTRY, buffer, size, nullptr, 0, nullptr) ||
         SetFailureReason(GetLastError(), u"the kernel refused the registry image of %u bytes (error %u)", size,
                          GetLastError());
  }
  LocalFree(buffer);
  return ok;
}
