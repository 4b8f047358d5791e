/*
 * Allocates contiguous memory and maps physical or kernel addresses into the process, sending the
 * privileged steps to the BSP as blocks of words when the CPU is in user mode. Platform_Open
 * fetches the kernel function table, and Phys_Alloc takes from it the routines it runs through
 * Kcb_DoKernelCallBack. Both Phys_Alloc in user mode and MapPhysical go through MapAddress, which
 * reserves address space and fills it with KernelVirtualCopy. What MapAddress returns is given
 * back with UnmapAddress.
 */
#include "src/KernelCallback/kernel_callback.h"

#include "ce/windows.h"

namespace {

// User mode is 0x10, whose low four bits are 0; supervisor mode, 0x13, leaves 3 and counts as
// privileged.
constexpr DWORD kCpsrModeLowBits = 0xF;
constexpr uintptr_t kPageMask = 0xFFF;
constexpr DWORD kUserBufferProtect = PAGE_NOCACHE | PAGE_READWRITE;

// Runs in kernel mode through the callback service: gives back an allocation
// that the process could not take over.
uintptr_t FreeKernelAllocation(uintptr_t kernelAddress, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return FreePhysMem(reinterpret_cast<void*>(kernelAddress));
}

void ReleaseKernelAllocation(uintptr_t kernelAddress) {
  const uintptr_t block[] = {KCB_COMMAND_CALL, reinterpret_cast<uintptr_t>(&FreeKernelAllocation), kernelAddress};
  Kcb_DoKernelCallBack(block, sizeof(block));
}

}  // namespace

BOOL IsPrivileged() { return (GetCurrentProgramStatus() & kCpsrModeLowBits) != 0; }

uintptr_t Kcb_DoKernelCallBack(const uintptr_t* block, DWORD bytes) {
  if (block == nullptr) return 0;
  // Word 0 is the command and word 1 the routine, so a block under two words cannot name a
  // routine. Blocks for the other commands go to KernelIoControl directly, not through here.
  if (bytes < 2 * sizeof(uintptr_t) || block[1] == 0) {
    NKDbgPrintfW(u"Error: Kcb_DoKernelCallBack() called with NULL function pointer\r\n");
    return 0;
  }
  DWORD result = 0;  // the target's registers are 32 bits wide, and so are kernel addresses
  if (!KernelIoControl(IOCTL_BSP_KERNEL_CALLBACK, const_cast<uintptr_t*>(block), bytes, &result, sizeof(result),
                       nullptr)) {
    return 0;
  }
  return result;
}

PlatformContext* Platform_Open() {
  auto* context = static_cast<PlatformContext*>(LocalAlloc(LPTR, sizeof(PlatformContext)));
  if (context == nullptr) return nullptr;
  auto* table = static_cast<KernelFunctionTable*>(LocalAlloc(LPTR, sizeof(KernelFunctionTable)));
  if (table != nullptr) {
    uintptr_t block[] = {KCB_COMMAND_GET_FUNCTION_TABLE};
    DWORD returned = 0;
    // A call that succeeds with no bytes returned counts as no table. The context is still
    // returned, with a null table.
    if (KernelIoControl(IOCTL_BSP_KERNEL_CALLBACK, block, sizeof(block), table, sizeof(KernelFunctionTable), &returned) &&
        returned != 0) {
      context->kernelFunctionTable = table;
    } else {
      LocalFree(table);
    }
  }
  return context;
}

BOOL Platform_Close(PlatformContext* context) {
  if (context != nullptr) {
    if (context->kernelFunctionTable != nullptr) LocalFree(context->kernelFunctionTable);
    LocalFree(context);
  }
  return TRUE;
}

uintptr_t GetKernelTableEntry(const KernelFunctionTable* table, DWORD index) {
  // A zero first entry makes the whole table count as missing, whichever entry is asked for.
  if (table == nullptr || table->entries[0] == 0 || index >= KERNEL_FUNCTION_COUNT) {
    NKDbgPrintfW(u"%s: DEBUGCHK failed in file %s at line %d \r\n", u"Unknown", u".\\src\\KernelCallback",
                 __LINE__);
    return 0;
  }
  return table->entries[index];
}

