/*
 * Carries out page reads, page programs, block erases, resets and ID reads by filling a pre-built
 * DMA chain, starting it on the chip select's channel and polling for its end.
 * CSPNAND_InitController has to run first, as it maps the registers and builds the chains;
 * CSPNAND_ConfigureDevice then sets the ECC layout and obtains the page buffer that reads and
 * writes need. Chains and page buffer are shared by all chip selects, so one operation must finish
 * before the next begins. Reads also leave a per-block uncorrectable mark and an erased-bit count,
 * which later queries answer from.
 */
#include "src/imx7/cspnand.h"

#include <bitset>
#include <cstring>
#include <initializer_list>

#include "ce/windows.h"
#include "src/imx7/ddk_apbhdma.h"
#include "src/imx7/dma_chains.h"
#include "src/imx7/dma_memory.h"
#include "src/imx7/ecc.h"
#include "src/imx7/nand_controller.h"
#include "src/imx7/nand_registers.h"

// Copied whole from the caller's record at init and again at configuration; CSPNAND_InitController
// hands out its address as the driver handle.
NandInfo g_commandLayerNandInfo;

namespace {

// Two column bytes and three row bytes, the five that PutPageAddress fills.
constexpr DWORD kChainAddressBytes = 5;
constexpr DWORD kReadIdBytes = 8;
constexpr DWORD kRawSectorBlock0 = 0;
constexpr DWORD kRawSectorBlock1 = 0x40;

// Both buffers come from DMA_MemAlloc because the DMA engine writes to them directly. `page` stays
// null until CSPNAND_ConfigureDevice, so no page transfer may run before that.
struct CspnandBuffers {
  BYTE* readId;
  BYTE* page;  // bytes per sector of data, then the auxiliary area
};
CspnandBuffers g_buffers;

// What this run's ECC reads found: the blocks with a page that did not
// decode (since the controller came up or the block was last erased), and
// the zero bits the last read found in chunks the engine took for erased.
constexpr DWORD kTrackedBlocks = 65536;
std::bitset<kTrackedBlocks> g_uncorrectableBlocks;
DWORD g_lastReadErasedBits;

// Numbers blocks across chip selects: with 4096 blocks per chip, block 5 of chip select 1 is 4101.
// The result can lie past kTrackedBlocks, so callers compare before they index the bitset.
DWORD TrackedBlock(DWORD cs, DWORD block) { return cs * g_commandLayerNandInfo.numBlocks + block; }

volatile DWORD* MapWindow(DWORD physical) {
  return static_cast<volatile DWORD*>(MapPhysical(physical, kRegisterWindowBytes));
}

// A busy loop the compiler keeps: every iteration stores to a volatile.
volatile DWORD g_pauseCounter;
void Pause() {
  for (DWORD i = 0; i < kCommandPauseLoops; ++i) g_pauseCounter = i;
}

BOOL Synchronous() { return (g_commandLayerNandInfo.onfiMode || g_commandLayerNandInfo.toggleMode) ? TRUE : FALSE; }

// Sectors 0 and 64 go without ECC whatever the caller asks. Reads and writes both decide here, so
// a page is read back in the layout it was written in.
bool EccOn(DWORD sector, BOOL raw) { return !(sector == kRawSectorBlock0 || sector == kRawSectorBlock1 || raw); }

// The auxiliary area starts right behind the data. In a raw transfer, which is one run of data and
// spare bytes, spare byte 0 therefore lands at Auxiliary()[0].
BYTE* Auxiliary() { return g_buffers.page + g_commandLayerNandInfo.bytesPerSector; }

// An exchange undoes itself, so the same call serves before a program and after a read. It must
// run exactly once per ECC transfer.
void SwapMarkerByte() {
  BYTE* page = g_buffers.page;
  const BYTE data = page[BBM_SWAP_OFFSET];
  page[BBM_SWAP_OFFSET] = Auxiliary()[0];
  Auxiliary()[0] = data;
}

// Column 0, then the row (the sector), least significant byte first.
void PutPageAddress(BYTE* address, DWORD sector) {
  address[0] = 0;
  address[1] = 0;
  address[2] = static_cast<BYTE>(sector);
  address[3] = static_cast<BYTE>(sector >> 8);
  address[4] = static_cast<BYTE>(sector >> 16);
}

// Gives back everything the bring-up took: the DMA memory and its chains,
// the register windows and the platform context.
void ReleaseController() {
  DMA_MemFreeAll();
  ForgetChains();
  // The DMA memory is already gone, so the pointers must be cleared: CSPNAND_ConfigureDevice
  // allocates a page buffer only when it finds null.
  g_buffers = CspnandBuffers{};
  CSPNAND_UnmapRegisters();
}

}  // namespace

