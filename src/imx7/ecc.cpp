/*
 * Drives the BCH and GPMI blocks by direct register access. The enable, layout and reset functions
 * bring them up; after a page read BCH_CheckEcc waits for the verdict and BCH_FillErasedChunks
 * restores chunks reported as erased. For a synchronous interface, IsOnfiNand or IsToggleNand must
 * match the chip ID first, because that stores the g_syncRecord row which OnfiSyncSetup or
 * ToggleSetup reads. The Gpmi send and wait functions issue commands without DMA and follow event
 * bits that toggle in the debug register.
 */
#include "src/imx7/ecc.h"

#include <bit>
#include <cstring>
#include <iterator>

#include "ce/windows.h"
#include "src/imx7/nand_controller.h"
#include "src/imx7/nand_registers.h"

namespace {

const SyncNandRecord kOnfiTable[] = {
    {{0x2C, 0x88, 0x04, 0x4B}, 2, 3, 3, 0x0500, {3, 5, 4, 2, 4, 6}, 4, 0xEF, 0x01, 0xFF, 5},
};
const SyncNandRecord kToggleTable[] = {
    {{0xEC, 0xD7, 0x14, 0x76}, 1, 1, 1, 0x0500, {2, 1, 4, 3, 4, 6}, 0x0C, 0, 0, 0, 0},
};

// Copy of the last matched row, from either table. It is all zero before the first match, and a
// failed match leaves the earlier row in place.
SyncNandRecord g_syncRecord;

volatile DWORD* Bch(DWORD offset) { return Register(g_nandController.bch, offset); }
volatile DWORD* Gpmi(DWORD offset) { return Register(g_nandController.gpmi, offset); }

// `value` is masked too, so an oversized setting cannot spill into neighbouring fields.
void ReplaceBits(DWORD offset, DWORD mask, DWORD value) {
  volatile DWORD* reg = Gpmi(offset);
  OUTREG32(reg, (INREG32(reg) & ~mask) | (value & mask));
}

bool WaitGpmiCtrl0(DWORD mask, DWORD value) {
  for (DWORD polls = 0; polls < kGpmiResetPolls; ++polls) {
    if ((INREG32(Gpmi(HW_GPMI_CTRL0)) & mask) == value) return true;
  }
  return false;
}

bool MatchRow(const SyncNandRecord* table, size_t rows, const BYTE id[4]) {
  for (size_t i = 0; i < rows; ++i) {
    if (std::memcmp(table[i].id, id, 4) == 0) {
      g_syncRecord = table[i];
      return true;
    }
  }
  return false;
}

void BusyTimeoutStep(const SyncNandRecord& r) {
  ReplaceBits(HW_GPMI_TIMING1, BF_GPMI_TIMING1_BUSY_TIMEOUT.Mask(), BF_GPMI_TIMING1_BUSY_TIMEOUT.Put(r.busyTimeout));
}

void TimingStep(const SyncNandRecord& r) {
  ReplaceBits(HW_GPMI_TIMING0,
              BF_GPMI_TIMING0_ADDRESS_SETUP.Mask() | BF_GPMI_TIMING0_DATA_HOLD.Mask() | BF_GPMI_TIMING0_DATA_SETUP.Mask(),
              BF_GPMI_TIMING0_ADDRESS_SETUP.Put(r.addressSetup) | BF_GPMI_TIMING0_DATA_HOLD.Put(r.dataHold) |
                  BF_GPMI_TIMING0_DATA_SETUP.Put(r.dataSetup));
  BusyTimeoutStep(r);
}

// Pairs kFields with r.timing2 by index, so the order of both must agree. The ONFI row {3, 5, 4,
// 2, 4, 6} gives read latency 3, CE delay 5, preamble 4 and so on.
void Timing2Step(const SyncNandRecord& r) {
  static constexpr RegisterField kFields[] = {BF_GPMI_TIMING2_READ_LATENCY,    BF_GPMI_TIMING2_CE_DELAY,
                                              BF_GPMI_TIMING2_PREAMBLE_DELAY,  BF_GPMI_TIMING2_POSTAMBLE_DELAY,
                                              BF_GPMI_TIMING2_CMDADD_PAUSE,    BF_GPMI_TIMING2_DATA_PAUSE};
  static_assert(std::size(kFields) == sizeof r.timing2);
  DWORD mask = 0;
  DWORD value = 0;
  for (size_t i = 0; i < std::size(kFields); ++i) {
    mask |= kFields[i].Mask();
    value |= kFields[i].Put(r.timing2[i]);
  }
  ReplaceBits(HW_GPMI_TIMING2, mask, value);
}

// Clears the mode bit and only adds the rest, so bits set earlier, such as the clock divider,
// survive a second call.
void Ctrl1Step(DWORD setBits) {
  volatile DWORD* ctrl1 = Gpmi(HW_GPMI_CTRL1);
  OUTREG32(ctrl1, (INREG32(ctrl1) & ~BM_GPMI_CTRL1_GPMI_MODE) | setBits);
}
constexpr DWORD kCtrl1ToggleBits =
    BM_GPMI_CTRL1_TIMEOUT_IRQ_EN | BM_GPMI_CTRL1_DEV_RESET | BM_GPMI_CTRL1_ATA_IRQRDY_POLARITY;
constexpr DWORD kCtrl1OnfiBits = kCtrl1ToggleBits | BF_GPMI_CTRL1_WRN_DLY_SEL.Put(3);

void SetGpmiBits(DWORD offset, DWORD bits) { OUTREG32(Gpmi(offset), INREG32(Gpmi(offset)) | bits); }
void ClearGpmiBits(DWORD offset, DWORD bits) { OUTREG32(Gpmi(offset), INREG32(Gpmi(offset)) & ~bits); }

// The update interval and delay target are set before the reset pulse, so the line starts locking
// with its final settings.
void ConfigureDelayLine(DWORD control) {
  SetGpmiBits(control, BM_GPMI_DDR_DLL_CTRL_REFCLK_ON);
  SetGpmiBits(control, BM_GPMI_DDR_DLL_CTRL_ENABLE);
  ReplaceBits(control, BF_GPMI_DDR_DLL_CTRL_SLV_UPDATE_INT.Mask(), BF_GPMI_DDR_DLL_CTRL_SLV_UPDATE_INT.Put(2));
  ReplaceBits(control, BF_GPMI_DDR_DLL_CTRL_SLV_DLY_TARGET.Mask(), BF_GPMI_DDR_DLL_CTRL_SLV_DLY_TARGET.Put(7));
  SetGpmiBits(control, BM_GPMI_DDR_DLL_CTRL_RESET);
  ClearGpmiBits(control, BM_GPMI_DDR_DLL_CTRL_RESET);
}

constexpr DWORD kDllLocked = BM_GPMI_DDR_DLL_STS_SLV_LOCK | BM_GPMI_DDR_DLL_STS_REF_LOCK;

// Polls a delay-line status until it reports lock; `waiting` is logged at
// every unsuccessful poll when given.
bool WaitDelayLineLock(DWORD status, LPCWSTR waiting) {
  for (DWORD polls = 0; polls < kDllLockPolls; ++polls) {
    if ((INREG32(Gpmi(status)) & kDllLocked) == kDllLocked) return true;
    if (waiting != nullptr) NKDbgPrintfW(waiting);
  }
  NandError(kEccSourcePath, u"DDR delay line did not lock\r\n");
  return false;
}

// The bit pulsed is SLV_FORCE_UPD, not RESET. Callers do this only after WaitDelayLineLock has
// succeeded.
void PulseDelayLineReset(DWORD control) {
  SetGpmiBits(control, BM_GPMI_DDR_DLL_CTRL_SLV_FORCE_UPD);
  ClearGpmiBits(control, BM_GPMI_DDR_DLL_CTRL_SLV_FORCE_UPD);
}

// Waits for a GPMI_DEBUG event bit to toggle from `reference`, which then
// takes the new value. FALSE (after `message`) when it does not.
bool WaitEvent(DWORD* reference, DWORD bit, LPCWSTR message) {
  // Events flip their debug bit rather than set it, so the target is the inverse of the last seen
  // state: if the bit was 1, the wait is for 0. A time-out leaves the reference as it was.
  if (gpmi_poll_debug(bit, ~*reference, kGpmiPioTicks) == 0) {
    NKDbgPrintfW(message);
    return false;
  }
  *reference ^= bit;
  return true;
}

// A programmed-I/O command: started at once (RUN), 8-bit words.
DWORD PioCommand(DWORD cs, DWORD mode, DWORD address, BOOL lock) {
  return BM_GPMI_CTRL0_RUN | (lock ? BM_GPMI_CTRL0_LOCK_CS : 0) | BF_GPMI_CTRL0_COMMAND_MODE.Put(mode) |
         BM_GPMI_CTRL0_WORD_LENGTH | BF_GPMI_CTRL0_CS.Put(cs) | BF_GPMI_CTRL0_ADDRESS.Put(address);
}

const char16_t kDmaReqTimeout[] = u"ERROR: timed out polling for dmareq\r\n";
const char16_t kCmdEndTimeout[] = u"ERROR: timed out polling for cmd end\r\n";

}  // namespace

