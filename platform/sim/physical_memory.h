// Simulated physical memory of the module and the virtual-memory calls that
// reach it (AllocPhysMem, VirtualAlloc, VirtualCopy and their releases).
//
// Design note.
//   RAM is one memory file (memfd) of ram_bytes at physical ram_base. The
//   kernel's own view of RAM is one shared mapping of the whole file placed
//   below 2 GiB on the host, so a kernel-side address fits the 32-bit result
//   of a kernel routine as it does on the target.
//
//     physical:  ram_base ............................ ram_base + ram_bytes
//     kernel:    kernel_base ......................... (one mapping, always)
//     process:   reservation [PROT_NONE | RAM pages (MAP_SHARED alias) |
//                             device window pages (PROT_NONE, routed)]
//
//   AllocPhysMem carves page-aligned, physically contiguous ranges from a
//   free list (first fit) and answers with their kernel-side address.
//   VirtualCopy maps RAM pages into a reservation with MAP_FIXED|MAP_SHARED
//   over the file, so both views are the same bytes; a range inside a device
//   window is only recorded, and INREG32/OUTREG32 on it call the device.
//
//   Ownership: an allocation is held by the kernel until FreePhysMem or until
//   it is handed over to the process's mappings (HandOverToMappings); from
//   then on it lives while any reservation maps one of its pages, and the
//   release of the last such reservation returns it to the free list.
//
// Deliberate differences from hardware: caching attributes (PAGE_NOCACHE) are
// accepted and ignored, the host being coherent; AllocPhysMem's flags are
// ignored.
//
// Thread safety: every member may be called from any thread. Device window
// handlers run without the internal lock held, so a device may call back
// (for DMA, ReadPhys and WritePhys). Register accesses take no lock: each
// thread routes them through its own copy of the window map (see
// RouteRegister).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ce/types.h"

namespace nimbrel::sim {

class PhysicalMemory {
 public:
  static constexpr uint32_t kPageBytes = 0x1000;

  // A device's register handlers, given the byte offset into its window.
  using ReadFn = std::function<uint32_t(uint32_t offset)>;
  using WriteFn = std::function<void(uint32_t offset, uint32_t value)>;

  // RAM of `ramBytes` at physical `ramBase`, both page multiples, ending at or
  // below 4 GiB. Null when the arguments are bad or the host refuses the
  // memory file or the kernel mapping.
  static std::unique_ptr<PhysicalMemory> Create(uint32_t ramBase, uint32_t ramBytes);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  uint32_t ram_base() const { return ram_base_; }
  uint32_t ram_bytes() const { return ram_bytes_; }

  // Registers a device's registers at a page-aligned physical range of whole
  // pages outside RAM and outside every other window. False (nothing
  // registered) otherwise or when a handler is empty.
  bool RegisterWindow(uint32_t physBase, uint32_t length, ReadFn read, WriteFn write);

  // Takes a page-aligned range of whole pages out of the allocator for good
  // (RAM the firmware keeps for itself). False when any page of it is not
  // free RAM.
  bool ReserveFirmwareRange(uint32_t phys, uint32_t bytes);

  // The calls below report failure by their result and a CE error code in
  // *error; a failed call changes nothing. Kernel-mode checks are the
  // caller's: these are the kernel's own operations.

  // AllocPhysMem: `size` rounded up to pages, physically contiguous, aligned
  // to `alignmentMask` + 1 (a mask of the form 2^n - 1; 0 = page aligned),
  // not cleared (it holds 0xA5 bytes, as memory holds what it held). Writes the physical address and returns the kernel-side address.
  // ERROR_INVALID_PARAMETER for size 0, a bad mask or protection, or a null
  // `physicalAddress`; ERROR_NOT_ENOUGH_MEMORY when no free range fits.
  void* AllocPhysMem(DWORD size, DWORD protect, DWORD alignmentMask, DWORD flags, uint32_t* physicalAddress,
                     DWORD* error);
  // Gives back an allocation the kernel still holds, by its kernel-side
  // address. Its pages stay allocated while a reservation maps them.
  // ERROR_INVALID_PARAMETER for any other address.
  bool FreePhysMem(void* kernelAddress, DWORD* error);
  // Hands an allocation the kernel holds, by its kernel-side address, over to
  // the process's mappings of it. False for an unknown address or one that no
  // reservation maps yet.
  bool HandOverToMappings(uintptr_t kernelAddress);