// Opens only what is still null, so a repeated call keeps existing windows. On failure the parts
// that did open stay open, and the caller gives them back through CSPNAND_UnmapRegisters.
BOOL CSPNAND_MapRegisters() {
  if (g_nandController.platform == nullptr) g_nandController.platform = Platform_Open();
  if (g_nandController.bch == nullptr) g_nandController.bch = MapWindow(kBchPhysicalBase);
  if (g_nandController.gpmi == nullptr) g_nandController.gpmi = MapWindow(kGpmiPhysicalBase);
  if (g_nandController.apbh == nullptr) g_nandController.apbh = MapWindow(kApbhPhysicalBase);
  return (g_nandController.platform != nullptr && g_nandController.bch != nullptr && g_nandController.gpmi != nullptr &&
          g_nandController.apbh != nullptr)
             ? TRUE
             : FALSE;
}

void CSPNAND_UnmapRegisters() {
  // Iterates over the addresses of the three fields, so that the null written below reaches
  // g_nandController and not a copy. Null windows are skipped, which makes the call fit for a
  // half-finished mapping.
  for (volatile DWORD** window : {&g_nandController.bch, &g_nandController.gpmi, &g_nandController.apbh}) {
    if (*window != nullptr) UnmapAddress(const_cast<DWORD*>(*window));
    *window = nullptr;
  }
  if (g_nandController.platform != nullptr) Platform_Close(g_nandController.platform);
  g_nandController.platform = nullptr;
}

// Each step runs only if those before it succeeded, and any failure ends in the one release below.
// Returns null then, otherwise the command layer's own record, not the caller's.
NandInfo* CSPNAND_InitController(const NandInfo* record) {
  g_commandLayerNandInfo = *record;
  g_uncorrectableBlocks.reset();
  g_lastReadErasedBits = 0;
  bool ok = CSPNAND_MapRegisters();
  if (ok) {
    g_buffers.readId = static_cast<BYTE*>(DMA_MemAlloc(kReadIdBytes, 0));
    ok = g_buffers.readId != nullptr;
  }
  if (ok && !ApbhDmaInit()) {
    NandError(kCspnandSourcePath, u"APBH DMA reset did not complete\r\n");
    ok = false;
  }
  if (ok) {
    BOOL gpmiResetStuck = FALSE;
    GPMI_Init(&gpmiResetStuck);
    if (gpmiResetStuck) {
      NandError(kCspnandSourcePath, u"GPMI reset did not complete\r\n");
      ok = false;
    }
  }
  if (ok) {
    BCH_Enable();
    ok = BuildChains(kChainAddressBytes) != FALSE;
  }
  if (!ok) {
    ReleaseController();
    return nullptr;
  }
  return &g_commandLayerNandInfo;
}

// Needs a finished CSPNAND_InitController. The incoming record replaces the command layer's copy
// first, so a mode found below is stored in both to keep them equal.
BOOL CSPNAND_ConfigureDevice(NandInfo* record) {
  g_commandLayerNandInfo = *record;
  BCH_SetLayout(g_commandLayerNandInfo.bytesPerSector, g_commandLayerNandInfo.spareBytes);
  GPMI_SetTiming();
  if (g_buffers.page == nullptr) {
    // A raw transfer moves bytesPerSector + spareBytes into this buffer, so spareBytes must not
    // exceed kNandAuxiliaryBytes: 2048 + 112 = 2160 bytes fit in 2048 + 512 = 2560.
    g_buffers.page = static_cast<BYTE*>(DMA_MemAlloc(g_commandLayerNandInfo.bytesPerSector + kNandAuxiliaryBytes, 0));
    if (g_buffers.page == nullptr) return FALSE;
  }
  if (IsOnfiNand(g_commandLayerNandInfo.id)) {
    NKDbgPrintfW(u"ONFI NAND Detected!\r\n");
    // From here on Synchronous() is TRUE, and the read and program chains are built for
    // synchronous transfer.
    g_commandLayerNandInfo.onfiMode = record->onfiMode = 1;
    for (DWORD cs = 0; cs < g_commandLayerNandInfo.chipCount; ++cs) {
      if (!OnfiSyncSetup(cs)) return FALSE;
    }
  }
  if (IsToggleNand(g_commandLayerNandInfo.id)) {
    NKDbgPrintfW(u"Toggle NAND Detected!\r\n");
    g_commandLayerNandInfo.toggleMode = record->toggleMode = 1;
    if (!ToggleSetup()) return FALSE;
  }
  return TRUE;
}

void CSPNAND_Reset(DWORD cs) {
  DmaStartChain(BuildResetChain(cs, g_commandLayerNandInfo.resetCommand), cs);
  DmaWaitComplete(kDmaTimeoutCommand, cs);
  Pause();
}

