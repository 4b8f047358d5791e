// Registers of the i.MX7 GPMI NAND controller, offsets from its base.
// CTRL0, ECCCTRL and CTRL1 have SET and CLR aliases at +4 and +8.
#pragma once

#include "src/imx7/register_field.h"

// CTRL0: block control, and the command a DMA descriptor's first PIO word
// (or a programmed-I/O write with RUN) gives the controller.
constexpr DWORD HW_GPMI_CTRL0 = 0x000;
constexpr DWORD BM_GPMI_CTRL0_SFTRST = 1u << 31;
constexpr DWORD BM_GPMI_CTRL0_CLKGATE = 1u << 30;
constexpr DWORD BM_GPMI_CTRL0_RUN = 1u << 29;
constexpr DWORD BM_GPMI_CTRL0_LOCK_CS = 1u << 27;  // keep the NAND selected after the command
constexpr RegisterField BF_GPMI_CTRL0_COMMAND_MODE{24, 2};
constexpr DWORD BV_GPMI_CTRL0_COMMAND_MODE_WRITE = 0;
constexpr DWORD BV_GPMI_CTRL0_COMMAND_MODE_READ = 1;
constexpr DWORD BV_GPMI_CTRL0_COMMAND_MODE_READ_AND_COMPARE = 2;
constexpr DWORD BV_GPMI_CTRL0_COMMAND_MODE_WAIT_FOR_READY = 3;
constexpr DWORD BM_GPMI_CTRL0_WORD_LENGTH = 1u << 23;  // set: 8-bit words; clear: 16-bit, the count in words
constexpr RegisterField BF_GPMI_CTRL0_CS{20, 3};
constexpr RegisterField BF_GPMI_CTRL0_ADDRESS{17, 3};  // the bus target of the bytes
constexpr DWORD BV_GPMI_CTRL0_ADDRESS_DATA = 0;
constexpr DWORD BV_GPMI_CTRL0_ADDRESS_CLE = 1;
constexpr DWORD BV_GPMI_CTRL0_ADDRESS_ALE = 2;
constexpr DWORD BM_GPMI_CTRL0_ADDRESS_INCREMENT = 1u << 16;  // first byte to CLE, the rest to ALE
constexpr RegisterField BF_GPMI_CTRL0_XFER_COUNT{0, 16};

constexpr DWORD HW_GPMI_COMPARE = 0x010;
constexpr DWORD HW_GPMI_ECCCTRL = 0x020;
constexpr RegisterField BF_GPMI_ECCCTRL_ECC_CMD{13, 2};
constexpr DWORD BV_GPMI_ECCCTRL_ECC_CMD_DECODE = 0;
constexpr DWORD BV_GPMI_ECCCTRL_ECC_CMD_ENCODE = 1;
constexpr DWORD BM_GPMI_ECCCTRL_ENABLE_ECC = 1u << 12;
constexpr RegisterField BF_GPMI_ECCCTRL_BUFFER_MASK{0, 9};  // bits 7-0 data chunks, bit 8 auxiliary
constexpr DWORD BV_GPMI_ECCCTRL_BUFFER_MASK_AUXILIARY = 0x100;
constexpr DWORD BV_GPMI_ECCCTRL_BUFFER_MASK_PAGE = 0x1FF;
constexpr DWORD HW_GPMI_ECCCOUNT = 0x030;
constexpr RegisterField BF_GPMI_ECCCOUNT_COUNT{0, 16};
constexpr DWORD HW_GPMI_PAYLOAD = 0x040;  // word aligned: bits 1-0 read as 0
constexpr DWORD HW_GPMI_AUXILIARY = 0x050;
constexpr DWORD kGpmiBufferAddressMask = 0xFFFFFFFC;