void BCH_Enable() {
  if (INREG32(Bch(HW_BCH_CTRL)) & (BM_BCH_CTRL_SFTRST | BM_BCH_CTRL_CLKGATE)) {
    OUTREG32(Bch(HW_BCH_CTRL + kClrAlias), BM_BCH_CTRL_SFTRST | BM_BCH_CTRL_CLKGATE);
  }
}

// Only a 2048-byte page with 112 spare bytes, 2160 in all, is programmed. Any other size is logged
// and leaves the layout and erase threshold as they were; LAYOUTSELECT is zeroed in both cases.
void BCH_SetLayout(DWORD bytesPerPage, DWORD spareBytes) {
  if (bytesPerPage == 2048 && spareBytes == 112) {
    OUTREG32(Bch(HW_BCH_FLASH0LAYOUT0), kBchFlash0Layout0);
    OUTREG32(Bch(HW_BCH_FLASH0LAYOUT1), kBchFlash0Layout1);
    OUTREG32(Bch(HW_BCH_MODE), BF_BCH_MODE_ERASE_THRESHOLD.Put(kBchEraseThreshold));
  } else {
    NKDbgPrintfW(u"Unsuppored NAND\r\n");
  }
  OUTREG32(Bch(HW_BCH_LAYOUTSELECT), 0);
}