DWORD CSPNAND_ReadId(DWORD cs) {
  // Cleared beforehand, so a chain that delivers nothing yields ID 0 and not the bytes of an
  // earlier call.
  std::memset(g_buffers.readId, 0, 4);
  DmaStartChain(BuildReadIdChain(cs, g_commandLayerNandInfo.readIdCommand, 0x00, g_buffers.readId), cs);
  DmaWaitComplete(kDmaTimeoutCommand, cs);
  Pause();
  DWORD id = 0;
  // The first byte the chip sends becomes the lowest byte of the result.
  std::memcpy(&id, g_buffers.readId, sizeof id);
  return id;
}

namespace {

// Reads one page into PageBuffer, with ECC (then the erased chunks filled
// and the marker byte swapped back) or raw.
bool ReadPage(DWORD cs, DWORD sector, bool ecc) {
  ReadChain& chain = *g_dmaChains.read;
  // The address goes behind commandBytes[0], which is left as it is.
  PutPageAddress(chain.commandBytes + 1, sector);
  const DWORD length = g_commandLayerNandInfo.bytesPerSector + g_commandLayerNandInfo.spareBytes;
  BuildReadChain(cs, ecc, length, g_buffers.page, Auxiliary(), Synchronous());
  // Clears the completion flag before the start, so that one left by an earlier page is not taken
  // for this page's.
  OUTREG32(Register(g_nandController.bch, HW_BCH_CTRL + kClrAlias), BM_BCH_CTRL_COMPLETE_IRQ);
  DmaStartChain(&chain, cs);

  // Zeroed before the outcome is known: after a failed or raw read the count is 0, never that of
  // an older page.
  g_lastReadErasedBits = 0;
  // A chain that branches to its failure terminator completes as well, so completion alone does
  // not mean the page arrived.
  bool ok = DmaWaitComplete(kDmaTimeoutRead, cs) && !DmaEndedAt(cs, DMA_VirtToPhys(&chain.failure));
  if (ok && ecc) {
    BOOL uncorrectable = FALSE;
    ok = BCH_CheckEcc(&uncorrectable) != FALSE;
    // With 64 sectors per block, sector 300 belongs to block 4.
    const DWORD block = TrackedBlock(cs, sector / g_commandLayerNandInfo.sectorsPerBlock);
    // Only a decode failure marks the block; a DMA timeout or failed chain says nothing about its
    // contents.
    if (uncorrectable && block < kTrackedBlocks) g_uncorrectableBlocks.set(block);
  }
  if (!ok) {
    NandError(kCspnandSourcePath, u"Failed Read cs=%d, sector=0x%x\r\n", static_cast<int>(cs), sector);
    return false;
  }
  if (ecc) {
    // The fill works on the page as the engine delivered it, so it comes before the swap that
    // restores the caller's byte order.
    g_lastReadErasedBits = BCH_FillErasedChunks(g_buffers.page, Auxiliary());
    SwapMarkerByte();
  }
  return true;
}

}  // namespace

// Either of `data` and `info` may be null, but not both. On failure neither is written.
BOOL CSPNAND_ReadSector(DWORD cs, DWORD sector, BYTE* data, SectorInfo* info, BOOL raw) {
  if (data == nullptr && info == nullptr) {
    NandError(kCspnandSourcePath, u"FMD_ReadSector: Invalid parameters!\r\n");
    return FALSE;
  }
  if (!ReadPage(cs, sector, EccOn(sector, raw))) return FALSE;
  if (data != nullptr) std::memcpy(data, g_buffers.page, g_commandLayerNandInfo.bytesPerSector);
  if (info != nullptr) {
    std::memcpy(info, Auxiliary() + 2, sizeof(SectorInfo));
    // Blocks 0 to 3, sectors 0 to 255 at 64 per block, are reported as reserved and good whatever
    // their pages hold.
    if (sector < 4u * g_commandLayerNandInfo.sectorsPerBlock) {
      info->bOEMReserved = 0xFE;
      info->bBadBlock = 0xFF;
    }
  }
  return TRUE;
}

// Overwrites the shared page buffer. On failure `*marker` keeps the caller's value.
BOOL CSPNAND_ReadMarkerByte(DWORD cs, DWORD sector, BYTE* marker) {
  if (!ReadPage(cs, sector, false)) return FALSE;
  *marker = Auxiliary()[0];  // the first spare byte
  return TRUE;
}

DWORD CSPNAND_LastReadErasedBits() { return g_lastReadErasedBits; }

// A block beyond the tracked range answers FALSE, the same as one without a failed read.
BOOL CSPNAND_ReadUncorrectable(DWORD cs, DWORD block) {
  const DWORD tracked = TrackedBlock(cs, block);
  return tracked < kTrackedBlocks && g_uncorrectableBlocks.test(tracked) ? TRUE : FALSE;
}

