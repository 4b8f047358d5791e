// The BCH ECC engine and the GPMI controller's reset, bus timing and
// synchronous-mode set-up, and the per-read ECC verdict.
#pragma once

#include "ce/types.h"
#include "src/imx7/bch_registers.h"
#include "src/imx7/gpmi_registers.h"

// Takes the BCH block out of soft reset and ungates its clock.
void BCH_Enable();
// Programs the chunk layout for (bytes per page, spare bytes) and the erase
// threshold; only 2048 + 112 is supported ("Unsuppored NAND" otherwise).
// Selects layout 0 either way.
void BCH_SetLayout(DWORD bytesPerPage, DWORD spareBytes);
// The layout's chunks: metadata bytes, then kBchChunks data chunks, each
// with its own parity; the engine reports one status byte per chunk after
// the metadata in the auxiliary buffer.
constexpr DWORD kBchMetadataBytes = 10;
constexpr DWORD kBchChunks = 4;
constexpr DWORD kBchChunkBytes = 512;
constexpr BYTE kBchChunkErased = 0xFF;
// 8 correctable bits per chunk over GF(2^13) (the GF bit clear); sizes of
// data chunks in 4-byte units.
constexpr DWORD kBchFlash0Layout0 = BF_BCH_FLASH0LAYOUT0_NBLOCKS.Put(kBchChunks - 1) |
                                    BF_BCH_FLASH0LAYOUT0_META_SIZE.Put(kBchMetadataBytes) |
                                    BF_BCH_FLASH0LAYOUT0_ECC0.Put(BV_BCH_ECC_8_BITS) |
                                    BF_BCH_FLASH0LAYOUT0_DATA0_SIZE.Put(kBchChunkBytes / 4);
constexpr DWORD kBchFlash0Layout1 = BF_BCH_FLASH0LAYOUT1_PAGE_SIZE.Put(2048 + 112) |
                                    BF_BCH_FLASH0LAYOUT1_ECCN.Put(BV_BCH_ECC_8_BITS) |
                                    BF_BCH_FLASH0LAYOUT1_DATAN_SIZE.Put(kBchChunkBytes / 4);
// Erased flash shows flipped bits too: the engine takes a chunk holding at
// most this many zero bits (data, metadata and parity) for erased, as many
// as the code corrects.
constexpr DWORD kBchEraseThreshold = 8;
// The verdict of the ECC read whose chain just completed: FALSE when the
// page is uncorrectable (then *uncorrectable is set) or the engine did not
// signal completion within kBchCompletePolls reads (after a register dump).
// Clears the completion flag.
BOOL BCH_CheckEcc(BOOL* uncorrectable);
constexpr DWORD kBchCompletePolls = 1000000;
// After a good verdict: every chunk the engine took for erased comes back
// as it reads, with its few zero bits. Fills each such chunk's data (and,
// for chunk 0, the metadata) with 0xFF and returns the zero bits found
// there, which count as corrected bits.
DWORD BCH_FillErasedChunks(BYTE* data, BYTE* auxiliary);

// TRUE when the GPMI block reports itself present; then it has been reset
// and timed. *resetStuck is set when the block is present but its soft
// reset did not finish within kGpmiResetPolls reads per step.
BOOL GPMI_Init(BOOL* resetStuck);
constexpr DWORD kGpmiResetPolls = 1000000;
BOOL GPMI_SoftReset();
void GPMI_SetTiming();
constexpr DWORD kGpmiTiming0 = BF_GPMI_TIMING0_ADDRESS_SETUP.Put(1) | BF_GPMI_TIMING0_DATA_HOLD.Put(2) |
                               BF_GPMI_TIMING0_DATA_SETUP.Put(3);
constexpr DWORD kGpmiTiming1 = BF_GPMI_TIMING1_BUSY_TIMEOUT.Put(0x2302);

// Synchronous-mode parts, matched on the first four ID bytes.
struct SyncNandRecord {
  BYTE id[4];
  BYTE addressSetup;  // TIMING0 bits 23-16
  BYTE dataHold;      // TIMING0 bits 15-8
  BYTE dataSetup;     // TIMING0 bits 7-0
  WORD busyTimeout;   // TIMING1 bits 31-16
  BYTE timing2[6];    // TIMING2 fields at bits 26-24, 20-16, 15-12, 11-8, 7-4, 3-0
  BYTE unused;
  BYTE setFeaturesCommand;
  BYTE featureAddress;
  BYTE resetCommand;
  BYTE timingMode;
};
// Each copies the matched row into the working record.
BOOL IsOnfiNand(const BYTE id[4]);
BOOL IsToggleNand(const BYTE id[4]);
// FALSE when a delay line does not lock within kDllLockPolls reads.
BOOL OnfiSyncSetup(DWORD cs);
BOOL ToggleSetup();
constexpr DWORD kDllLockPolls = 10000;

// Programmed-I/O helpers of the synchronous set-up.
constexpr DWORD kGpmiPioTicks = 10000;
DWORD gpmi_poll_debug(DWORD mask, DWORD value, DWORD limit);
void GpmiSendCommand(DWORD cs, BYTE command, BOOL lock);
void GpmiSendCommandAddress(DWORD cs, BYTE command, BYTE address, BOOL lock);
void GpmiWriteData(DWORD cs, const BYTE* bytes, DWORD count);
void GpmiWaitForReady(DWORD cs);