// TRUE means the page completed without an uncorrectable error. FALSE has two causes, told apart
// by `uncorrectable`: TRUE for a page beyond correction, FALSE when no completion came within the
// poll limit.
BOOL BCH_CheckEcc(BOOL* uncorrectable) {
  *uncorrectable = FALSE;
  bool complete = false;
  for (DWORD polls = 0; polls < kBchCompletePolls && !complete; ++polls) {
    complete = (INREG32(Bch(HW_BCH_CTRL)) & BM_BCH_CTRL_COMPLETE_IRQ) != 0;
  }
  if (!complete) {
    struct DumpLine {
      LPCWSTR format;
      DWORD offset;
    };
    static const DumpLine kDump[] = {
        {u"ECC Timeout\r\n", 0},
        {u"HW_BCH_CTRL_RD=0x%x\r\n", HW_BCH_CTRL},
        {u"HW_BCH_STATUS0_RD=0x%x\r\n", HW_BCH_STATUS0},
        {u"HW_BCH_FLASH0LAYOUT0_RD=0x%x\r\n", HW_BCH_FLASH0LAYOUT0},
        {u"HW_BCH_FLASH0LAYOUT1_RD=0x%x\r\n", HW_BCH_FLASH0LAYOUT1},
        {u"HW_BCH_LAYOUTSELECT_RD=0x%x\r\n", HW_BCH_LAYOUTSELECT},
    };
    for (const DumpLine& line : kDump) {
      NandError(kEccSourcePath, line.format, INREG32(Bch(line.offset)));
    }
  }
  // Without a completion STATUS0 still holds the previous page's verdict:
  // the page counts as unread.
  BOOL result = complete ? TRUE : FALSE;
  if (complete) {
    const DWORD status = INREG32(Bch(HW_BCH_STATUS0));
    if (status & BM_BCH_STATUS0_CORRECTED) NKDbgPrintfW(u"BM_ECC8_STATUS0_CORRECTED\r\n");
    if (status & BM_BCH_STATUS0_UNCORRECTABLE) {
      NandError(kEccSourcePath, u"Uncorrectable ECC errors found!\r\n");
      *uncorrectable = TRUE;
      result = FALSE;
    }
  }
  // Clears the completion flag on every path, or the next page's poll would see this one's flag
  // and read STATUS0 too early.
  OUTREG32(Bch(HW_BCH_CTRL + kClrAlias), BM_BCH_CTRL_COMPLETE_IRQ);
  OUTREG32(Bch(HW_BCH_CTRL + kSetAlias), 0);
  return result;
}

