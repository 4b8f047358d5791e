// Registers of the i.MX7 APBH DMA block, offsets from its base. CTRL0,
// CTRL1, CTRL2 and CHANNEL_CTRL have SET and CLR aliases at +4 and +8.
#pragma once

#include "src/imx7/register_field.h"

constexpr DWORD HW_APBH_CTRL0 = 0x000;
constexpr DWORD BM_APBH_CTRL0_SFTRST = 0x80000000;
constexpr DWORD BM_APBH_CTRL0_CLKGATE = 0x40000000;  // the block's clock gate
constexpr RegisterField BF_APBH_CTRL0_CLKGATE_CHANNEL{0, 16};
constexpr DWORD HW_APBH_CTRL1 = 0x010;
constexpr RegisterField BF_APBH_CTRL1_CH_CMDCMPLT_IRQ{0, 16};  // completion flag per channel
constexpr RegisterField BF_APBH_CTRL1_CH_CMDCMPLT_IRQ_EN{16, 16};
constexpr DWORD HW_APBH_CTRL2 = 0x020;
constexpr RegisterField BF_APBH_CTRL2_CH_ERROR_IRQ{0, 16};
constexpr RegisterField BF_APBH_CTRL2_CH_ERROR_STATUS{16, 16};
constexpr DWORD HW_APBH_CHANNEL_CTRL = 0x030;
constexpr RegisterField BF_APBH_CHANNEL_CTRL_FREEZE_CHANNEL{0, 16};
constexpr RegisterField BF_APBH_CHANNEL_CTRL_RESET_CHANNEL{16, 16};

// Per channel n at kApbhChannelBase + n * kApbhChannelStride.
constexpr DWORD kApbhChannelBase = 0x100;
constexpr DWORD kApbhChannelStride = 0x70;
constexpr DWORD kApbhChannelCount = 16;
constexpr DWORD HW_APBH_CHn_CURCMDAR = 0x00;
constexpr DWORD HW_APBH_CHn_NXTCMDAR = 0x10;
constexpr DWORD HW_APBH_CHn_CMD = 0x20;
constexpr DWORD HW_APBH_CHn_BAR = 0x30;
constexpr DWORD HW_APBH_CHn_SEMA = 0x40;
constexpr RegisterField BF_APBH_CHn_SEMA_INCREMENT_SEMA{0, 8};
constexpr RegisterField BF_APBH_CHn_SEMA_PHORE{16, 8};  // the current count
constexpr DWORD HW_APBH_CHn_DEBUG1 = 0x50;
constexpr DWORD HW_APBH_CHn_DEBUG2 = 0x60;
constexpr DWORD ApbhChannelRegister(DWORD channel, DWORD reg) {
  return kApbhChannelBase + channel * kApbhChannelStride + reg;
}
