// Registers of the i.MX7 BCH ECC engine, offsets from its base. CTRL has
// SET and CLR aliases at +4 and +8.
#pragma once

#include "src/imx7/register_field.h"

constexpr DWORD HW_BCH_CTRL = 0x000;
constexpr DWORD BM_BCH_CTRL_SFTRST = 1u << 31;
constexpr DWORD BM_BCH_CTRL_CLKGATE = 1u << 30;
constexpr DWORD BM_BCH_CTRL_COMPLETE_IRQ = 1u << 0;
constexpr DWORD HW_BCH_STATUS0 = 0x010;
constexpr DWORD BM_BCH_STATUS0_UNCORRECTABLE = 1u << 2;
constexpr DWORD BM_BCH_STATUS0_CORRECTED = 1u << 3;
constexpr DWORD BM_BCH_STATUS0_ALLONES = 1u << 4;  // every chunk read as erased
constexpr RegisterField BF_BCH_STATUS0_STATUS_BLK0{8, 8};  // chunk 0's status byte
constexpr DWORD HW_BCH_MODE = 0x020;
constexpr RegisterField BF_BCH_MODE_ERASE_THRESHOLD{0, 8};
constexpr DWORD HW_BCH_LAYOUTSELECT = 0x070;

// The page layout of flash 0: LAYOUT0 describes chunk 0 (which carries the
// metadata), LAYOUT1 the page and its further chunks. Sizes in 4-byte units,
// ECC strength in pairs of correctable bits.
constexpr DWORD HW_BCH_FLASH0LAYOUT0 = 0x080;
constexpr RegisterField BF_BCH_FLASH0LAYOUT0_NBLOCKS{24, 8};  // data chunks after chunk 0
constexpr RegisterField BF_BCH_FLASH0LAYOUT0_META_SIZE{16, 8};  // bytes
constexpr RegisterField BF_BCH_FLASH0LAYOUT0_ECC0{11, 5};
constexpr DWORD BM_BCH_FLASH0LAYOUT0_GF13_0_GF14_1 = 1u << 10;
constexpr RegisterField BF_BCH_FLASH0LAYOUT0_DATA0_SIZE{0, 10};
constexpr DWORD HW_BCH_FLASH0LAYOUT1 = 0x090;
constexpr RegisterField BF_BCH_FLASH0LAYOUT1_PAGE_SIZE{16, 16};  // bytes
constexpr RegisterField BF_BCH_FLASH0LAYOUT1_ECCN{11, 5};
constexpr DWORD BM_BCH_FLASH0LAYOUT1_GF13_0_GF14_1 = 1u << 10;
constexpr RegisterField BF_BCH_FLASH0LAYOUT1_DATAN_SIZE{0, 10};
constexpr DWORD BV_BCH_ECC_8_BITS = 4;
