// The flash layout record the BSP keeps in its data area at offset 0x10:
// block lists through which the bootloader and the kernel find the OS image
// and the splash screen on raw NAND. Fetched whole before a block list
// changes and stored whole afterwards. Its size is the caller's: 2936 bytes
// on i.MX7 (NandLayout), 1236 on Vybrid.
#pragma once

#include <cstddef>

#include "ce/types.h"

constexpr DWORD kNandLayoutImageBlocks = 884;
constexpr DWORD kNandLayoutSplashBlocks = 384;
constexpr DWORD kNandLayoutExtraBlocks = 196;

// The i.MX7 form. Each list ends at its first 0 entry or at its end.
struct NandLayout {
  DWORD flashSizeMB;
  WORD imageBlocks[kNandLayoutImageBlocks];
  WORD splashBlocks[kNandLayoutSplashBlocks];
  WORD extraBlocks[kNandLayoutExtraBlocks];
  DWORD unused;  // carried through unchanged
};
static_assert(sizeof(NandLayout) == 2936);
static_assert(offsetof(NandLayout, imageBlocks) == 4 && offsetof(NandLayout, splashBlocks) == 1772 &&
              offsetof(NandLayout, extraBlocks) == 2540 && offsetof(NandLayout, unused) == 2932);
constexpr DWORD kNandLayoutBytes = sizeof(NandLayout);

// Reads the record of `size` bytes into `record`, which is zeroed first.
// TRUE only when the kernel delivered all `size` bytes.
BOOL FetchNandLayout(void* record, DWORD size);
// Hands the record back to the kernel. FALSE when the kernel refuses it:
// the next boot would then use the old lists.
BOOL StoreNandLayout(const void* record, DWORD size);