// The status bytes of the chunks follow the metadata in `auxiliary`. A chunk can count as erased
// although a few bits read 0, so it is overwritten with 0xFF and the zero bits are counted for the
// return value. Call it before another page is decoded, since it reads STATUS0 again.
DWORD BCH_FillErasedChunks(BYTE* data, BYTE* auxiliary) {
  const BYTE* statuses = auxiliary + kBchMetadataBytes;
  DWORD zeroBits = 0;
  for (DWORD k = 0; k < kBchChunks; ++k) {
    if (statuses[k] != kBchChunkErased) continue;
    const auto fill = [&zeroBits](BYTE* bytes, DWORD count) {
      for (DWORD i = 0; i < count; ++i) {
        // A byte of 0xFE has seven ones, so it adds 8 - 7 = 1.
        zeroBits += 8 - static_cast<DWORD>(std::popcount(static_cast<unsigned>(bytes[i])));
        bytes[i] = 0xFF;
      }
    };
    fill(data + k * kBchChunkBytes, kBchChunkBytes);
    // The metadata is handled with chunk 0 and shares that chunk's status.
    if (k == 0) fill(auxiliary, kBchMetadataBytes);
  }
  // The engine's own corrections have been logged with the verdict.
  if (zeroBits != 0 && (INREG32(Bch(HW_BCH_STATUS0)) & BM_BCH_STATUS0_CORRECTED) == 0) {
    NKDbgPrintfW(u"BM_ECC8_STATUS0_CORRECTED\r\n");
  }
  return zeroBits;
}

// Each step waits for the block to confirm it. After SFTRST is set the hardware raises CLKGATE by
// itself, which shows that the reset took hold; only then are both bits cleared. Any wait that
// runs out of polls gives FALSE.
BOOL GPMI_SoftReset() {
  const DWORD both = BM_GPMI_CTRL0_SFTRST | BM_GPMI_CTRL0_CLKGATE;
  OUTREG32(Gpmi(HW_GPMI_CTRL0 + kClrAlias), both);
  if (!WaitGpmiCtrl0(both, 0)) return FALSE;
  OUTREG32(Gpmi(HW_GPMI_CTRL0 + kSetAlias), BM_GPMI_CTRL0_SFTRST);
  if (!WaitGpmiCtrl0(BM_GPMI_CTRL0_CLKGATE, BM_GPMI_CTRL0_CLKGATE)) return FALSE;
  OUTREG32(Gpmi(HW_GPMI_CTRL0 + kClrAlias), both);
  return WaitGpmiCtrl0(BM_GPMI_CTRL0_SFTRST, 0) ? TRUE : FALSE;
}

// An absent block gives FALSE with `resetStuck` FALSE; a failed reset handshake gives FALSE with
// it TRUE. Timing is written after the reset, which would otherwise wipe it.
BOOL GPMI_Init(BOOL* resetStuck) {
  *resetStuck = FALSE;
  if ((INREG32(Gpmi(HW_GPMI_STAT)) & BM_GPMI_STAT_PRESENT) == 0) return FALSE;
  if (!GPMI_SoftReset()) {
    *resetStuck = TRUE;
    return FALSE;
  }
  GPMI_SetTiming();
  return TRUE;
}

void GPMI_SetTiming() {
  OUTREG32(Gpmi(HW_GPMI_TIMING0), kGpmiTiming0);
  OUTREG32(Gpmi(HW_GPMI_TIMING1), kGpmiTiming1);
}

BOOL IsOnfiNand(const BYTE id[4]) { return MatchRow(kOnfiTable, std::size(kOnfiTable), id) ? TRUE : FALSE; }
BOOL IsToggleNand(const BYTE id[4]) { return MatchRow(kToggleTable, std::size(kToggleTable), id) ? TRUE : FALSE; }

