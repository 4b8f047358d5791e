// Registers of the i.MX7 NAND controller blocks the driver programs: APBH
// DMA, GPMI and BCH. Offsets are byte offsets from each block's base; a
// register with SET/CLR aliases has them at +4 and +8.
#pragma once

#include "ce/types.h"

constexpr DWORD kApbhPhysicalBase = 0x33000000;
constexpr DWORD kGpmiPhysicalBase = 0x33002000;
constexpr DWORD kBchPhysicalBase = 0x33004000;
constexpr DWORD kRegisterWindowBytes = 0x1000;

constexpr DWORD kSetAlias = 0x4;
constexpr DWORD kClrAlias = 0x8;

// APBH DMA.
constexpr DWORD HW_APBH_CTRL0 = 0x000;
constexpr DWORD BM_APBH_CTRL0_SFTRST = 0x80000000;
constexpr DWORD BM_APBH_CTRL0_CLKGATE = 0x40000000;
constexpr DWORD HW_APBH_CTRL1 = 0x010;  // bits 15-0 command complete, 31-16 interrupt enable
constexpr DWORD HW_APBH_CHANNEL_CTRL = 0x030;  // bits 31-16 channel reset, 15-0 freeze
constexpr DWORD kApbhChannelBase = 0x100;
constexpr DWORD kApbhChannelStride = 0x70;
constexpr DWORD HW_APBH_CHn_CURCMDAR = 0x00;
constexpr DWORD HW_APBH_CHn_NXTCMDAR = 0x10;
constexpr DWORD HW_APBH_CHn_CMD = 0x20;
constexpr DWORD HW_APBH_CHn_BAR = 0x30;
constexpr DWORD HW_APBH_CHn_SEMA = 0x40;
constexpr DWORD BM_APBH_CHn_SEMA_INCREMENT = 0x000000FF;
constexpr DWORD kApbhChannelCount = 16;
constexpr DWORD ApbhChannelRegister(DWORD channel, DWORD reg) {
  return kApbhChannelBase + channel * kApbhChannelStride + reg;
}

// GPMI.
constexpr DWORD HW_GPMI_CTRL0 = 0x000;
constexpr DWORD BM_GPMI_CTRL0_SFTRST = 0x80000000;
constexpr DWORD BM_GPMI_CTRL0_CLKGATE = 0x40000000;
constexpr DWORD HW_GPMI_ECCCTRL = 0x020;
constexpr DWORD BM_GPMI_ECCCTRL_ECC_CMD = 0x00006000;
constexpr DWORD BM_GPMI_ECCCTRL_ENABLE_ECC = 0x00001000;
constexpr DWORD BM_GPMI_ECCCTRL_BUFFER_MASK = 0x000001FF;
constexpr DWORD HW_GPMI_CTRL1 = 0x060;
constexpr DWORD HW_GPMI_TIMING0 = 0x070;
constexpr DWORD HW_GPMI_TIMING1 = 0x080;
constexpr DWORD HW_GPMI_TIMING2 = 0x090;
constexpr DWORD HW_GPMI_DATA = 0x0A0;
constexpr DWORD HW_GPMI_STAT = 0x0B0;
constexpr DWORD BM_GPMI_STAT_PRESENT = 0x00000001;
constexpr DWORD BM_GPMI_STAT_READY_CE0 = 0x01000000;  // ready of chip select n at bit 24 + n
constexpr DWORD HW_GPMI_DEBUG = 0x0C0;
constexpr DWORD HW_GPMI_DEBUG2 = 0x0E0;
constexpr DWORD HW_GPMI_DEBUG3 = 0x0F0;
constexpr DWORD HW_GPMI_READ_DDR_DLL_CTRL = 0x100;
constexpr DWORD HW_GPMI_WRITE_DDR_DLL_CTRL = 0x110;
constexpr DWORD HW_GPMI_READ_DDR_DLL_STS = 0x120;
constexpr DWORD HW_GPMI_WRITE_DDR_DLL_STS = 0x130;
// GPMI_DEBUG event bits of chip select n; each toggles on its event.
constexpr DWORD GpmiDebugCommandEnd(DWORD cs) { return 1u << cs; }
constexpr DWORD GpmiDebugDmaRequest(DWORD cs) { return 1u << (8 + cs); }
constexpr DWORD GpmiDebugSense(DWORD cs) { return 1u << (16 + cs); }
constexpr DWORD GpmiDebugWaitForReadyEnd(DWORD cs) { return 1u << (24 + cs); }

// BCH.
constexpr DWORD HW_BCH_CTRL = 0x000;
constexpr DWORD BM_BCH_CTRL_SFTRST = 0x80000000;
constexpr DWORD BM_BCH_CTRL_CLKGATE = 0x40000000;
constexpr DWORD BM_BCH_CTRL_COMPLETE_IRQ = 0x00000001;
constexpr DWORD HW_BCH_STATUS0 = 0x010;
constexpr DWORD BM_BCH_STATUS0_UNCORRECTABLE = 0x00000004;
constexpr DWORD BM_BCH_STATUS0_CORRECTED = 0x00000008;
constexpr DWORD HW_BCH_MODE = 0x020;
constexpr DWORD BM_BCH_MODE_ERASE_THRESHOLD = 0x000000FF;
constexpr DWORD HW_BCH_LAYOUTSELECT = 0x070;
constexpr DWORD HW_BCH_FLASH0LAYOUT0 = 0x080;
constexpr DWORD HW_BCH_FLASH0LAYOUT1 = 0x090;

// A register of a mapped block.
inline volatile DWORD* Register(volatile DWORD* base, DWORD offset) { return base + offset / sizeof(DWORD); }
