#include "src/imx7/fmd.h"

#include <cstring>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/common/nand_layout_record.h"
#include "src/imx7/cspnand.h"
#include "src/imx7/nand_controller.h"

NandInfo g_detectedNandPart;

namespace {

constexpr DWORD kNandChipSelect = 0;

struct NandTypeRow {
  BYTE id[4];
  DWORD numBlocks;
  DWORD bytesPerBlock;
  WORD sectorsPerBlock;
  WORD bytesPerSector;
  WORD spareBytes;
  BYTE rowAddressBytes;
  BYTE markerPageCount;
  BYTE markerPages[kNandMaxMarkerPages];
};

// The sizes must agree with each other: 64 sectors of 2048 bytes make the 131072-byte block, and
// 4096 blocks give 262144 (0x40000) sectors.
const NandTypeRow kNandTypeTable[] = {
    {{0xC2, 0xDC, 0x90, 0x95}, 4096, 131072, 64, 2048, 112, 3, 1, {0}},
};

void SetDriverSettings(NandInfo& info) {
  info = NandInfo{};
  info.autoDetect = 1;
  info.maxChips = 1;
  info.interleaveEnable = 0;
  info.pagesPerSector = 1;
  info.markerCheckMode = 1;
  info.eraseBeforeMarking = 0;
  info.readIdCommand = 0x90;
  info.resetCommand = 0xFF;
}

void CopyPartFields(NandInfo& info, const NandTypeRow& row) {
  info.flashType = 0;
  info.numBlocks = row.numBlocks;
  info.bytesPerBlock = row.bytesPerBlock;
  info.sectorsPerBlock = row.sectorsPerBlock;
  info.bytesPerSector = row.bytesPerSector;
  std::memcpy(info.id, row.id, sizeof info.id);
  info.rowAddressBytes = row.rowAddressBytes;
  info.markerPageCount = row.markerPageCount;
  std::memcpy(info.markerPages, row.markerPages, sizeof info.markerPages);
  info.spareBytes = row.spareBytes;
}

void DetectChips() {
  g_detectedNandPart.chipCount = 0;
  for (DWORD cs = 0; cs < g_detectedNandPart.maxChips; ++cs) {
    CSPNAND_Reset(cs);
    const DWORD id = CSPNAND_ReadId(cs);
    BYTE bytes[4];
    std::memcpy(bytes, &id, sizeof bytes);
    for (const NandTypeRow& row : kNandTypeTable) {
      if (std::memcmp(bytes, row.id, sizeof bytes) != 0) continue;
      if (g_detectedNandPart.chipCount++ == 0) CopyPartFields(g_detectedNandPart, row);
    }
  }
}

DWORD TotalSectors() { return g_detectedNandPart.numBlocks * g_detectedNandPart.sectorsPerBlock; }

// A transfer of `count` sectors from `start` that stays on the chip; else
// both error lines.
bool CheckSectorRange(DWORD start, DWORD count) {
  if (start < TotalSectors() && count <= TotalSectors() - start) return true;
  NandError(kFmdSourcePath, u"Sector range 0x%x+%u is outside the chip\r\n", start, count);
  return false;
}

bool CheckBuffers(const void* sectorBuffer, const void* sectorInfo) {
  if (sectorBuffer != nullptr || sectorInfo != nullptr) return true;
  NandError(kFmdSourcePath, u"Sector/Info buffers are NULL\r\n");
  return false;
}

}  // namespace

void* FMD_Init(void* layoutRecord) {
  SetDriverSettings(g_detectedNandPart);
  NandInfo* handle = CSPNAND_InitController(&g_detectedNandPart);
  if (handle == nullptr) {
    SetFailureReason(ERROR_NOT_READY, u"the NAND controller did not start");
    return nullptr;
  }
  DetectChips();
  if (g_detectedNandPart.chipCount == 0) {
    NandError(kFmdSourcePath, u"No NAND type matched!\r\n");
    SetFailureReason(ERROR_NOT_READY, u"no NAND part of a known type answered");
    CSPNAND_Release();
    return nullptr;
  }
  if (!CSPNAND_ConfigureDevice(&g_detectedNandPart)) {
    SetFailureReason(ERROR_NOT_READY, u"the NAND part could not be configured");
    CSPNAND_Release();
    return nullptr;
  }
  if (!InitializeBBT()) NKDbgPrintfW(u"InitializeBBT Fail\r\n");
  if (!FetchNandLayout(layoutRecord, kNandLayoutBytes)) {
    NandError(kFmdSourcePath, u"Fetching the NAND layout record failed\r\n");
    BBT_Release();
    CSPNAND_Release();
    return nullptr;
  }
  return handle;
}