BOOL CSPNAND_WriteSector(DWORD cs, DWORD sector, const BYTE* data, const SectorInfo* info) {
  if (data == nullptr && info == nullptr) {
    NandError(kCspnandSourcePath, u"FMD_WriteSector: Invalid parameters!\r\n");
    return FALSE;
  }
  const bool ecc = EccOn(sector, FALSE);
  const DWORD length = g_commandLayerNandInfo.bytesPerSector + g_commandLayerNandInfo.spareBytes;
  // The whole transfer starts erased, so a raw page's spare bytes 10-111 stay unprogrammed.
  const DWORD copied = data != nullptr ? g_commandLayerNandInfo.bytesPerSector : 0;
  if (data != nullptr) std::memcpy(g_buffers.page, data, copied);
  // With data this fills only the 112 spare bytes behind it; without data, all 2160 bytes.
  std::memset(g_buffers.page + copied, 0xFF, length - copied);
  if (info != nullptr) std::memcpy(Auxiliary() + 2, info, sizeof(SectorInfo));
  // Comes after the fill: Auxiliary()[0] is 0xFF by now, so 0xFF moves to the marker position and
  // the data byte into the metadata.
  if (ecc) SwapMarkerByte();

  ProgramChain& chain = *g_dmaChains.program;
  PutPageAddress(chain.commandBytes + 1, sector);
  chain.status = kNandStatusFail;  // a chain that never reads the status does not pass
  BuildProgramChain(cs, ecc, length, g_buffers.page, Auxiliary(), Synchronous());
  DmaStartChain(&chain, cs);
  return WaitForProgramDone(cs, kDmaTimeoutProgram, &chain.status, DMA_VirtToPhys(&chain.failure));
}

// An erase sends a row address only, that of the block's first page: block 5 at 64 sectors is row
// 320 = 0x140, sent as 40 01 00.
BOOL CSPNAND_EraseBlock(DWORD cs, DWORD block) {
  const DWORD row = block * g_commandLayerNandInfo.sectorsPerBlock;
  EraseChain& chain = *g_dmaChains.erase;
  chain.commandBytes[1] = static_cast<BYTE>(row);
  chain.commandBytes[2] = static_cast<BYTE>(row >> 8);
  chain.commandBytes[3] = static_cast<BYTE>(row >> 16);
  chain.status = kNandStatusFail;
  BuildEraseChain(cs, g_commandLayerNandInfo.rowAddressBytes);
  DmaStartChain(&chain, cs);
  if (!WaitForProgramDone(cs, kDmaTimeoutErase, &chain.status, DMA_VirtToPhys(&chain.failure))) return FALSE;
  // What the block held, readable or not, is gone.
  const DWORD tracked = TrackedBlock(cs, block);
  // Reached only after a successful erase; a failed one keeps the mark.
  if (tracked < kTrackedBlocks) g_uncorrectableBlocks.reset(tracked);
  return TRUE;
}

// The order matters: the status byte is judged only after the chain has ended properly and the
// chip select's ready bit is set.
BOOL WaitForProgramDone(DWORD cs, DWORD timeoutCount, const BYTE* status, DWORD failureTerminator) {
  if (!DmaWaitComplete(timeoutCount, cs) || DmaEndedAt(cs, failureTerminator)) {
    NKDbgPrintfW(u"-WaitForProgramDone(FALSE)\r\n");
    return FALSE;
  }
  const DWORD ready = BF_GPMI_STAT_READY_BUSY.Bit(cs);
  DWORD polls = 0;
  while ((INREG32(Register(g_nandController.gpmi, HW_GPMI_STAT)) & ready) == 0) {
    if (++polls > kReadyPolls) {
      NandError(kCspnandSourcePath, u"Status is still busy after timeout is triggered!\r\n");
      return FALSE;
    }
  }
  if (*status & kNandStatusFail) {
    NandError(kCspnandSourcePath, u"NAND status 0x%02x reports a failed program or erase\r\n", DWORD{*status});
    return FALSE;
  }
  return TRUE;
}

// The handle serves only for the message and the check; what is released is the global state of
// the driver.
BOOL FMD_Deinit(void* handle) {
  NandError(kCspnandSourcePath, u"FMD_Deinit: FMD Driver is unloading (%x)\r\n", static_cast<DWORD>(reinterpret_cast<uintptr_t>(handle)));
  if (handle == nullptr) NandDebugCheckFailed(kCspnandSourcePath);
  BBT_Release();
  ReleaseController();
  return TRUE;
}

// Unlike FMD_Deinit, leaves the bad-block table alone.
void CSPNAND_Release() { ReleaseController(); }
