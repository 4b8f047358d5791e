// The NAND driver's entry layer: the flash-media operations the i.MX7 back
// end and the raw-NAND layout call, the record of the detected part, the
// sector info kept with every page, and block status.
//
// A sector is one NAND page of 2048 data bytes; a block is 64 sectors; the
// sector number is the absolute page number on the chip. One chip select
// (CE0). Sectors 0 and 64 are transferred raw, every other one through the
// BCH engine; sectors below 256 read back reserved and good.
#pragma once

#include "ce/types.h"

constexpr DWORD kNandMaxMarkerPages = 4;

struct NandInfo {
  DWORD flashType;  // 0 = NAND
  DWORD numBlocks;
  DWORD bytesPerBlock;
  WORD sectorsPerBlock;
  WORD bytesPerSector;
  BYTE id[4];
  BYTE rowAddressBytes;
  BYTE markerPageCount;
  BYTE markerPages[kNandMaxMarkerPages];
  WORD spareBytes;
  BYTE readIdCommand;
  BYTE resetCommand;
  BYTE chipCount;
  BYTE interleaveEnable;
  BYTE pagesPerSector;
  BYTE markerCheckMode;
  BYTE autoDetect;
  BYTE maxChips;
  BYTE eraseBeforeMarking;
  DWORD toggleMode;
  DWORD onfiMode;
};

struct SectorInfo {
  DWORD dwReserved1;
  BYTE bOEMReserved;
  BYTE bBadBlock;
  WORD wReserved2;
};
static_assert(sizeof(SectorInfo) == 8);

constexpr BYTE OEM_BLOCK_RESERVED = 0x01;
constexpr BYTE OEM_BLOCK_READONLY = 0x02;

constexpr DWORD BLOCK_STATUS_BAD = 2;
constexpr DWORD BLOCK_STATUS_READONLY = 4;
constexpr DWORD BLOCK_STATUS_RESERVED = 8;

// The driver's record of the detected part; valid after FMD_Init succeeded.
extern NandInfo g_detectedNandPart;

// Brings the driver up and fills the caller's 2936-byte layout record as
// its last step. Returns the handle for FMD_Deinit, or null.
void* FMD_Init(void* layoutRecord);
// Releases the register windows, the platform context and the DMA memory.
BOOL FMD_Deinit(void* handle);
BOOL FMD_ReadSector(DWORD startSector, BYTE* sectorBuffer, SectorInfo* sectorInfo, DWORD count);
BOOL FMD_WriteSector(DWORD startSector, const BYTE* sectorBuffer, const SectorInfo* sectorInfo, DWORD count);
BOOL FMD_EraseBlock(DWORD block);
DWORD FMD_GetBlockStatus(DWORD block);
BOOL FMD_SetBlockStatus(DWORD block, DWORD status);
BOOL FMD_IsSectorErased(DWORD sector);
// TRUE when a read in this run found a page of the block uncorrectable
// (the bad-block scan's reads included) and the block has not been erased
// since: what it holds, and whether the scan judged it rightly, is not
// known.
BOOL FMD_ReadUncorrectable(DWORD block);