// Returns the tick of the match, counted from 1 so that 0 can mean time-out. A limit of 3 allows
// two reads, at ticks 1 and 2; a limit of 0 or 1 allows none.
DWORD gpmi_poll_debug(DWORD mask, DWORD value, DWORD limit) {
  DWORD tick = 1;
  for (; tick < limit; ++tick) {
    if ((INREG32(Gpmi(HW_GPMI_DEBUG)) & mask) == (value & mask)) return tick;
  }
  NKDbgPrintfW(u"gpmi_poll_debug: no match found; timed out after %d ticks\r\n", static_cast<int>(tick));
  return 0;
}

void GpmiSendCommand(DWORD cs, BYTE command, BOOL lock) {
  // Read before CTRL0 is written, because RUN starts the command at once and an event could flip
  // its bit before the reference was taken.
  DWORD reference = INREG32(Gpmi(HW_GPMI_DEBUG));
  OUTREG32(Gpmi(HW_GPMI_CTRL0), PioCommand(cs, BV_GPMI_CTRL0_COMMAND_MODE_WRITE, BV_GPMI_CTRL0_ADDRESS_CLE, lock) |
                                     BF_GPMI_CTRL0_XFER_COUNT.Put(1));
  WaitEvent(&reference, BF_GPMI_DEBUG_DMAREQ.Bit(cs), kDmaReqTimeout);
  OUTREG32(Gpmi(HW_GPMI_DATA), command);
  WaitEvent(&reference, BF_GPMI_DEBUG_CMD_END.Bit(cs), kCmdEndTimeout);
}

void GpmiSendCommandAddress(DWORD cs, BYTE command, BYTE address, BOOL lock) {
  DWORD reference = INREG32(Gpmi(HW_GPMI_DEBUG));
  OUTREG32(Gpmi(HW_GPMI_CTRL0), PioCommand(cs, BV_GPMI_CTRL0_COMMAND_MODE_WRITE, BV_GPMI_CTRL0_ADDRESS_CLE, lock) |
                                     BM_GPMI_CTRL0_ADDRESS_INCREMENT | BF_GPMI_CTRL0_XFER_COUNT.Put(2));
  WaitEvent(&reference, BF_GPMI_DEBUG_DMAREQ.Bit(cs), kDmaReqTimeout);
  // The low byte leaves first, so command 0xEF with address 0x01 is written as 0x01EF; the address
  // increment moves the second byte from CLE to ALE.
  OUTREG32(Gpmi(HW_GPMI_DATA), DWORD{address} << 8 | command);
  WaitEvent(&reference, BF_GPMI_DEBUG_CMD_END.Bit(cs), kCmdEndTimeout);
}

void GpmiWriteData(DWORD cs, const BYTE* bytes, DWORD count) {
  DWORD reference = INREG32(Gpmi(HW_GPMI_DEBUG));
  OUTREG32(Gpmi(HW_GPMI_CTRL0), PioCommand(cs, BV_GPMI_CTRL0_COMMAND_MODE_WRITE, BV_GPMI_CTRL0_ADDRESS_DATA, FALSE) |
                                     BF_GPMI_CTRL0_XFER_COUNT.Put(count));
  for (DWORD i = 0; i < count; ++i) {
    // DMAREQ flips for each byte, and WaitEvent flips the reference with it, so consecutive bytes
    // wait for opposite levels.
    WaitEvent(&reference, BF_GPMI_DEBUG_DMAREQ.Bit(cs), kDmaReqTimeout);
    OUTREG32(Gpmi(HW_GPMI_DATA), bytes[i]);
  }
  WaitEvent(&reference, BF_GPMI_DEBUG_CMD_END.Bit(cs), kCmdEndTimeout);
}

void GpmiWaitForReady(DWORD cs) {
  DWORD reference = INREG32(Gpmi(HW_GPMI_DEBUG));
  OUTREG32(Gpmi(HW_GPMI_CTRL0), PioCommand(cs, BV_GPMI_CTRL0_COMMAND_MODE_WAIT_FOR_READY, BV_GPMI_CTRL0_ADDRESS_DATA, FALSE));
  WaitEvent(&reference, BF_GPMI_DEBUG_CMD_END.Bit(cs), kCmdEndTimeout);
  WaitEvent(&reference, BF_GPMI_DEBUG_WAIT_FOR_READY_END.Bit(cs), u"ERROR: timed out polling for wait for ready\r\n");
  // The end of the wait does not prove that the chip is ready; SENSE shows that it timed out,
  // which is only logged.
  if (INREG32(Gpmi(HW_GPMI_DEBUG)) & BF_GPMI_DEBUG_SENSE.Bit(cs)) {
    NKDbgPrintfW(u"ERROR: Sense asserted after wait for ready\r\n");
  }
}