BOOL FMD_ReadSector(DWORD startSector, BYTE* sectorBuffer, SectorInfo* sectorInfo, DWORD count) {
  if (!CheckBuffers(sectorBuffer, sectorInfo) || !CheckSectorRange(startSector, count)) return FALSE;
  for (DWORD i = 0; i < count; ++i) {
    if (!CSPNAND_ReadSector(kNandChipSelect, startSector + i, sectorBuffer, sectorInfo, FALSE)) return FALSE;
    if (sectorBuffer != nullptr) sectorBuffer += g_detectedNandPart.bytesPerSector;
    if (sectorInfo != nullptr) ++sectorInfo;
  }
  return TRUE;
}

BOOL FMD_WriteSector(DWORD startSector, const BYTE* sectorBuffer, const SectorInfo* sectorInfo, DWORD count) {
  if (!CheckBuffers(sectorBuffer, sectorInfo) || !CheckSectorRange(startSector, count)) return FALSE;
  SectorInfo erased;
  std::memset(&erased, 0xFF, sizeof erased);
  for (DWORD i = 0; i < count; ++i) {
    const SectorInfo* info = sectorInfo != nullptr ? sectorInfo + i : &erased;
    if (!CSPNAND_WriteSector(kNandChipSelect, startSector + i, sectorBuffer, info)) return FALSE;
    if (sectorBuffer != nullptr) sectorBuffer += g_detectedNandPart.bytesPerSector;
  }
  return TRUE;
}

BOOL FMD_EraseBlock(DWORD block) {
  if (!CheckSectorRange(block * g_detectedNandPart.sectorsPerBlock, g_detectedNandPart.sectorsPerBlock)) return FALSE;
  return CSPNAND_EraseBlock(kNandChipSelect, block);
}

DWORD FMD_GetBlockStatus(DWORD block) {
  if (BBT_GetBlockBadStatus(kNandChipSelect, block)) {
    NKDbgPrintfW(u"Bad Block found: Block No. = 0x%x\r\n", block);
    return BLOCK_STATUS_BAD;
  }
  SectorInfo info;
  if (!FMD_ReadSector(block * g_detectedNandPart.sectorsPerBlock, nullptr, &info, 1)) return 0;
  DWORD status = 0;
  if ((info.bOEMReserved & OEM_BLOCK_READONLY) == 0) status += BLOCK_STATUS_READONLY;
  if ((info.bOEMReserved & OEM_BLOCK_RESERVED) == 0) status += BLOCK_STATUS_RESERVED;
  return status;
}

BOOL FMD_SetBlockStatus(DWORD block, DWORD status) {
  if ((status & (BLOCK_STATUS_BAD | BLOCK_STATUS_READONLY | BLOCK_STATUS_RESERVED)) == 0) return TRUE;
  if (!CheckSectorRange(block * g_detectedNandPart.sectorsPerBlock, g_detectedNandPart.sectorsPerBlock)) return FALSE;
  SectorInfo info;
  std::memset(&info, 0xFF, sizeof info);
  const DWORD first = block * g_detectedNandPart.sectorsPerBlock;
  if (status & BLOCK_STATUS_BAD) {
    BBT_SetBlockBadStatus(kNandChipSelect, block);
    FMD_EraseBlock(block);
    info.bBadBlock = 0x00;
    FMD_WriteSector(first + g_detectedNandPart.markerPages[0], nullptr, &info, 1);
    return TRUE;  // the table entry is what counts
  }
  if (status & BLOCK_STATUS_READONLY) info.bOEMReserved &= static_cast<BYTE>(~OEM_BLOCK_READONLY);
  if (status & BLOCK_STATUS_RESERVED) info.bOEMReserved &= static_cast<BYTE>(~OEM_BLOCK_RESERVED);
  if (g_detectedNandPart.eraseBeforeMarking) FMD_EraseBlock(block);
  return FMD_WriteSector(first, nullptr, &info, 1);
}

BOOL FMD_IsSectorErased(DWORD sector) {
  // Must hold a whole sector; the one part in the table has 2048 bytes. Only these data bytes
  // decide the answer, and a failed read counts as not erased.
  BYTE data[2048];
  SectorInfo info;
  if (!FMD_ReadSector(sector, data, &info, 1)) return FALSE;
  for (BYTE b : data) {
    if (b != 0xFF) return FALSE;
  }
  return TRUE;
}

BOOL FMD_ReadUncorrectable(DWORD block) { return CSPNAND_ReadUncorrectable(kNandChipSelect, block); }
