/*
 * Drives the APBH DMA engine for the NAND code: resets the block, starts a descriptor chain on a
 * channel and polls for its end. ApbhDmaInit runs once at bring-up; afterwards each transfer is
 * DmaStartChain, then DmaWaitComplete, then DmaEndedAt to learn which terminator the chain
 * reached. The command-complete bit in CTRL1 links start and wait: the start clears it, the wait
 * looks for it and clears it again. Single bits are mostly changed through the SET and CLR
 * aliases, which leave other channels' bits untouched without a read first.
 */
#include "src/imx7/ddk_apbhdma.h"

#include "ce/windows.h"
#include "src/imx7/dma_memory.h"
#include "src/imx7/nand_controller.h"
#include "src/imx7/nand_registers.h"

namespace {

// Looks up the window pointer at every use, so the window must be mapped before the call.
volatile DWORD* Apbh(DWORD offset) { return Register(g_nandController.apbh, offset); }
volatile DWORD* Gpmi(DWORD offset) { return Register(g_nandController.gpmi, offset); }

// Validates the channel for one of the operations below, with both lines on failure.
bool CheckChannel(DWORD channel) {
  if (ApbhDmaValidChan(channel)) return true;
  NandError(kApbhDmaSourcePath, u"Channel validation failed!\r\n");
  return false;
}

// Polls until (CTRL0 & mask) == value, at most kApbhResetPolls times.
bool WaitCtrl0(DWORD mask, DWORD value) {
  for (DWORD polls = 0; polls < kApbhResetPolls; ++polls) {
    if ((INREG32(Apbh(HW_APBH_CTRL0)) & mask) == value) return true;
  }
  // The poll limit keeps a block that never answers from hanging the bring-up.
  return false;
}

}  // namespace

BOOL ApbhDmaValidChan(DWORD channel) {
  if (channel < kApbhChannelCount) return TRUE;
  NandError(kApbhDmaSourcePath, u"ApbhDmaValidChan..%d is Invalid channel!\r\n", static_cast<int>(channel));
  return FALSE;
}

// `gate` TRUE stops the channel's clock, FALSE lets it run. Maps the APBH window itself when that
// has not been done yet.
BOOL ApbhDmaSetClkGate(DWORD channel, BOOL gate) {
  if (!CheckChannel(channel)) return FALSE;
  if (g_nandController.apbh == nullptr) {
    g_nandController.apbh = static_cast<volatile DWORD*>(MapPhysical(kApbhPhysicalBase, kRegisterWindowBytes));
    if (g_nandController.apbh == nullptr) return FALSE;
  }
  OUTREG32(Apbh(HW_APBH_CTRL0 + (gate ? kSetAlias : kClrAlias)), BF_APBH_CTRL0_CLKGATE_CHANNEL.Bit(channel));
  return TRUE;
}

BOOL ApbhDmaEnableIrq(DWORD channel, BOOL enable) {
  if (!CheckChannel(channel)) return FALSE;
  OUTREG32(Apbh(HW_APBH_CTRL1 + (enable ? kSetAlias : kClrAlias)), BF_APBH_CTRL1_CH_CMDCMPLT_IRQ_EN.Bit(channel));
  return TRUE;
}

BOOL ApbhDmaResetChan(DWORD channel, BOOL set) {
  if (!CheckChannel(channel)) return FALSE;
  OUTREG32(Apbh(HW_APBH_CHANNEL_CTRL + (set ? kSetAlias : kClrAlias)), BF_APBH_CHANNEL_CTRL_RESET_CHANNEL.Bit(channel));
  return TRUE;
}

BOOL ApbhDmaInit() {
  // Reset and gate are first released, so that the CLKGATE bit polled for below comes from this
  // reset and was not already set.
  OUTREG32(Apbh(HW_APBH_CTRL0 + kClrAlias), BM_APBH_CTRL0_SFTRST);
  OUTREG32(Apbh(HW_APBH_CTRL0 + kClrAlias), BM_APBH_CTRL0_CLKGATE);
  OUTREG32(Apbh(HW_APBH_CTRL0 + kSetAlias), BM_APBH_CTRL0_SFTRST);
  // The block gates its clock once the soft reset has taken effect.
  if (!WaitCtrl0(BM_APBH_CTRL0_CLKGATE, BM_APBH_CTRL0_CLKGATE)) return FALSE;
  // Leaves the block out of reset with its clock running, as channel operations need it.
  OUTREG32(Apbh(HW_APBH_CTRL0 + kClrAlias), BM_APBH_CTRL0_SFTRST);
  OUTREG32(Apbh(HW_APBH_CTRL0 + kClrAlias), BM_APBH_CTRL0_CLKGATE);
  return TRUE;
}

