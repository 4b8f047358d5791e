/*
 * Allocates physically contiguous buffers and keeps one table row for each, which DMA_VirtToPhys
 * searches to turn process addresses into physical ones; rows are released only together, by
 * DMA_MemFreeAll.
 */
#include "src/imx7/dma_memory.h"

#include "ce/windows.h"
#include "src/imx7/nand_controller.h"

namespace {

struct DmaMapTable {
  DmaMapEntry rows[kDmaMapTableRows];
  DWORD count;
};

DmaMapTable g_dmaMap;

}  // namespace

void* DMA_MemAlloc(DWORD size, DWORD /*flags*/) {
  if (g_dmaMap.count >= kDmaMapTableRows) {
    NandError(kDmaMemorySourcePath, u"DMA_MemAlloc.. No more room in mapping table!\r\n");
    return nullptr;
  }
  // The row counts only once the allocation has succeeded, so a refusal leaves the table as it
  // was.
  DmaMapEntry& row = g_dmaMap.rows[g_dmaMap.count];
  row.size = size;
  ULONG physical = 0;
  row.virtualAddress =
      Phys_Alloc(g_nandController.platform, size, PAGE_NOCACHE | PAGE_READWRITE, 0, 0, &physical);
  if (row.virtualAddress == nullptr) {
    row = DmaMapEntry{};
    return nullptr;
  }
  row.physicalAddress = physical;
  ++g_dmaMap.count;
  return row.virtualAddress;
}

DWORD DMA_VirtToPhys(const void* address) {
  if (address == nullptr) return 0;
  const auto v = reinterpret_cast<uintptr_t>(address);
  for (DWORD i = 0; i < g_dmaMap.count; ++i) {
    const DmaMapEntry& row = g_dmaMap.rows[i];
    const auto start = reinterpret_cast<uintptr_t>(row.virtualAddress);
    // Comparing the offset avoids overflow in start + size; 0x10 bytes into a buffer at physical
    // 0x80000000 gives 0x80000010.
    if (v >= start && v - start < row.size) return row.physicalAddress + static_cast<DWORD>(v - start);
  }
  return 0;
}

void DMA_MemFreeAll() {
  for (DWORD i = 0; i < g_dmaMap.count; ++i) Phys_Free(g_dmaMap.rows[i].virtualAddress);
  g_dmaMap = DmaMapTable{};
}