constexpr DWORD HW_GPMI_CTRL1 = 0x060;
constexpr DWORD BM_GPMI_CTRL1_GPMI_MODE = 1u << 0;  // clear: NAND
constexpr DWORD BM_GPMI_CTRL1_ATA_IRQRDY_POLARITY = 1u << 2;
constexpr DWORD BM_GPMI_CTRL1_DEV_RESET = 1u << 3;
constexpr DWORD BM_GPMI_CTRL1_TIMEOUT_IRQ_EN = 1u << 19;
constexpr RegisterField BF_GPMI_CTRL1_WRN_DLY_SEL{22, 2};
constexpr DWORD BM_GPMI_CTRL1_SSYNCMODE = 1u << 25;
constexpr DWORD BM_GPMI_CTRL1_GPMI_CLK_DIV2_EN = 1u << 27;
constexpr DWORD BM_GPMI_CTRL1_TOGGLE_MODE = 1u << 28;

// Timing, in GPMI clock cycles.
constexpr DWORD HW_GPMI_TIMING0 = 0x070;
constexpr RegisterField BF_GPMI_TIMING0_ADDRESS_SETUP{16, 8};
constexpr RegisterField BF_GPMI_TIMING0_DATA_HOLD{8, 8};
constexpr RegisterField BF_GPMI_TIMING0_DATA_SETUP{0, 8};
constexpr DWORD HW_GPMI_TIMING1 = 0x080;
constexpr RegisterField BF_GPMI_TIMING1_BUSY_TIMEOUT{16, 16};
constexpr DWORD HW_GPMI_TIMING2 = 0x090;  // the synchronous modes
constexpr RegisterField BF_GPMI_TIMING2_READ_LATENCY{24, 3};
constexpr RegisterField BF_GPMI_TIMING2_CE_DELAY{16, 5};
constexpr RegisterField BF_GPMI_TIMING2_PREAMBLE_DELAY{12, 4};
constexpr RegisterField BF_GPMI_TIMING2_POSTAMBLE_DELAY{8, 4};
constexpr RegisterField BF_GPMI_TIMING2_CMDADD_PAUSE{4, 4};
constexpr RegisterField BF_GPMI_TIMING2_DATA_PAUSE{0, 4};

constexpr DWORD HW_GPMI_DATA = 0x0A0;
constexpr DWORD HW_GPMI_STAT = 0x0B0;
constexpr DWORD BM_GPMI_STAT_PRESENT = 1u << 0;
constexpr RegisterField BF_GPMI_STAT_READY_BUSY{24, 8};  // ready line of chip select n at bit n

// GPMI_DEBUG: event bits per chip select n; each toggles on its event.
constexpr DWORD HW_GPMI_DEBUG = 0x0C0;
constexpr RegisterField BF_GPMI_DEBUG_CMD_END{0, 8};
constexpr RegisterField BF_GPMI_DEBUG_DMAREQ{8, 8};
constexpr RegisterField BF_GPMI_DEBUG_SENSE{16, 8};  // a wait for ready that timed out
constexpr RegisterField BF_GPMI_DEBUG_WAIT_FOR_READY_END{24, 8};
constexpr DWORD HW_GPMI_DEBUG2 = 0x0E0;
constexpr DWORD HW_GPMI_DEBUG3 = 0x0F0;

// DDR delay lines of the synchronous modes (read, then write).
constexpr DWORD HW_GPMI_READ_DDR_DLL_CTRL = 0x100;
constexpr DWORD HW_GPMI_WRITE_DDR_DLL_CTRL = 0x110;
constexpr DWORD BM_GPMI_DDR_DLL_CTRL_ENABLE = 1u << 0;
constexpr DWORD BM_GPMI_DDR_DLL_CTRL_RESET = 1u << 1;
constexpr DWORD BM_GPMI_DDR_DLL_CTRL_SLV_FORCE_UPD = 1u << 2;
constexpr RegisterField BF_GPMI_DDR_DLL_CTRL_SLV_DLY_TARGET{3, 4};
constexpr DWORD BM_GPMI_DDR_DLL_CTRL_REFCLK_ON = 1u << 8;
constexpr RegisterField BF_GPMI_DDR_DLL_CTRL_SLV_UPDATE_INT{20, 8};
constexpr DWORD HW_GPMI_READ_DDR_DLL_STS = 0x120;
constexpr DWORD HW_GPMI_WRITE_DDR_DLL_STS = 0x130;
constexpr DWORD BM_GPMI_DDR_DLL_STS_SLV_LOCK = 1u << 0;
constexpr DWORD BM_GPMI_DDR_DLL_STS_REF_LOCK = 1u << 16;
