// The BSP's own kernel control codes (KernelIoControl, device type 0x0101,
// buffered) and the records they carry. IOCTL_HAL_REBOOT is the platform's
// and lives in ce/kernel_api.h. Every code returns non-zero on success.
//
// Records that carry an address hold pointer-width slots on the 64-bit host;
// the target's 32-bit layout is given beside each one.
#pragma once

#include "ce/types.h"

// Output: the BSP version reply, five little-endian 32-bit words (20 bytes);
// an older BSP has only the first three (12 bytes) and refuses a 20-byte
// request, so callers that need the bootloader words ask 20 first and fall
// back to 12. A 12-byte request is answered by every BSP that answers at all.
constexpr DWORD IOCTL_BSP_GET_VERSION = 0x0101200C;
constexpr DWORD BSP_VERSION_REPLY_BYTES = 20;
constexpr DWORD BSP_VERSION_REPLY_OLD_BYTES = 12;

// Output: 4 bytes, the SoC code (Vybrid 0x500000 / 0x610000, i.MX7 0x700000 /
// 0x710000). A BSP that does not know the code refuses.
constexpr DWORD IOCTL_BSP_GET_SOC_CODE = 0x01013004;

// Input: a 32-bit offset into the BSP data area. Output: the bytes stored from
// that offset, as many as fit (*returned says how many). The MAC address at
// offset 0 is stored with a gap byte at 3: bytes 0-2, gap, bytes 3-5.
constexpr DWORD IOCTL_BSP_READ_DATA_AREA = 0x01012004;

// Input: a BspDataAreaRequest. The read delivers up to `size` bytes from
// `offset` into the output buffer; the write stores `size` bytes from `buffer`
// at `offset` and has no output.
constexpr DWORD IOCTL_BSP_READ_DATA_AREA_RECORD = 0x01012028;
constexpr DWORD IOCTL_BSP_WRITE_DATA_AREA_RECORD = 0x0101202C;

// Data-area offsets the system reads.
constexpr DWORD BSP_DATA_AREA_MAC = 0x0;
constexpr DWORD BSP_DATA_AREA_PRODUCT_INFO = 0x8;
constexpr DWORD BSP_DATA_AREA_LAYOUT_RECORD = 0x10;

// Target layout (12 bytes): offset at 0, buffer address at 4, size at 8.
// Host layout: the buffer slot is pointer-width; pass sizeof(BspDataAreaRequest).
struct BspDataAreaRequest {
  DWORD offset;
  LPVOID buffer;
  DWORD size;
};

// No input, no output: must succeed before the Vybrid layout record is read.
constexpr DWORD IOCTL_BSP_PREPARE_LAYOUT_RECORD = 0x01012330;
// Input: a registry buffer; *returned is the image length (0xFFFFFFFF: none).
constexpr DWORD IOCTL_BSP_READ_REGISTRY = 0x01012328;
// Input: a registry image, stored by the kernel.
constexpr DWORD IOCTL_BSP_WRITE_REGISTRY = 0x0101233C;

// Input: a KernelCallBlock. Output: 4 bytes (the 32-bit result) for commands
// 0 and 1, the KernelFunctionTable for command 2.
constexpr DWORD IOCTL_BSP_KERNEL_CALLBACK = 0x010120D0;

// Command 0: run a routine in kernel mode. Words: command, routine, then one
// to five arguments (target: 12 to 28 bytes). The routine is an entry of the
// kernel function table or a function of the process of type KernelRoutine;
// missing arguments are passed as 0 and the result is cut to 32 bits, as the
// target's registers are.
constexpr uintptr_t KCB_COMMAND_CALL = 0;
// Command 1: VirtualCopy in kernel mode. Words: command, destination, source,
// size, protection (target: 20 bytes).
constexpr uintptr_t KCB_COMMAND_VIRTUAL_COPY = 1;
// Command 2: hand out the kernel function table. Words: command (target: 4 bytes).
constexpr uintptr_t KCB_COMMAND_GET_FUNCTION_TABLE = 2;

constexpr DWORD KCB_MIN_CALL_WORDS = 3;
constexpr DWORD KCB_VIRTUAL_COPY_WORDS = 5;
constexpr DWORD KCB_MAX_WORDS = 7;

// Each word is 32 bits on the target and pointer-width on the host; the input
// size passed with the code is (words used) * sizeof(uintptr_t).
struct KernelCallBlock {
  uintptr_t words[KCB_MAX_WORDS];
};

// A process function run through command 0 must have exactly this type.
using KernelRoutine = uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

// Indices 0 to 42 of the kernel function table may be asked for. The target's
// table is a 200-byte buffer of 32-bit entries (room for 50); on the host
// each entry is pointer-width and the table holds exactly the 43 entries.
constexpr DWORD KERNEL_FUNCTION_COUNT = 43;
struct KernelFunctionTable {
  uintptr_t entries[KERNEL_FUNCTION_COUNT];
};

// AllocPhysMem's five arguments (size, protection, alignment mask, flags,
// PULONG physical-address out) -> a kernel-side address of the buffer, 0 on
// failure.
constexpr DWORD KERNEL_FUNCTION_ALLOC_PHYS_MEM = 2;
// Given that kernel-side address once the process has mapped it: hands the
// allocation over to the process's mapping, so that releasing the mapping
// alone frees it. 0 on failure (an unknown or unmapped address).
constexpr DWORD KERNEL_FUNCTION_HAND_OVER_PHYS_MEM = 17;
