// Kernel callbacks and physical access for a user-mode process: the BSP's
// kernel-callback service runs routines in kernel mode, performs VirtualCopy
// and hands out the kernel function table. Every operation first checks
// whether the process already runs privileged and then calls the platform
// directly instead.
#pragma once

#include "ce/types.h"
#include "src/common/kernel_codes.h"

// Per back-end handle: the kernel function table, or null when the BSP gave none.
struct PlatformContext {
  KernelFunctionTable* kernelFunctionTable;
};

// The most one VirtualCopy maps at a time.
constexpr SIZE_T kMapPieceBytes = 0x2000000;

// TRUE when the CPU mode field has any of its low four bits set (any mode but User).
BOOL IsPrivileged();
// Runs a kernel call block of `bytes` bytes; returns the result word, 0 on
// failure. A command-0 block whose routine is null is refused with a debug line.
// A block is a sequence of pointer-width words (see KernelCallBlock).
uintptr_t Kcb_DoKernelCallBack(const uintptr_t* block, DWORD bytes);

PlatformContext* Platform_Open();
BOOL Platform_Close(PlatformContext* context);
// Entry `index` of the table, or 0 (with the assertion line) when the table is
// missing or the index is out of range.
uintptr_t GetKernelTableEntry(const KernelFunctionTable* table, DWORD index);

// Physically contiguous memory with AllocPhysMem's arguments. In user mode
// the buffer is always mapped uncached. Null on failure, with nothing left
// allocated or mapped.
void* Phys_Alloc(PlatformContext* context, DWORD size, DWORD protect, DWORD alignmentMask, DWORD flags,
                 ULONG* physicalAddress);
void Phys_Free(void* address);

// Maps `size` bytes at `source` (a virtual address, or with PAGE_PHYSICAL a
// physical one) and returns the address that corresponds to `source`, or
// null with nothing left reserved.
void* MapAddress(uintptr_t source, SIZE_T size, DWORD protect);
// MapAddress with PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READWRITE.
void* MapPhysical(DWORD physicalAddress, DWORD size);
void UnmapAddress(void* address);
BOOL KernelVirtualCopy(void* destination, uintptr_t source, DWORD size, DWORD protect);
