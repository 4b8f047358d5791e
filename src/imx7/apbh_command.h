// The command word of an APBH DMA descriptor (word 1 of the descriptor:
// word 0 the next descriptor's physical address, word 2 the buffer, words
// 3... the PIO words the command word counts, written in order to the
// GPMI's CTRL0, COMPARE, ECCCTRL, ECCCOUNT, PAYLOAD and AUXILIARY).
#pragma once

#include "src/imx7/register_field.h"

constexpr RegisterField BF_APBH_CMD_COMMAND{0, 2};
constexpr DWORD BV_APBH_CMD_NO_TRANSFER = 0;
constexpr DWORD BV_APBH_CMD_TO_MEMORY = 1;    // device -> memory
constexpr DWORD BV_APBH_CMD_FROM_MEMORY = 2;  // memory -> device
constexpr DWORD BV_APBH_CMD_SENSE = 3;        // continue at the buffer word when the last wait for ready timed out
constexpr DWORD BM_APBH_CMD_CHAIN = 1u << 2;
constexpr DWORD BM_APBH_CMD_IRQ_ON_COMPLETE = 1u << 3;  // raise the channel's completion flag
constexpr DWORD BM_APBH_CMD_NAND_LOCK = 1u << 4;
constexpr DWORD BM_APBH_CMD_NAND_WAIT4READY = 1u << 5;
constexpr DWORD BM_APBH_CMD_SEMAPHORE = 1u << 6;  // decrement the channel's semaphore when done
constexpr DWORD BM_APBH_CMD_WAIT4ENDCMD = 1u << 7;
constexpr DWORD BM_APBH_CMD_HALTONTERMINATE = 1u << 8;
constexpr RegisterField BF_APBH_CMD_RESERVED{9, 3};
constexpr RegisterField BF_APBH_CMD_CMDWORDS{12, 4};  // PIO words that follow the descriptor
constexpr RegisterField BF_APBH_CMD_XFER_COUNT{16, 16};  // bytes to move
