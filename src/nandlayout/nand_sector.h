// One sector-sized buffer for the layout writers, and the sector write they
// all use.
#pragma once

#include "ce/windows.h"
#include "src/imx7/fmd.h"

class NandSectorBuffer {
 public:
  NandSectorBuffer() : data_(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, g_nandInfo.bytesPerSector))) {}
  ~NandSectorBuffer() {
    if (data_ != nullptr) LocalFree(data_);
  }
  NandSectorBuffer(const NandSectorBuffer&) = delete;
  NandSectorBuffer& operator=(const NandSectorBuffer&) = delete;

  bool ok() const { return data_ != nullptr; }
  BYTE* data() { return data_; }

 private:
  BYTE* data_;
};

// The top of the allocation area that FindFreeBlock and the registry
// clearing start from.
DWORD NandTopCandidate(const struct NandLayout* layout);

// Programs `bytes` (at most a sector) at `sector`, the rest of the sector
// 0xFF, with a SectorInfo of 0xFF bytes.
BOOL NandWritePartialSector(NandSectorBuffer* buffer, DWORD sector, const BYTE* bytes, DWORD count);
