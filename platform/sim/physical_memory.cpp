/*
 * Simulates RAM as one memory file seen through two kinds of mapping, a permanent kernel view and
 * aliases placed inside process reservations, and routes register accesses to device handlers.
 * AllocPhysMem takes ranges from free_, VirtualAlloc reserves address space, and VirtualCopy joins
 * the two by recording a Piece in the reservation. Those pieces decide when memory is released: an
 * allocation returns to free_ once the kernel has let go of it and no piece overlaps it. The maps
 * are guarded by mutex_, while register routing uses per-thread copies checked against a
 * generation number.
 */
#include "sim/physical_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "ce/base_api.h"
#include "host/host_error.h"

namespace nimbrel::sim {

namespace {

constexpr uint64_t kPageMask = PhysicalMemory::kPageBytes - 1;
constexpr uint8_t kFreshMemoryByte = 0xA5;
// Held in 64 bits so that a range ending exactly at 4 GiB passes the limit checks, where a 32-bit
// end would wrap to 0.
constexpr uint64_t kPhysLimit = uint64_t{1} << 32;

// Where the kernel mapping of RAM may go: below 2 GiB, clear of the first
// pages and of what sanitizers keep above 0x7fff8000 on x86-64.
constexpr uint64_t kKernelMapFirst = 0x20000000;
constexpr uint64_t kKernelMapLimit = 0x7FFF0000;
constexpr uint64_t kKernelMapStep = 0x01000000;

bool Fail(DWORD* error, DWORD code) {
  *error = code;
  return false;
}

// Rounds 0x1001 up to 0x2000 and leaves 0x1000 alone. The guard refuses sizes whose rounding would
// wrap to a small number.
bool RoundUpToPages(uint64_t bytes, uint64_t* rounded) {
  if (bytes > std::numeric_limits<uint64_t>::max() - kPageMask) return false;
  *rounded = (bytes + kPageMask) & ~kPageMask;
  return true;
}

// PAGE_NOCACHE is accepted and ignored; the rest must be one access kind.
bool HostProtection(DWORD protect, int* prot) {
  switch (protect & ~PAGE_NOCACHE) {
    case PAGE_NOACCESS:
      *prot = PROT_NONE;
      return true;
    case PAGE_READONLY:
      *prot = PROT_READ;
      return true;
    case PAGE_READWRITE:
      *prot = PROT_READ | PROT_WRITE;
      return true;
    default:
      return false;
  }
}

// The ranges are half open, so neighbours do not overlap: 0x1000 bytes at 0x1000 and at 0x2000
// give false. Callers must make sure that neither sum wraps.
bool Overlaps(uint64_t a, uint64_t a_bytes, uint64_t b, uint64_t b_bytes) { return a < b + b_bytes && b < a + a_bytes; }

// Shared by every instance, so that a generation of one instance's window
// map is never that of another (one made later at the same address).
std::atomic<uint64_t> next_window_map_generation{1};

// Relaxed order is enough because only uniqueness matters here. Counting starts at 1, so the 0 in
// a thread's fresh route cache matches no map.
uint64_t NewWindowMapGeneration() { return next_window_map_generation.fetch_add(1, std::memory_order_relaxed); }

// Puts inaccessible anonymous pages back over part of a reservation.
bool MapInaccessible(uintptr_t address, uint64_t bytes) {
  // MAP_FIXED replaces whatever is at the address, so the range must belong to a reservation of
  // ours.
  void* p = mmap(reinterpret_cast<void*>(address), bytes, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  return p != MAP_FAILED;
}

uint8_t* MapKernelView(int fd, uint64_t bytes) {
  // Tries one address every 16 MiB and takes the first where the whole view fits, so a RAM size
  // too large for the span ends in null.
  for (uint64_t hint = kKernelMapFirst; hint + bytes <= kKernelMapLimit; hint += kKernelMapStep) {
    void* wanted = reinterpret_cast<void*>(hint);
    void* p = mmap(wanted, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    // MAP_FIXED_NOREPLACE fails where something is already mapped, which only means that the next
    // address is tried.
    if (p == MAP_FAILED) continue;
    if (p == wanted) return static_cast<uint8_t*>(p);
    munmap(p, bytes);  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<PhysicalMemory> PhysicalMemory::Create(uint32_t ramBase, uint32_t ramBytes) {
  if (ramBytes == 0 || (ramBase & kPageMask) != 0 || (ramBytes & kPageMask) != 0 ||
      uint64_t{ramBase} + ramBytes > kPhysLimit) {
    return nullptr;
  }
  int fd = memfd_create("nimbrel-ram", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  uint8_t* kernel_base = nullptr;
  // kernel_base stays null if either the sizing or the mapping fails, so one cleanup path serves
  // both.
  if (ftruncate(fd, ramBytes) == 0) kernel_base = MapKernelView(fd, ramBytes);
  if (kernel_base == nullptr) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<PhysicalMemory>(new PhysicalMemory(ramBase, ramBytes, fd, kernel_base));
}

PhysicalMemory::PhysicalMemory(uint32_t ramBase, uint32_t ramBytes, int fd, uint8_t* kernelBase)
    : ram_base_(ramBase),
      ram_bytes_(ramBytes),
      fd_(fd),
      kernel_base_(kernelBase),
      window_map_generation_(NewWindowMapGeneration()) {
  // The free list starts as one range covering all RAM.
  free_[ramBase] = ramBytes;
}

PhysicalMemory::~PhysicalMemory() {
  for (const auto& [base, reservation] : reservations_) munmap(reinterpret_cast<void*>(base), reservation.bytes);
  munmap(kernel_base_, ram_bytes_);
  close(fd_);
}

bool PhysicalMemory::InRam(uint64_t phys, uint64_t bytes) const {
  // Compares by subtraction so that no sum can wrap. With 0x10000 bytes of RAM, a 0x2000-byte
  // range at offset 0xF000 fails because 0xF000 exceeds 0xE000.
  return phys >= ram_base_ && bytes <= ram_bytes_ && phys - ram_base_ <= ram_bytes_ - bytes;
}

const PhysicalMemory::Window* PhysicalMemory::FindWindow(uint64_t phys, uint64_t bytes) const {
  // The range must lie inside a single window; one that spans two adjacent windows finds nothing.
  for (const auto& window : windows_) {
    if (phys >= window->base && bytes <= window->length && phys - window->base <= window->length - bytes) {
      return window.get();
    }
  }
  return nullptr;
}

bool PhysicalMemory::RegisterWindow(uint32_t physBase, uint32_t length, ReadFn read, WriteFn write) {
  if (length == 0 || (physBase & kPageMask) != 0 || (length & kPageMask) != 0 ||
      uint64_t{physBase} + length > kPhysLimit || !read || !write) {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (Overlaps(physBase, length, ram_base_, ram_bytes_)) return false;
  for (const auto& window : windows_) {
    if (Overlaps(physBase, length, window->base, window->length)) return false;
  }
  // Each Window has its own heap block, so the pointers kept in pieces and route caches survive
  // growth of the vector.
  windows_.push_back(std::make_unique<Window>(Window{physBase, length, std::move(read), std::move(write)}));
  return true;
}

bool PhysicalMemory::TakeFree(uint64_t start, uint64_t bytes) {
  // upper_bound gives the first range starting after start, so the one before it is the only range
  // that can contain start.
  auto it = free_.upper_bound(start);
  if (it == free_.begin()) return false;
  --it;
  const uint64_t free_start = it->first;
  const uint64_t free_end = it->first + it->second;
  if (start + bytes > free_end) return false;
  free_.erase(it);
  // What is left on either side goes back as its own range: taking 0x2000 at 0x80004000 from
  // 0x10000 at 0x80000000 leaves 0x4000 at 0x80000000 and 0xA000 at 0x80006000.
  if (start > free_start) free_[free_start] = start - free_start;
  if (start + bytes < free_end) free_[start + bytes] = free_end - (start + bytes);
  return true;
}

void PhysicalMemory::AddFree(uint64_t start, uint64_t bytes) {
  // Merging with the range after and then the one before turns a gap between two free ranges into
  // a single range. Without this, large requests would fail although the free pages are
  // contiguous.
  auto it = free_.emplace(start, bytes).first;
  auto next = std::next(it);
  if (next != free_.end() && it->first + it->second == next->first) {
    it->second += next->second;
    free_.erase(next);
  }
  if (it != free_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second == it->first) {
      prev->second += it->second;
      free_.erase(it);
    }
  }
}

bool PhysicalMemory::ReserveFirmwareRange(uint32_t phys, uint32_t bytes) {
  if (bytes == 0 || (phys & kPageMask) != 0 || (bytes & kPageMask) != 0) return false;
  std::lock_guard lock(mutex_);
  return InRam(phys, bytes) && TakeFree(phys, bytes);
}

void* PhysicalMemory::AllocPhysMem(DWORD size, DWORD protect, DWORD alignmentMask, DWORD /*flags*/,
                                   uint32_t* physicalAddress, DWORD* error) {
  int prot = PROT_NONE;
  // A mask of the form 2^n - 1 shares no bit with itself plus one: 0xFFFF passes, 0x3000 does not.
  // The sum is 64-bit so that 0xFFFFFFFF does not wrap. PAGE_NOACCESS is refused here, unlike in
  // VirtualAlloc.
  if (size == 0 || physicalAddress == nullptr || !HostProtection(protect, &prot) || prot == PROT_NONE ||
      (alignmentMask & (uint64_t{alignmentMask} + 1)) != 0) {
    Fail(error, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Including the page mask keeps the result page aligned even when the caller asks for less.
  const uint64_t mask = uint64_t{alignmentMask} | kPageMask;
  uint64_t bytes = 0;
  RoundUpToPages(size, &bytes);  // cannot overflow: size is 32-bit
  std::lock_guard lock(mutex_);
  auto fit = free_.begin();
  uint64_t start = 0;
  for (; fit != free_.end(); ++fit) {
    // Alignment can skip the head of a range: a free start of 0x80003000 with mask 0xFFFF gives
    // 0x80010000. The skipped part stays free, since TakeFree splits the range.
    start = (fit->first + mask) & ~mask;
    if (start + bytes <= fit->first + fit->second) break;
  }
  if (fit == free_.end()) {
    Fail(error, ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  TakeFree(start, bytes);
  allocations_[start] = Allocation{bytes, true};
  uint8_t* kernel_address = KernelAddress(start);
  // Physical memory comes as whatever was there before: a caller that needs
  // zeros must clear it. The pattern makes such a caller visible in tests.
  std::memset(kernel_address, kFreshMemoryByte, bytes);
  *physicalAddress = static_cast<uint32_t>(start);
  return kernel_address;
}

std::map<uint64_t, PhysicalMemory::Allocation>::iterator PhysicalMemory::FindKernelAllocation(uintptr_t kernelAddress) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(kernel_base_);
  if (kernelAddress < base || kernelAddress - base >= ram_bytes_) return allocations_.end();
  // Looks up the exact start, so an address in the middle of an allocation is not accepted.
  auto it = allocations_.find(ram_base_ + (kernelAddress - base));
  if (it == allocations_.end() || !it->second.kernel_owned) return allocations_.end();
  return it;
}

bool PhysicalMemory::FreePhysMem(void* kernelAddress, DWORD* error) {
  std::lock_guard lock(mutex_);
  auto it = FindKernelAllocation(reinterpret_cast<uintptr_t>(kernelAddress));
  if (it == allocations_.end()) return Fail(error, ERROR_INVALID_PARAMETER);
  // Only the kernel's claim ends here. The sweep then frees the range at once if nothing maps it,
  // or leaves it for a later VirtualFree.
  it->second.kernel_owned = false;
  ReleaseUnmappedAllocations();
  return true;
}

bool PhysicalMemory::HandOverToMappings(uintptr_t kernelAddress) {
  std::lock_guard lock(mutex_);
  auto it = FindKernelAllocation(kernelAddress);
  // A mapping must exist first, because an allocation with neither owner nor mapping would be
  // freed by the next sweep.
  if (it == allocations_.end() || !IsMapped(it->first, it->second.bytes)) return false;
  it->second.kernel_owned = false;
  return true;
}

bool PhysicalMemory::IsMapped(uint64_t phys, uint64_t bytes) const {
  for (const auto& [base, reservation] : reservations_) {
    for (const Piece& piece : reservation.pieces) {
      // Any overlap counts, so one mapped page keeps the whole allocation alive. Window pieces lie
      // outside RAM and hold no allocation.
      if (piece.window == nullptr && Overlaps(phys, bytes, piece.phys, piece.bytes)) return true;
    }
  }
  return false;
}

void PhysicalMemory::ReleaseUnmappedAllocations() {
  for (auto it = allocations_.begin(); it != allocations_.end();) {
    if (!it->second.kernel_owned && !IsMapped(it->first, it->second.bytes)) {
      AddFree(it->first, it->second.bytes);
      it = allocations_.erase(it);
    } else {
      ++it;
    }
  }
}

void* PhysicalMemory::VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect, DWORD* error) {
  uint64_t bytes = 0;
  int prot = PROT_NONE;
  const bool commit = (type & MEM_COMMIT) != 0;
  if (address != nullptr || size == 0 || (type & ~(MEM_RESERVE | MEM_COMMIT)) != 0 || type == 0 ||
      !RoundUpToPages(size, &bytes) || !HostProtection(protect, &prot)) {
    Fail(error, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A reserve-only range is mapped without access, which holds the addresses until VirtualCopy
  // maps over parts of it.
  void* p = mmap(nullptr, bytes, commit ? prot : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    Fail(error, host::ErrorFromErrno(errno));
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  // The commit flag is kept because VirtualCopy refuses committed ranges.
  reservations_[reinterpret_cast<uintptr_t>(p)] = Reservation{bytes, commit, {}};
  return p;
}

bool PhysicalMemory::VirtualFree(void* address, size_t size, DWORD type, DWORD* error) {
  std::lock_guard lock(mutex_);
  auto it = reservations_.find(reinterpret_cast<uintptr_t>(address));
  if (size != 0 || type != MEM_RELEASE || it == reservations_.end()) return Fail(error, ERROR_INVALID_PARAMETER);
  munmap(address, it->second.bytes);
  // The subtraction wraps for pieces below the base, and the second test rejects those.
  const size_t dropped = std::erase_if(window_pieces_, [&](const Piece& piece) {
    return piece.address - it->first < it->second.bytes && piece.address >= it->first;
  });
  // A new generation makes each thread drop its copy of the removed pieces at its next register
  // access.
  if (dropped != 0) window_map_generation_.store(NewWindowMapGeneration(), std::memory_order_release);
  // The reservation must go before the sweep, since IsMapped would otherwise still find its pieces
  // and keep the allocations.
  reservations_.erase(it);
  ReleaseUnmappedAllocations();
  return true;
}

PhysicalMemory::Reservation* PhysicalMemory::FindReservation(uintptr_t address, uint64_t bytes) {
  auto it = reservations_.upper_bound(address);
  if (it == reservations_.begin()) return nullptr;
  --it;
  const uint64_t offset = address - it->first;
  if (offset >= it->second.bytes || bytes > it->second.bytes - offset) return nullptr;
  return &it->second;
}

const PhysicalMemory::Piece* PhysicalMemory::FindPiece(uintptr_t address, uint64_t bytes) {
  const Reservation* reservation = FindReservation(address, bytes);
  if (reservation == nullptr) return nullptr;
  for (const Piece& piece : reservation->pieces) {
    const uint64_t offset = address - piece.address;
    if (address >= piece.address && offset < piece.bytes && bytes <= piece.bytes - offset) return &piece;
  }
  return nullptr;
}

bool PhysicalMemory::ResolvePhysical(uint64_t phys, uint64_t bytes, Target* target) const {
  if (InRam(phys, bytes)) {
    *target = Target{phys, nullptr};
    return true;
  }
  const Window* window = FindWindow(phys, bytes);
  if (window == nullptr) return false;
  *target = Target{phys, window};
  return true;
}

bool PhysicalMemory::ResolveVirtual(uintptr_t source, uint64_t bytes, Target* target) {
  const uintptr_t kernel = reinterpret_cast<uintptr_t>(kernel_base_);
  // An address in the kernel view is resolved through the allocations and must lie in one the
  // kernel still owns. After a hand-over, the same pages can be copied only from a process
  // mapping.
  if (source >= kernel && source - kernel < ram_bytes_) {
    const uint64_t phys = ram_base_ + (source - kernel);
    auto it = allocations_.upper_bound(phys);
    if (it == allocations_.begin()) return false;
    --it;
    const uint64_t offset = phys - it->first;
    if (!it->second.kernel_owned || offset >= it->second.bytes || bytes > it->second.bytes - offset) return false;
    *target = Target{phys, nullptr};
    return true;
  }
  // Copying from an earlier mapping carries its window along, so a device range can be mapped a
  // second time.
  const Piece* piece = FindPiece(source, bytes);
  if (piece == nullptr) return false;
  *target = Target{piece->phys + (source - piece->address), piece->window};
  return true;
}

bool PhysicalMemory::VirtualCopy(void* dest, uintptr_t source, DWORD size, DWORD protect, DWORD* error) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(dest);
  const bool physical = (protect & PAGE_PHYSICAL) != 0;
  int prot = PROT_NONE;
  uint64_t bytes = 0;
  if (size == 0 || (address & kPageMask) != 0 || !HostProtection(protect & ~PAGE_PHYSICAL, &prot)) {
    return Fail(error, ERROR_INVALID_PARAMETER);
  }
  RoundUpToPages(size, &bytes);  // cannot overflow: size is 32-bit
  // Keeps address + bytes from wrapping, which the overlap test below relies on.
  if (bytes > std::numeric_limits<uintptr_t>::max() - address) return Fail(error, ERROR_INVALID_PARAMETER);

  std::lock_guard lock(mutex_);
  Reservation* reservation = FindReservation(address, bytes);
  if (reservation == nullptr || reservation->committed) return Fail(error, ERROR_INVALID_PARAMETER);
  // A page can be mapped only once in the life of its reservation, as pieces go away only with the
  // whole reservation.
  for (const Piece& piece : reservation->pieces) {
    if (Overlaps(address, bytes, piece.address, piece.bytes)) return Fail(error, ERROR_INVALID_PARAMETER);
  }

  Target target{};
  if (physical) {
    // Bounds the source before the shift so that the result fits 32 bits. A source of 0x330020
    // becomes physical 0x33002000.
    if (source > (kPhysLimit - 1) >> 8) return Fail(error, ERROR_INVALID_PARAMETER);
    const uint64_t phys = uint64_t{source} << 8;
    if ((phys & kPageMask) != 0 || !ResolvePhysical(phys, bytes, &target)) {
      return Fail(error, ERROR_INVALID_PARAMETER);
    }
  } else if ((source & kPageMask) != 0 || bytes > std::numeric_limits<uintptr_t>::max() - source ||
             !ResolveVirtual(source, bytes, &target)) {
    return Fail(error, ERROR_INVALID_PARAMETER);
  }

  // Only RAM gets a real mapping. Window pages stay inaccessible, so a register is reached through
  // ReadWindow and WriteWindow and not by a plain load.
  if (target.window == nullptr) {
    void* p = mmap(dest, bytes, prot, MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(target.phys - ram_base_));
    if (p == MAP_FAILED) {
      const DWORD host_error = host::ErrorFromErrno(errno);
      // A failed MAP_FIXED may already have removed the old pages, so the hole is filled again
      // before another mapping can land in the reservation.
      MapInaccessible(address, bytes);
      return Fail(error, host_error);
    }
  }
  // Recorded only after the mapping succeeded, so a failed call leaves no piece behind.
  reservation->pieces.push_back(Piece{address, bytes, target.phys, target.window});
  if (target.window != nullptr) {
    window_pieces_.push_back(reservation->pieces.back());
    window_map_generation_.store(NewWindowMapGeneration(), std::memory_order_release);
  }
  return true;
}

bool PhysicalMemory::RouteRegister(uintptr_t address, const Window** window, uint32_t* offset) {
  // Every INREG32/OUTREG32 comes here, so it takes no lock. The thread's
  // copy of the window pieces is reached by this thread alone; it is taken
  // under the lock together with the generation it shows, and used while the
  // generation has not moved. Generations are unique across instances, so a
  // copy never serves another instance. Its window pointers stay valid after
  // a change: windows are never removed while the instance lives. An access
  // racing with a VirtualCopy or VirtualFree on another thread is routed by
  // the map before or after the change, as it was when the lock was held
  // only for the lookup.
  struct RouteCache {
    uint64_t generation = 0;
    std::vector<Piece> pieces;
  };
  thread_local RouteCache cache;
  if (cache.generation != window_map_generation_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    cache.pieces = window_pieces_;
    // Relaxed is enough here because the generation is changed only under the lock held now, so it
    // matches the pieces just copied.
    cache.generation = window_map_generation_.load(std::memory_order_relaxed);
  }
  for (const Piece& piece : cache.pieces) {
    // All four bytes must fit: in a 0x1000-byte piece the last accepted offset is 0xFFC. Pieces
    // are whole pages, so the subtraction cannot wrap.
    if (address < piece.address || address - piece.address > piece.bytes - sizeof(DWORD)) continue;
    *window = piece.window;
    *offset = static_cast<uint32_t>(piece.phys - piece.window->base + (address - piece.address));
    return true;
  }
  return false;
}

bool PhysicalMemory::ReadWindow(const volatile void* address, DWORD* value) {
  const Window* window = nullptr;
  uint32_t offset = 0;
  if (!RouteRegister(reinterpret_cast<uintptr_t>(address), &window, &offset)) return false;
  *value = window->read(offset);
  return true;
}

bool PhysicalMemory::WriteWindow(volatile void* address, DWORD value) {
  const Window* window = nullptr;
  uint32_t offset = 0;
  if (!RouteRegister(reinterpret_cast<uintptr_t>(address), &window, &offset)) return false;
  window->write(offset, value);
  return true;
}

bool PhysicalMemory::ReadPhys(uint32_t phys, void* buffer, size_t length) {
  // A zero length still needs an address in RAM or exactly at its end, but then the buffer may be
  // null.
  if (!InRam(phys, length) || (buffer == nullptr && length != 0)) return false;
  if (length != 0) std::memcpy(buffer, KernelAddress(phys), length);
  return true;
}

bool PhysicalMemory::WritePhys(uint32_t phys, const void* buffer, size_t length) {
  if (!InRam(phys, length) || (buffer == nullptr && length != 0)) return false;
  // Writes through the kernel view, so the bytes show up in every process mapping of the page,
  // whatever its protection.
  if (length != 0) std::memcpy(KernelAddress(phys), buffer, length);
  return true;
}

}  // namespace nimbrel::sim
