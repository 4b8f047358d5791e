// The NAND command layer: reset, read ID, page read and program and block
// erase on one chip select, each one pre-built APBH chain filled, started
// and waited for; controller bring-up, configuration for the detected part,
// and release. Also the driver's bad-block table (cspnand_bbt.cpp).
//
// Page layout on the NAND (2048 + 112 bytes) of an ECC page:
//
//   0      10          522   535         1047  1060        1572  1585        2097  2110   2160
//   | meta | data 0-511 | P0 | data 512- | P1  | data 1024-| P2  | data 1536-| P3  | unused |
//   metadata: byte 0 = data byte 1999 (swapped), byte 1 = 0xFF, bytes 2-9 = SectorInfo
//
// Raw byte 2048, the factory bad-block marker position, falls on data byte
// 1999 of this layout; every ECC transfer swaps that byte with metadata byte
// 0, so a page the driver writes keeps 0xFF at the marker position. Raw pages
// (sectors 0 and 64) hold data 0-2047 and spare bytes 2-9 = SectorInfo.
#pragma once

#include "ce/types.h"
#include "src/imx7/fmd.h"

constexpr DWORD BBM_SWAP_OFFSET = 1999;
constexpr DWORD kNandMetadataBytes = 10;
constexpr DWORD kNandAuxiliaryBytes = 512;
// NAND status byte: FAIL after a program or erase.
constexpr BYTE kNandStatusFail = 0x01;

// The command layer's copy of NandInfo, the driver handle.
extern NandInfo g_commandLayerNandInfo;

NandInfo* CSPNAND_InitController(const NandInfo* record);
// FALSE when the page buffer cannot be had or a synchronous set-up fails.
BOOL CSPNAND_ConfigureDevice(NandInfo* record);
void CSPNAND_Reset(DWORD cs);
DWORD CSPNAND_ReadId(DWORD cs);
BOOL CSPNAND_ReadSector(DWORD cs, DWORD sector, BYTE* data, SectorInfo* info, BOOL raw);
// Raw byte 2048 of the page, the factory bad-block marker position, read
// without ECC.
BOOL CSPNAND_ReadMarkerByte(DWORD cs, DWORD sector, BYTE* marker);
// The zero bits the last read found in chunks the engine took for erased
// (filled with 0xFF on the way): such a page hides its raw marker byte.
DWORD CSPNAND_LastReadErasedBits();
// TRUE when an ECC read of a page of the block was uncorrectable since the
// controller came up or the block was last erased.
BOOL CSPNAND_ReadUncorrectable(DWORD cs, DWORD block);
BOOL CSPNAND_WriteSector(DWORD cs, DWORD sector, const BYTE* data, const SectorInfo* info);
BOOL CSPNAND_EraseBlock(DWORD cs, DWORD block);
// Waits for the program or erase chain, the ready line and the status byte
// at `status`: FALSE when the chain timed out or ended in its failure
// terminator, the device stays busy, or the status reports FAIL.
BOOL WaitForProgramDone(DWORD cs, DWORD timeoutCount, const BYTE* status, DWORD failureTerminator);
BOOL CSPNAND_MapRegisters();
void CSPNAND_UnmapRegisters();
// Gives back what the bring-up took (DMA memory, windows, platform context)
// when FMD_Init fails after it.
void CSPNAND_Release();

constexpr DWORD kReadyPolls = 10000000;
constexpr DWORD kCommandPauseLoops = 300000;

// The bad-block table: one bit per block, two copies in blocks 2 and 3.
constexpr DWORD BBT_SIGN = 0x44424254;
BOOL InitializeBBT();
BOOL BBT_GetBlockBadStatus(DWORD cs, DWORD block);
void BBT_SetBlockBadStatus(DWORD cs, DWORD block);
BOOL ReadBlockBadStatus(DWORD cs, DWORD block);
BOOL WriteBBT(DWORD block, DWORD copies);
DWORD BBT_SkipMarkerPages(DWORD page);
// Forgets the table and its buffers (driver unload).
void BBT_Release();
