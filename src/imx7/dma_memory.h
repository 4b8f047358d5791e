// DMA-capable memory of the NAND driver: physically contiguous, uncached
// buffers from the platform's allocator, and the table that translates their
// process addresses into the physical addresses the DMA engine reads.
#pragma once

#include "ce/types.h"

constexpr DWORD kDmaMapTableRows = 32;

// One allocation, in allocation order. The target's three fields are 32 bits.
struct DmaMapEntry {
  void* virtualAddress;
  DWORD physicalAddress;
  DWORD size;
};

// `size` bytes of contiguous memory mapped read/write, uncached, through the
// driver's platform context; null when the table is full (with the error
// lines) or the platform refuses. `flags` is not used.
void* DMA_MemAlloc(DWORD size, DWORD flags);
// The physical address of `address`, 0 for null or an address in no
// recorded buffer.
DWORD DMA_VirtToPhys(const void* address);
// Gives every recorded buffer back and empties the table (driver unload).
void DMA_MemFreeAll();