  // VirtualAlloc with a null address: MEM_RESERVE reserves inaccessible
  // address space; MEM_COMMIT (with or without MEM_RESERVE) also makes it
  // plain zeroed memory of protection PAGE_NOACCESS, PAGE_READONLY or
  // PAGE_READWRITE. Size rounded up to pages. A non-null address, size 0, an
  // overflowing size or any other type or protection: ERROR_INVALID_PARAMETER.
  void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect, DWORD* error);
  // VirtualFree(base of a reservation, 0, MEM_RELEASE): drops the reservation
  // with every mapping in it, and frees allocations no longer mapped that the
  // kernel had handed over. Anything else: ERROR_INVALID_PARAMETER.
  bool VirtualFree(void* address, size_t size, DWORD type, DWORD* error);
  // VirtualCopy: `dest` page aligned, the page-rounded range inside one
  // MEM_RESERVE reservation and not yet mapped. With PAGE_PHYSICAL, `source`
  // is a physical address >> 8 (page aligned once shifted) of RAM or of one
  // device window; otherwise a page-aligned address inside a live kernel-side
  // allocation or inside one range mapped earlier with VirtualCopy, whose
  // physical pages are then mapped again. Protection PAGE_NOACCESS,
  // PAGE_READONLY or PAGE_READWRITE (PAGE_NOCACHE, PAGE_PHYSICAL aside).
  // Any other case, overflow included: ERROR_INVALID_PARAMETER.
  bool VirtualCopy(void* dest, uintptr_t source, DWORD size, DWORD protect, DWORD* error);

  // Register access: when `address` lies in a device window mapped by
  // VirtualCopy, calls the device's handler and returns true; false for every
  // other address (a plain memory access is then the caller's).
  bool ReadWindow(const volatile void* address, DWORD* value);
  bool WriteWindow(volatile void* address, DWORD value);

  // Copies RAM by physical address (DMA engines, firmware). False, nothing
  // copied, when the range leaves RAM.
  bool ReadPhys(uint32_t phys, void* buffer, size_t length);
  bool WritePhys(uint32_t phys, const void* buffer, size_t length);

 private:
  struct Window {
    uint32_t base;
    uint32_t length;
    ReadFn read;
    WriteFn write;
  };
  // A range of a reservation mapped by VirtualCopy: RAM when window is null.
  struct Piece {
    uintptr_t address;
    uint64_t bytes;
    uint64_t phys;
    const Window* window;
  };
  struct Reservation {
    uint64_t bytes;
    bool committed;
    std::vector<Piece> pieces;
  };
  struct Allocation {
    uint64_t bytes;
    bool kernel_owned;
  };
  // Where a VirtualCopy source resolves to.
  struct Target {
    uint64_t phys;
    const Window* window;
  };

  PhysicalMemory(uint32_t ramBase, uint32_t ramBytes, int fd, uint8_t* kernelBase);

  uint8_t* KernelAddress(uint64_t phys) const { return kernel_base_ + (phys - ram_base_); }
  bool InRam(uint64_t phys, uint64_t bytes) const;
  const Window* FindWindow(uint64_t phys, uint64_t bytes) const;
  // The reservation holding [address, address + bytes), or null.
  Reservation* FindReservation(uintptr_t address, uint64_t bytes);
  // The piece holding [address, address + bytes), or null.
  const Piece* FindPiece(uintptr_t address, uint64_t bytes);
  std::map<uint64_t, Allocation>::iterator FindKernelAllocation(uintptr_t kernelAddress);
  bool ResolvePhysical(uint64_t phys, uint64_t bytes, Target* target) const;
  bool ResolveVirtual(uintptr_t source, uint64_t bytes, Target* target);
  bool IsMapped(uint64_t phys, uint64_t bytes) const;
  void ReleaseUnmappedAllocations();
  // Free list: TakeFree removes a range lying inside one free range;
  // AddFree returns one and merges it with its neighbours.
  bool TakeFree(uint64_t start, uint64_t bytes);
  void AddFree(uint64_t start, uint64_t bytes);
  // The window piece holding a 32-bit register at `address`: its window and
  // the offset in it. False when there is none.
  bool RouteRegister(uintptr_t address, const Window** window, uint32_t* offset);

  const uint32_t ram_base_;
  const uint32_t ram_bytes_;
  const int fd_;
  uint8_t* const kernel_base_;

  std::mutex mutex_;
  std::map<uint64_t, uint64_t> free_;              // physical start -> bytes
  std::map<uint64_t, Allocation> allocations_;     // physical start -> allocation
  std::map<uintptr_t, Reservation> reservations_;  // host base -> reservation
  std::vector<std::unique_ptr<Window>> windows_;   // never removed: pieces point at them
  // The window pieces of every reservation, apart, so a register access
  // looks through a handful of ranges instead of the reservations.
  std::vector<Piece> window_pieces_;
  // Names the present content of window_pieces_: set under the lock to a
  // new value, unique among all instances, whenever it changes.
  std::atomic<uint64_t> window_map_generation_;
};

}  // namespace nimbrel::sim