// Needs a prior IsOnfiNand match. The chip is reset and switched first, over the asynchronous
// interface, and the controller follows; in the other order Set Features would go out in a mode
// the chip is not yet in. FALSE when a delay line does not lock.
BOOL OnfiSyncSetup(DWORD cs) {
  const SyncNandRecord& r = g_syncRecord;
  TimingStep(r);
  Ctrl1Step(kCtrl1OnfiBits);
  GpmiSendCommand(cs, r.resetCommand, FALSE);
  GpmiWaitForReady(cs);
  // Chip select stays locked after the address so that the four parameter bytes belong to the same
  // command; GpmiWriteData runs without the lock.
  GpmiSendCommandAddress(cs, r.setFeaturesCommand, r.featureAddress, TRUE);
  // The low three bits carry the timing mode and 0x10 selects the synchronous interface: mode 5
  // gives 0x15.
  const BYTE parameters[4] = {static_cast<BYTE>(0x10 | (r.timingMode & 7)), 0, 0, 0};
  GpmiWriteData(cs, parameters, sizeof parameters);
  GpmiWaitForReady(cs);
  NKDbgPrintfW(u"Device now in SSYNC timing mode: %d \r\n", static_cast<int>(r.timingMode));
  SetGpmiBits(HW_GPMI_CTRL1, BM_GPMI_CTRL1_GPMI_CLK_DIV2_EN);
  if (r.timingMode > 5) {
    NKDbgPrintfW(u"Ssync timing mode not supported! Should in range (0,1,2,3,4,5) \r\n");
    NKDbgPrintfW(u"Timing mode not supported! Should in range (0,1,2,3,4,5)\r\n");
  } else {
    Timing2Step(r);
    BusyTimeoutStep(r);
    Ctrl1Step(kCtrl1OnfiBits);
  }
  ClearGpmiBits(HW_GPMI_CTRL1, BM_GPMI_CTRL1_TOGGLE_MODE);
  SetGpmiBits(HW_GPMI_CTRL1, BM_GPMI_CTRL1_SSYNCMODE | BM_GPMI_CTRL1_TIMEOUT_IRQ_EN);
  ConfigureDelayLine(HW_GPMI_READ_DDR_DLL_CTRL);
  ConfigureDelayLine(HW_GPMI_WRITE_DDR_DLL_CTRL);
  if (!WaitDelayLineLock(HW_GPMI_READ_DDR_DLL_STS, u"Wait for READ DDR DLL to lock\r\n") ||
      !WaitDelayLineLock(HW_GPMI_WRITE_DDR_DLL_STS, u"Wait for WRITE DDR DLL to lock\r\n")) {
    return FALSE;
  }
  PulseDelayLineReset(HW_GPMI_READ_DDR_DLL_CTRL);
  PulseDelayLineReset(HW_GPMI_WRITE_DDR_DLL_CTRL);
  return TRUE;
}

// Needs a prior IsToggleNand match. Unlike the ONFI path it sends the chip no command and only
// sets up the controller. The read line is configured, locked and updated before the write line is
// touched; FALSE if either does not lock.
BOOL ToggleSetup() {
  const SyncNandRecord& r = g_syncRecord;
  TimingStep(r);
  Timing2Step(r);
  Ctrl1Step(kCtrl1ToggleBits);
  SetGpmiBits(HW_GPMI_CTRL1, BM_GPMI_CTRL1_TOGGLE_MODE | BM_GPMI_CTRL1_GPMI_CLK_DIV2_EN);
  const DWORD lines[][2] = {{HW_GPMI_READ_DDR_DLL_CTRL, HW_GPMI_READ_DDR_DLL_STS},
                            {HW_GPMI_WRITE_DDR_DLL_CTRL, HW_GPMI_WRITE_DDR_DLL_STS}};
  for (const auto& line : lines) {
    ConfigureDelayLine(line[0]);
    if (!WaitDelayLineLock(line[1], nullptr)) return FALSE;
    PulseDelayLineReset(line[0]);
  }
  NKDbgPrintfW(u"Set to Toggle-mode!\r\n");
  return TRUE;
}
