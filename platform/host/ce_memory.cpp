// Memory calls of the CE subset: the local heap on the host's heap, virtual
// and physical memory over the session's simulated physical memory, and the
// register accessors, which reach a device model inside a mapped window.
#include <cstdlib>

#include "ce/base_api.h"
#include "ce/registers.h"
#include "host/services.h"
#include "sim/cpu.h"
#include "sim/physical_memory.h"

using nimbrel::host::CurrentServices;
using nimbrel::sim::PhysicalMemory;

namespace {

// The physical memory for a call that only the kernel may make; null (last
// error set) when it is missing or the caller runs in user mode.
PhysicalMemory* KernelMemory() {
  const auto& services = CurrentServices();
  if (services.memory == nullptr || services.cpu == nullptr) {
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  if (!services.cpu->InKernelMode()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return services.memory;
}

PhysicalMemory* AnyModeMemory() {
  PhysicalMemory* memory = CurrentServices().memory;
  if (memory == nullptr) SetLastError(ERROR_NOT_READY);
  return memory;
}

}  // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if ((flags & ~LMEM_ZEROINIT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A zero-byte block is still a distinct block, as on the target.
  const SIZE_T size = bytes == 0 ? 1 : bytes;
  void* block = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(1, size) : std::malloc(size);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
  PhysicalMemory* memory = AnyModeMemory();
  if (memory == nullptr) return nullptr;
  DWORD error = ERROR_SUCCESS;
  void* result = memory->VirtualAlloc(address, size, type, protect, &error);
  if (result == nullptr) SetLastError(error);
  return result;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type) {
  PhysicalMemory* memory = AnyModeMemory();
  if (memory == nullptr) return FALSE;
  DWORD error = ERROR_SUCCESS;
  if (!memory->VirtualFree(address, size, type, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL VirtualCopy(LPVOID dest, LPVOID source, DWORD size, DWORD protect) {
  PhysicalMemory* memory = KernelMemory();
  if (memory == nullptr) return FALSE;
  DWORD error = ERROR_SUCCESS;
  if (!memory->VirtualCopy(dest, reinterpret_cast<uintptr_t>(source), size, protect, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

LPVOID AllocPhysMem(DWORD size, DWORD protect, DWORD alignmentMask, DWORD flags, PULONG physicalAddress) {
  PhysicalMemory* memory = KernelMemory();
  if (memory == nullptr) return nullptr;
  DWORD error = ERROR_SUCCESS;
  void* result = memory->AllocPhysMem(size, protect, alignmentMask, flags, physicalAddress, &error);
  if (result == nullptr) SetLastError(error);
  return result;
}

BOOL FreePhysMem(LPVOID address) {
  PhysicalMemory* memory = KernelMemory();
  if (memory == nullptr) return FALSE;
  DWORD error = ERROR_SUCCESS;
  if (!memory->FreePhysMem(address, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// Outside a device window (or without a session) a register is plain memory.
DWORD INREG32(volatile const DWORD* address) {
  PhysicalMemory* memory = CurrentServices().memory;
  DWORD value = 0;
  if (memory != nullptr && memory->ReadWindow(address, &value)) return value;
  return *address;
}

void OUTREG32(volatile DWORD* address, DWORD value) {
  PhysicalMemory* memory = CurrentServices().memory;
  if (memory != nullptr && memory->WriteWindow(address, value)) return;
  *address = value;
}
