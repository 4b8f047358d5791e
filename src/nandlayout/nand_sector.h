// One sector-sized buffer for the layout writers, and the sector write they
// all use.
#pragma once

#include "ce/windows.h"
#include "src/imx7/fmd.h"

class NandSectorBuffer {
 public:
  NandSectorBuffer() : data_(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, g_detectedNandPart.bytesPerSector))) {}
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

// What a block's first sector says at its start, for the searches that
// judge a block by its first four words (the free-block search, the
// registry clearing).
enum class NandBlockStart {
  kWords,       // the words are the sector's first four
  kUnreadable,  // the read failed without an uncorrectable verdict
  kUnknown,     // read uncorrectable in this run and not settled (the reason is set)
};
// A block read uncorrectable in this run is known only when its first
// sector does not decode now either and its raw page settles the words: it
// reads the same twice, and its words are RegistryMagic exactly or differ
// from it in more than a few bits. Then the words are taken raw, as the chip
// holds them (a program cut short leaves such a page).
NandBlockStart ReadNandBlockStart(DWORD block, NandSectorBuffer* buffer, DWORD words[4]);

// Programs `bytes` (at most a sector) at `sector`, the rest of the sector
// 0xFF, with a SectorInfo of 0xFF bytes.
BOOL NandWritePartialSector(NandSectorBuffer* buffer, DWORD sector, const BYTE* bytes, DWORD count);