// `descriptor` is a physical address, and 0 is refused. The clock must run before the channel
// registers are written.
BOOL ApbhDmaStart(DWORD channel, DWORD descriptor, DWORD increment) {
  if (!CheckChannel(channel)) return FALSE;
  if (!ApbhDmaSetClkGate(channel, FALSE)) {
    NandError(kApbhDmaSourcePath, u"DDKApbhDmaInitChan.. failed to set the channel CLKGATE!\r\n");
    return FALSE;
  }
  if (descriptor == 0) {
    NandError(kApbhDmaSourcePath, u"DDKApbhStartDma failed!\r\n");
    return FALSE;
  }
  // Must precede the semaphore write, because raising the semaphore is what sets the channel going
  // on this descriptor.
  OUTREG32(Apbh(ApbhChannelRegister(channel, HW_APBH_CHn_NXTCMDAR)), descriptor);
  volatile DWORD* sema = Apbh(ApbhChannelRegister(channel, HW_APBH_CHn_SEMA));
  OUTREG32(sema, (INREG32(sema) & ~BF_APBH_CHn_SEMA_INCREMENT_SEMA.Mask()) | BF_APBH_CHn_SEMA_INCREMENT_SEMA.Put(increment));
  return TRUE;
}

void DmaStartChain(const void* chain, DWORD channel) {
  volatile DWORD* channelCtrl = Apbh(HW_APBH_CHANNEL_CTRL);
  // Keeps the freeze bits of all channels but writes the reset field anew, with only this
  // channel's bit set. The channel thus drops what an earlier chain left before it gets a new
  // descriptor.
  OUTREG32(channelCtrl, (INREG32(channelCtrl) & BF_APBH_CHANNEL_CTRL_FREEZE_CHANNEL.Mask()) |
                            BF_APBH_CHANNEL_CTRL_RESET_CHANNEL.Bit(channel));
  // A completion still pending from an earlier chain would make DmaWaitComplete return at once.
  OUTREG32(Apbh(HW_APBH_CTRL1 + kClrAlias), BF_APBH_CTRL1_CH_CMDCMPLT_IRQ.Bit(channel));
  // The result is not passed on; a start that was refused shows up as a timeout in
  // DmaWaitComplete.
  ApbhDmaStart(channel, DMA_VirtToPhys(chain), 1);
}

// `timeoutCount` counts register polls, not a unit of time; 0 fails without looking at the
// register.
BOOL DmaWaitComplete(DWORD timeoutCount, DWORD channel) {
  if (!CheckChannel(channel)) return FALSE;
  const DWORD mask = BF_APBH_CTRL1_CH_CMDCMPLT_IRQ.Bit(channel);
  for (DWORD polls = 0; polls < timeoutCount; ++polls) {
    if (INREG32(Apbh(HW_APBH_CTRL1)) & mask) {
      OUTREG32(Apbh(HW_APBH_CTRL1 + kClrAlias), mask);
      return TRUE;
    }
  }
  ApbhDmaResetChan(channel, FALSE);
  NKDbgPrintfW(u"DMA Wait timeout!\r\n");
  NKDbgPrintfW(u"GPMI_DEBUG = 0x%x.\r\n", INREG32(Gpmi(HW_GPMI_DEBUG)));
  NKDbgPrintfW(u"GPMI_DEBUG2 = 0x%x.\r\n", INREG32(Gpmi(HW_GPMI_DEBUG2)));
  NKDbgPrintfW(u"GPMI_DEBUG3 = 0x%x.\r\n", INREG32(Gpmi(HW_GPMI_DEBUG3)));
  return FALSE;
}

// Meant for after DmaWaitComplete, as the current-descriptor register moves on while a chain runs.
// `terminator` is a physical address, such as that of a chain's failure descriptor. An invalid
// channel also gives FALSE.
BOOL DmaEndedAt(DWORD channel, DWORD terminator) {
  if (!CheckChannel(channel)) return FALSE;
  return INREG32(Apbh(ApbhChannelRegister(channel, HW_APBH_CHn_CURCMDAR))) == terminator;
}