void* Phys_Alloc(PlatformContext* context, DWORD size, DWORD protect, DWORD alignmentMask, DWORD flags,
                 ULONG* physicalAddress) {
  if (IsPrivileged()) return AllocPhysMem(size, protect, alignmentMask, flags, physicalAddress);
  if (context == nullptr) return nullptr;

  uintptr_t allocate = GetKernelTableEntry(context->kernelFunctionTable, KERNEL_FUNCTION_ALLOC_PHYS_MEM);
  if (allocate == 0) return nullptr;
  const uintptr_t allocBlock[] = {KCB_COMMAND_CALL, allocate, size, protect, alignmentMask, flags,
                                  reinterpret_cast<uintptr_t>(physicalAddress)};
  uintptr_t kernelAddress = Kcb_DoKernelCallBack(allocBlock, sizeof(allocBlock));
  if (kernelAddress == 0) return nullptr;

  // The kernel's address is mapped into the process before the hand-over, so that a failed mapping
  // can still be undone by freeing the kernel allocation.
  void* mapped = MapAddress(kernelAddress, size, kUserBufferProtect);
  if (mapped == nullptr) {
    ReleaseKernelAllocation(kernelAddress);
    return nullptr;
  }
  uintptr_t keep = GetKernelTableEntry(context->kernelFunctionTable, KERNEL_FUNCTION_HAND_OVER_PHYS_MEM);
  const uintptr_t keepBlock[] = {KCB_COMMAND_CALL, keep, kernelAddress};
  if (keep == 0 || Kcb_DoKernelCallBack(keepBlock, sizeof(keepBlock)) == 0) {
    UnmapAddress(mapped);
    ReleaseKernelAllocation(kernelAddress);
    return nullptr;
  }
  return mapped;
}

void Phys_Free(void* address) {
  if (address == nullptr) return;
  // Must run at the same privilege as the allocation: a privileged caller holds AllocPhysMem's own
  // address, a user-mode caller a mapping made by MapAddress.
  if (IsPrivileged()) {
    FreePhysMem(address);
  } else {
    UnmapAddress(address);
  }
}

void* MapAddress(uintptr_t source, SIZE_T size, DWORD protect) {
  const uintptr_t offset = source & kPageMask;
  uintptr_t base = source & ~kPageMask;
  // Keeps the rounding in the next step from wrapping around to a small size.
  if (size == 0 || size > SIZE_MAX - offset - kPageMask) return nullptr;
  // Whole pages covering the range: source 0x12345678 with size 0x1000 has offset 0x678 and needs
  // 0x2000 bytes, since it touches two pages.
  SIZE_T remaining = (size + offset + kPageMask) & ~static_cast<SIZE_T>(kPageMask);
  // A physical source is a 32-bit address: the range must not wrap past 4 GiB.
  if ((protect & PAGE_PHYSICAL) != 0 && (base > 0xFFFFFFFFu || remaining - 1 > 0xFFFFFFFFu - base)) return nullptr;
  // Comparing the last byte, not the end, lets a range finish exactly at the top of the address
  // space.
  if ((protect & PAGE_PHYSICAL) == 0 && remaining - 1 > UINTPTR_MAX - base) return nullptr;

  auto* reservation = static_cast<BYTE*>(VirtualAlloc(nullptr, remaining, MEM_RESERVE, PAGE_NOACCESS));
  if (reservation == nullptr) return nullptr;
  for (SIZE_T done = 0; remaining != 0;) {
    // A range of 0x5000000 bytes goes in pieces of 0x2000000, 0x2000000 and 0x1000000.
    SIZE_T piece = remaining < kMapPieceBytes ? remaining : kMapPieceBytes;
    // VirtualCopy takes a physical source divided by 256, so 0x12345000 is passed as 0x123450. The
    // base is page-aligned, so no set bits are lost.
    uintptr_t sourceValue = (protect & PAGE_PHYSICAL) != 0 ? (base >> 8) : base;
    if (!KernelVirtualCopy(reservation + done, sourceValue, static_cast<DWORD>(piece), protect)) {
      // Releasing the reservation also drops the pieces mapped before the failure.
      VirtualFree(reservation, 0, MEM_RELEASE);
      return nullptr;
    }
    done += piece;
    base += piece;
    remaining -= piece;
  }
  return reservation + offset;
}

void* MapPhysical(DWORD physicalAddress, DWORD size) {
  return MapAddress(physicalAddress, size, PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READWRITE);
}

void UnmapAddress(void* address) {
  if (address == nullptr) return;
  // MEM_RELEASE needs the start of the reservation. MapAddress adds less than one page to it, so
  // clearing the low 12 bits finds it again.
  VirtualFree(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~kPageMask), 0, MEM_RELEASE);
}

BOOL KernelVirtualCopy(void* destination, uintptr_t source, DWORD size, DWORD protect) {
  if (IsPrivileged()) return VirtualCopy(destination, reinterpret_cast<void*>(source), size, protect);
  uintptr_t block[] = {KCB_COMMAND_VIRTUAL_COPY, reinterpret_cast<uintptr_t>(destination), source, size, protect};
  DWORD result = 0;
  if (!KernelIoControl(IOCTL_BSP_KERNEL_CALLBACK, block, sizeof(block), &result, sizeof(result), nullptr)) return FALSE;
  // The control call can succeed while the copy itself failed; the result word tells the two
  // apart.
  return result != 0 ? TRUE : FALSE;
}
