/*
 * Checks simulated physical memory: its geometry, page allocation, mappings into reserved address
 * ranges, register windows and their use from several threads. Most tests write through one view
 * and read through another, because a kernel address, a mapping and a physical address can all
 * name the same bytes. The allocator takes the first range that fits, so expected addresses follow
 * from the allocations made earlier in the test, and getting an address again proves that it was
 * freed. KernelMemoryTest goes through the CE calls and the installed services, while
 * RegisterRouteTest calls its own PhysicalMemory directly.
 */
#include "sim/physical_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "bsp_fixture.h"

namespace nimbrel::sim::testing {
namespace {

// RAM needs a page-aligned base, a whole number of pages and at least one of them, and must not
// pass 4 GiB: 0xFFFFF000 plus two pages ends at 0x100001000.
TEST(PhysicalMemoryCreateTest, RefusesBadGeometry) {
  struct Case {
    uint32_t base;
    uint32_t bytes;
  };
  const Case cases[] = {{kRamBase, 0}, {kRamBase + 1, kPage}, {kRamBase, kPage + 1}, {0xFFFFF000, 2 * kPage}};
  for (const Case& c : cases) {
    EXPECT_EQ(PhysicalMemory::Create(c.base, c.bytes), nullptr) << std::hex << c.base << " " << c.bytes;
  }
  // The end is 0x100000000, which would become 0 in 32 bits, so this valid range fails if the end
  // is computed that narrowly.
  EXPECT_NE(PhysicalMemory::Create(0xFFFFF000, kPage), nullptr);  // ends exactly at 4 GiB
}

// The calls as the kernel makes them: a privileged i.MX7 module, so no page
// is kept for the boot-information block.
class KernelMemoryTest : public SimModuleTest {
 protected:
  // Replaces the base SetUp instead of calling it, since the settings have to be in config_ before
  // Start() builds the module. Being privileged lets the tests call VirtualCopy directly, which a
  // user-mode module is denied.
  void SetUp() override {
    config_.soc = SocKind::kImx7;
    config_.privileged = true;
    Start();
  }

  // The mask is the alignment minus one: 0 asks for any page, 0xFFFF for a 64 KiB boundary. A
  // failure is recorded here together with the last error, and the null pointer is still returned.
  uint8_t* Alloc(DWORD size, DWORD mask, ULONG* phys) {
    auto* p = static_cast<uint8_t*>(AllocPhysMem(size, PAGE_READWRITE, mask, 0, phys));
    EXPECT_NE(p, nullptr) << "error " << GetLastError();
    return p;
  }

  // Only sets address space aside. The bytes cannot be used until VirtualCopy maps something
  // there.
  uint8_t* Reserve(size_t bytes) {
    auto* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
    EXPECT_NE(p, nullptr);
    return p;
  }

  // The source form for PAGE_PHYSICAL: the address divided by 256, so 0x10000000 becomes 0x100000.
  // The low eight bits are lost in the shift.
  static LPVOID PhysSource(uint64_t phys) { return reinterpret_cast<LPVOID>(static_cast<uintptr_t>(phys >> 8)); }
};

TEST_F(KernelMemoryTest, AllocationsAreContiguousAlignedFreshAndReused) {
  ULONG a = 0, b = 0, c = 0;
  // One byte takes a whole page, which is why the next block starts at 0x10001000. Its three pages
  // leave 0x10004000 as the first free address.
  uint8_t* ka = Alloc(1, 0, &a);
  uint8_t* kb = Alloc(3 * kPage, 0, &b);
  EXPECT_EQ(a, kRamBase);
  EXPECT_EQ(b, kRamBase + kPage);  // rounded up to a page, first fit
  // The kernel-side address fits the target's 32-bit result.
  EXPECT_LE(reinterpret_cast<uintptr_t>(kb) + 3 * kPage, uintptr_t{0xFFFFFFFF});

  // The buffer is the physical range: what the kernel view writes, physical reads see.
  for (DWORD i = 0; i < 3 * kPage; ++i) kb[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> through_phys(3 * kPage);
  ASSERT_TRUE(memory_->ReadPhys(b, through_phys.data(), through_phys.size()));
  for (DWORD i = 0; i < 3 * kPage; ++i) ASSERT_EQ(through_phys[i], static_cast<uint8_t>(i));

  ka[0] = 0xFF;
  ASSERT_TRUE(FreePhysMem(ka));
  // The freed page is the lowest free one, so it is found before the space behind the second
  // block.
  uint8_t* again = Alloc(kPage, 0, &c);
  EXPECT_EQ(c, a);  // the freed range is the first fit again
  EXPECT_EQ(again[0], 0xA5);  // what an earlier owner wrote is not handed on

  ULONG aligned = 0;
  // The RAM base is itself on a 64 KiB boundary but is taken again, so the next boundary,
  // 0x10010000, is used.
  Alloc(kPage, 0xFFFF, &aligned);
  EXPECT_EQ(aligned, kRamBase + 0x10000);
  ULONG filler = 0;
  Alloc(kPage, 0, &filler);
  EXPECT_EQ(filler, kRamBase + 4 * kPage);  // the gap the alignment skipped stays free
}

// Takes three quarters of RAM and leaves the last one free. Freeing the third block joins it to
// that free quarter, and freeing the middle one last has to join free ranges on both sides. An
// allocation of all RAM succeeds only if a single range is left.
TEST_F(KernelMemoryTest, FreedNeighboursMergeIntoOneRange) {
  ULONG phys[3] = {};
  uint8_t* blocks[3];
  for (int i = 0; i < 3; ++i) blocks[i] = Alloc(kRamBytes / 4, 0, &phys[i]);
  ASSERT_TRUE(FreePhysMem(blocks[0]));
  ASSERT_TRUE(FreePhysMem(blocks[2]));
  ASSERT_TRUE(FreePhysMem(blocks[1]));
  ULONG whole = 0;
  EXPECT_NE(Alloc(kRamBytes, 0, &whole), nullptr);
  EXPECT_EQ(whole, kRamBase);
}

// Bad arguments and lack of room give different errors. 0x1234 is refused as a mask because it is
// not one less than a power of two. 0xFFFFFFFF is a well-formed mask, but no address in RAM has a
// 4 GiB alignment, so that counts as lack of memory. A size of 0xFFFFFFFF would become 0 if
// rounded up to a page in 32 bits, and it must not pass as a tiny request.
TEST_F(KernelMemoryTest, AllocationRefusals) {
  ULONG phys = 0;
  struct Case {
    DWORD size;
    DWORD protect;
    DWORD mask;
    PULONG phys;
    DWORD error;
  };
  const Case cases[] = {
      {0, PAGE_READWRITE, 0, &phys, ERROR_INVALID_PARAMETER},
      {kPage, PAGE_READWRITE, 0x1234, &phys, ERROR_INVALID_PARAMETER},
      {kPage, PAGE_READWRITE, 0, nullptr, ERROR_INVALID_PARAMETER},
      {kPage, PAGE_NOACCESS, 0, &phys, ERROR_INVALID_PARAMETER},
      {kPage, 0x80, 0, &phys, ERROR_INVALID_PARAMETER},
      {kRamBytes + 1, PAGE_READWRITE, 0, &phys, ERROR_NOT_ENOUGH_MEMORY},
      {0xFFFFFFFF, PAGE_READWRITE, 0, &phys, ERROR_NOT_ENOUGH_MEMORY},
      {kPage, PAGE_READWRITE, 0xFFFFFFFF, &phys, ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.size << " " << c.protect << " " << c.mask);
    EXPECT_EQ(AllocPhysMem(c.size, c.protect, c.mask, 0, c.phys), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // An address the allocator never gave out cannot be freed.
  EXPECT_FALSE(FreePhysMem(reinterpret_cast<LPVOID>(uintptr_t{0x1000})));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Nothing was taken by the refusals.
  EXPECT_NE(Alloc(kRamBytes, 0, &phys), nullptr);
}

// Maps the same pages in three ways: by physical address, by kernel address and through an earlier
// mapping. A write through one view has to show in the others.
TEST_F(KernelMemoryTest, VirtualCopyAliasesTheSameBytes) {
  ULONG phys = 0;
  uint8_t* kernel = Alloc(2 * kPage, 0, &phys);
  uint8_t* by_phys = Reserve(2 * kPage);
  uint8_t* by_kernel = Reserve(2 * kPage);
  uint8_t* by_alias = Reserve(kPage);
  ASSERT_TRUE(VirtualCopy(by_phys, PhysSource(phys), 2 * kPage, PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READWRITE));
  ASSERT_TRUE(VirtualCopy(by_kernel, kernel, 2 * kPage, PAGE_READWRITE));
  // From the second page of an earlier mapping.
  ASSERT_TRUE(VirtualCopy(by_alias, by_phys + kPage, kPage, PAGE_READWRITE));

  // Offset kPage + 3 in the full views is offset 3 in by_alias, because that view starts at the
  // second page.
  by_phys[kPage + 3] = 0xA1;
  EXPECT_EQ(kernel[kPage + 3], 0xA1);
  EXPECT_EQ(by_kernel[kPage + 3], 0xA1);
  EXPECT_EQ(by_alias[3], 0xA1);
  by_alias[4] = 0xB2;
  uint8_t byte = 0;
  // The opposite direction: what was written through the alias is read back at the physical
  // address.
  ASSERT_TRUE(memory_->ReadPhys(phys + kPage + 4, &byte, 1));
  EXPECT_EQ(byte, 0xB2);

  for (uint8_t* r : {by_phys, by_kernel, by_alias}) EXPECT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
}

// Each case breaks one rule for the destination, the source, the size or the protection, and all
// of them give the same error. The sources are just one page long, so a two-page copy from them
// runs past their end.
TEST_F(KernelMemoryTest, VirtualCopyRefusalsMapNothing) {
  ULONG phys = 0;
  uint8_t* kernel = Alloc(kPage, 0, &phys);
  uint8_t* reservation = Reserve(2 * kPage);
  uint8_t* mapped = Reserve(kPage);
  ASSERT_TRUE(VirtualCopy(mapped, PhysSource(phys), kPage, PAGE_PHYSICAL | PAGE_READWRITE));
  // Committed memory has bytes of its own and cannot serve as a place to map into.
  auto* committed = static_cast<uint8_t*>(VirtualAlloc(nullptr, kPage, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(committed, nullptr);
  // Kept in 64 bits so that sums near the end of RAM cannot wrap.
  const uint64_t ram_end = uint64_t{kRamBase} + kRamBytes;
  int local = 0;

  struct Case {
    const char* what;
    void* dest;
    LPVOID source;
    DWORD size;
    DWORD protect;
  };
  const DWORD phys_rw = PAGE_PHYSICAL | PAGE_READWRITE;
  // The physical sources are given after the shift: 0x01000000 stands for 0x100000000, just past 4
  // GiB, and 0x10000100 >> 8 keeps the 0x100 that makes the address unaligned.
  const Case cases[] = {
      {"size 0", reservation, PhysSource(kRamBase), 0, phys_rw},
      {"unaligned destination", reservation + 4, PhysSource(kRamBase), kPage, phys_rw},
      {"destination outside any reservation", &local, PhysSource(kRamBase), kPage, phys_rw},
      {"range leaves the reservation", reservation + kPage, PhysSource(kRamBase), 2 * kPage, phys_rw},
      {"destination in committed memory", committed, PhysSource(kRamBase), kPage, phys_rw},
      {"physical range leaves RAM", reservation, PhysSource(ram_end - kPage), 2 * kPage, phys_rw},
      {"physical range below RAM", reservation, PhysSource(kRamBase - kPage), kPage, phys_rw},
      {"physical address past 4 GiB", reservation, reinterpret_cast<LPVOID>(uintptr_t{0x01000000}), kPage, phys_rw},
      {"unaligned physical address", reservation, reinterpret_cast<LPVOID>(uintptr_t{(kRamBase + 0x100) >> 8}), kPage,
       phys_rw},
      {"largest size", reservation, PhysSource(kRamBase), 0xFFFFFFFF, phys_rw},
      {"bad protection", reservation, PhysSource(kRamBase), kPage, PAGE_PHYSICAL | 0x80},
      {"unknown virtual source", reservation, &local, kPage, PAGE_READWRITE},
      {"virtual source past the allocation", reservation, kernel, 2 * kPage, PAGE_READWRITE},
      {"virtual source past a mapping", reservation, mapped, 2 * kPage, PAGE_READWRITE},
      {"unmapped part of a reservation", reservation, reservation + kPage, kPage, PAGE_READWRITE},
      {"unaligned virtual source", reservation, kernel + 8, kPage, PAGE_READWRITE},
      {"virtual source wraps", reservation, reinterpret_cast<LPVOID>(UINTPTR_MAX & ~uintptr_t{0xFFF}), kPage,
       PAGE_READWRITE},
  };
  for (const Case& c : cases) {
    // All cases expect the same error, so without this reset one case could pass on the error left
    // by the case before it.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(VirtualCopy(c.dest, c.source, c.size, c.protect)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }
  // Each refusal left the reservation empty: both pages can still be mapped once.
  ASSERT_TRUE(VirtualCopy(reservation, PhysSource(kRamBase + kPage), 2 * kPage, phys_rw));
  // The copy just made filled both pages, and a mapped page cannot be mapped over until the
  // reservation is released.
  EXPECT_FALSE(VirtualCopy(reservation + kPage, PhysSource(kRamBase), kPage, phys_rw)) << "mapped twice";

  // A freed allocation is no longer a source.
  ASSERT_TRUE(FreePhysMem(kernel));
  // The page itself is still held by the earlier mapping, yet its kernel address stops being a
  // valid source as soon as it is freed.
  uint8_t* fresh = Reserve(kPage);
  EXPECT_FALSE(VirtualCopy(fresh, kernel, kPage, PAGE_READWRITE));
}

// The handlers get the offset from the start of the window, not from the start of the view. The
// view begins one page in, so its byte 0x10 is offset 0x1010.
TEST_F(KernelMemoryTest, RegisterWindowRoutesAccessesByOffset) {
  struct Access {
    bool write;
    uint32_t offset;
    uint32_t value;
    // Lets the recorded accesses be compared with the expected ones as whole vectors.
    bool operator==(const Access&) const = default;
  };
  std::vector<Access> log;
  constexpr uint32_t kWindow = 0x30000000;
  ASSERT_TRUE(memory_->RegisterWindow(
      kWindow, 2 * kPage,
      [&](uint32_t offset) {
        log.push_back({false, offset, 0});
        return 0xC0DE0000 | offset;
      },
      [&](uint32_t offset, uint32_t value) {
        log.push_back({true, offset, value});
      }));

  uint8_t* regs = Reserve(kPage);
  ASSERT_TRUE(VirtualCopy(regs, PhysSource(kWindow + kPage), kPage, PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READWRITE));
  auto* word = reinterpret_cast<volatile DWORD*>(regs + 0x10);
  // The handler combines 0xC0DE0000 with the offset 0x1010, so the value read also proves which
  // offset arrived.
  EXPECT_EQ(INREG32(word), 0xC0DE1010u);
  OUTREG32(word, 0x55);
  // Setting bits is a read followed by a write. The read gives 0xC0DE1010, and with 0x100 added
  // the handler receives 0xC0DE1110. That is why this one line leaves two entries in the log.
  SETREG32(word, 0x100);
  EXPECT_EQ(log, (std::vector<Access>{
                     {false, 0x1010, 0}, {true, 0x1010, 0x55}, {false, 0x1010, 0}, {true, 0x1010, 0xC0DE1110}}));

  // A second view of the same window routes the same way.
  uint8_t* alias = Reserve(kPage);
  ASSERT_TRUE(VirtualCopy(alias, regs, kPage, PAGE_READWRITE));
  // Emptied so that the count further down covers only the accesses made from here on.
  log.clear();
  // The alias starts at the window's second page as well, so its last word is offset 0x1000 +
  // 0xFFC = 0x1FFC.
  EXPECT_EQ(INREG32(reinterpret_cast<volatile DWORD*>(alias + 0xFFC)), 0xC0DE1FFCu);

  // Outside a window the accessors are plain memory.
  DWORD plain = 0x1234;
  EXPECT_EQ(INREG32(&plain), 0x1234u);
  OUTREG32(&plain, 0x4321);
  EXPECT_EQ(plain, 0x4321u);
  // The single entry is the read through the alias; the plain accesses reached no handler.
  EXPECT_EQ(log.size(), 1u);

  // A released view routes no more; the other still does.
  DWORD error = 0, value = 0;
  ASSERT_TRUE(memory_->VirtualFree(regs, 0, MEM_RELEASE, &error));
  // ReadWindow tells by its result whether a window took the address. INREG32 would not do here,
  // because outside a window it reads plain memory, and this view has been released.
  EXPECT_FALSE(memory_->ReadWindow(word, &value));
  EXPECT_TRUE(memory_->ReadWindow(alias + 0x10, &value));
  EXPECT_EQ(value, 0xC0DE1010u);

  // A range that leaves the window is refused.
  uint8_t* wide = Reserve(2 * kPage);
  // One page into a two-page window only one page is left, so two pages do not fit.
  EXPECT_FALSE(VirtualCopy(wide, PhysSource(kWindow + kPage), 2 * kPage, PAGE_PHYSICAL | PAGE_READWRITE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KernelMemoryTest, RegisterWindowRefusesBadRanges) {
  const auto read = [](uint32_t) { return 0u; };
  const auto write = [](uint32_t, uint32_t) {};
  // The first window has to be accepted, or the overlap below would have nothing to collide with.
  // Most of the later ranges lie away from it and from RAM, so only the rule named beside each one
  // can refuse it.
  ASSERT_TRUE(memory_->RegisterWindow(0x30000000, kPage, read, write));
  EXPECT_FALSE(memory_->RegisterWindow(0x30000000, kPage, read, write));                        // overlaps a window
  // Starts in the last page of RAM and reaches one page beyond, so a partial overlap is enough for
  // a refusal.
  EXPECT_FALSE(memory_->RegisterWindow(kRamBase + kRamBytes - kPage, 2 * kPage, read, write));  // overlaps RAM
  EXPECT_FALSE(memory_->RegisterWindow(0x30010800, kPage, read, write));                        // not page aligned
  EXPECT_FALSE(memory_->RegisterWindow(0x30010000, 0x100, read, write));                        // not whole pages
  EXPECT_FALSE(memory_->RegisterWindow(0xFFFFF000, 2 * kPage, read, write));                    // past 4 GiB
  EXPECT_FALSE(memory_->RegisterWindow(0x30010000, kPage, nullptr, write));                     // no handler
}

// A range has two kinds of holder, the kernel allocation and the mappings, and becomes free only
// when both are gone. Here the kernel lets go first.
TEST_F(KernelMemoryTest, AllocationLivesWhileAProcessMappingExists) {
  ULONG phys = 0;
  uint8_t* kernel = Alloc(kPage, 0, &phys);
  uint8_t* mapping = Reserve(kPage);
  ASSERT_TRUE(VirtualCopy(mapping, kernel, kPage, PAGE_READWRITE));
  ASSERT_TRUE(FreePhysMem(kernel));
  // The kernel's hold can be given up only once, even though the mapping still keeps the page in
  // use.
  EXPECT_FALSE(FreePhysMem(kernel)) << "freed twice";

  ULONG other = 0;
  Alloc(kPage, 0, &other);
  EXPECT_NE(other, phys);  // still mapped, so still taken
  ASSERT_TRUE(VirtualFree(mapping, 0, MEM_RELEASE));
  ULONG again = 0;
  // With the last mapping released, first fit finds the page again, below the one allocated in the
  // meantime.
  Alloc(kPage, 0, &again);
  EXPECT_EQ(again, phys);
}

// A hand-over gives the kernel's hold to the mappings, so at least one mapping has to exist, and
// the allocation has to be named by its start address. Without a mapping nobody would be left to
// free the range.
TEST_F(KernelMemoryTest, HandOverNeedsAMappedKernelAllocation) {
  ULONG phys = 0;
  uint8_t* kernel = Alloc(2 * kPage, 0, &phys);
  EXPECT_FALSE(memory_->HandOverToMappings(reinterpret_cast<uintptr_t>(kernel)));          // not mapped
  EXPECT_FALSE(memory_->HandOverToMappings(reinterpret_cast<uintptr_t>(kernel + kPage)));  // not its start
  EXPECT_FALSE(memory_->HandOverToMappings(0x1000));
  uint8_t* mapping = Reserve(kPage);
  ASSERT_TRUE(VirtualCopy(mapping, kernel + kPage, kPage, PAGE_READWRITE));  // one page is enough to hold it
  EXPECT_TRUE(memory_->HandOverToMappings(reinterpret_cast<uintptr_t>(kernel)));
  EXPECT_FALSE(FreePhysMem(kernel)) << "the kernel no longer holds it";
  ASSERT_TRUE(VirtualFree(mapping, 0, MEM_RELEASE));
  ULONG again = 0;
  // Asks for both pages: releasing the mapping of the second page alone has to free the whole
  // allocation.
  Alloc(2 * kPage, 0, &again);
  EXPECT_EQ(again, phys);
}

TEST_F(KernelMemoryTest, VirtualAllocAndFree) {
  // A request for 100 bytes gets a full page, so the last byte of that page can be read and
  // written.
  auto* plain = static_cast<uint8_t*>(VirtualAlloc(nullptr, 100, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain[kPage - 1], 0);  // rounded up to a page, zeroed
  plain[kPage - 1] = 1;

  struct Case {
    const char* what;
    LPVOID address;
    SIZE_T size;
    DWORD type;
    DWORD protect;
  };
  // VirtualAlloc here chooses the address itself and needs a reserve or commit type. Rounding
  // SIZE_MAX up to a page would wrap to 0, so it has to be refused before that.
  const Case cases[] = {
      {"size 0", nullptr, 0, MEM_RESERVE, PAGE_NOACCESS},
      {"largest size", nullptr, SIZE_MAX, MEM_RESERVE, PAGE_NOACCESS},
      {"given address", plain, kPage, MEM_COMMIT, PAGE_READWRITE},
      {"no type", nullptr, kPage, 0, PAGE_READWRITE},
      {"release as a type", nullptr, kPage, MEM_RELEASE, PAGE_READWRITE},
      {"bad protection", nullptr, kPage, MEM_COMMIT, 0x80},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VirtualAlloc(c.address, c.size, c.type, c.protect), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }

  // A release needs size 0, the type MEM_RELEASE and the exact start address; each of these three
  // calls breaks one of the conditions. The successful release afterwards shows that they left the
  // memory in place.
  EXPECT_FALSE(VirtualFree(plain, kPage, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(plain, 0, MEM_DECOMMIT));
  EXPECT_FALSE(VirtualFree(plain + kPage, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(VirtualFree(plain, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(plain, 0, MEM_RELEASE)) << "released twice";
}

// A copy lies wholly inside RAM or is refused. Sixteen bytes at ram_end - 16 end exactly at the
// limit, and one byte further on they do not fit.
TEST_F(KernelMemoryTest, PhysicalCopiesStayInsideRam) {
  uint8_t buffer[16] = {1, 2, 3};
  const uint32_t ram_end = kRamBase + kRamBytes;
  EXPECT_TRUE(memory_->WritePhys(ram_end - 16, buffer, 16));
  EXPECT_TRUE(memory_->ReadPhys(ram_end - 16, buffer, 16));
  EXPECT_EQ(buffer[2], 3);
  struct Case {
    uint32_t phys;
    size_t length;
  };
  // The last two cases would wrap: 0xFFFFFFFF + 16 is 15 in 32 bits, and the RAM base plus
  // SIZE_MAX comes out one below the base.
  const Case cases[] = {{ram_end - 15, 16}, {ram_end, 1}, {kRamBase - 1, 2}, {0xFFFFFFFF, 16}, {kRamBase, SIZE_MAX}};
  for (const Case& c : cases) {
    EXPECT_FALSE(memory_->ReadPhys(c.phys, buffer, c.length)) << std::hex << c.phys;
    EXPECT_FALSE(memory_->WritePhys(c.phys, buffer, c.length)) << std::hex << c.phys;
  }
}

// A firmware range is taken from the same free space the allocator uses, so a second claim fails
// and the next allocation starts one page higher.
TEST_F(KernelMemoryTest, FirmwareRangeIsKeptFromTheAllocator) {
  EXPECT_TRUE(memory_->ReserveFirmwareRange(kRamBase, kPage));
  EXPECT_FALSE(memory_->ReserveFirmwareRange(kRamBase, kPage)) << "taken twice";
  EXPECT_FALSE(memory_->ReserveFirmwareRange(kRamBase + kRamBytes, kPage)) << "outside RAM";
  ULONG phys = 0;
  Alloc(kPage, 0, &phys);
  EXPECT_EQ(phys, kRamBase + kPage);
}

// Register accesses without a session: the memory's own calls, from several
// threads, across changes of the window map and across instances.
class RegisterRouteTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kFirstWindow = 0x30000000;
  static constexpr uint32_t kSecondWindow = 0x30010000;

  // No services are installed, so the helpers below call the object directly and receive errors
  // through a pointer instead of GetLastError.
  void SetUp() override {
    memory_ = PhysicalMemory::Create(kRamBase, kRamBytes);
    ASSERT_NE(memory_, nullptr);
    Register(*memory_, kFirstWindow, 0x11000000);
    Register(*memory_, kSecondWindow, 0x22000000);
  }

  // A window whose registers read as `tag` | offset.
  static void Register(PhysicalMemory& memory, uint32_t phys, uint32_t tag) {
    // The tag says which window answered and the low bits say which register: offset 0x20 in the
    // first window reads as 0x11000020. Writes are accepted and dropped.
    ASSERT_TRUE(memory.RegisterWindow(
        phys, kPage, [tag](uint32_t offset) { return tag | offset; }, [](uint32_t, uint32_t) {}));
  }

  // A fresh reservation mapping the window at `phys`.
  static uint8_t* Map(PhysicalMemory& memory, uint32_t phys) {
    DWORD error = 0;
    auto* view = static_cast<uint8_t*>(memory.VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_NOACCESS, &error));
    EXPECT_NE(view, nullptr);
    // The member function takes the shifted physical address as a number, where the CE call takes
    // it as a pointer.
    EXPECT_TRUE(memory.VirtualCopy(view, phys >> 8, kPage, PAGE_PHYSICAL | PAGE_READWRITE, &error));
    return view;
  }

  static void Unmap(PhysicalMemory& memory, uint8_t* view) {
    DWORD error = 0;
    EXPECT_TRUE(memory.VirtualFree(view, 0, MEM_RELEASE, &error));
  }

  // The register value at `address`, or 0 when no window routes it.
  static DWORD Read(PhysicalMemory& memory, const uint8_t* address) {
    DWORD value = 0;
    // The tags are never zero, so a result of 0 can only mean that no window took the address.
    return memory.ReadWindow(address, &value) ? value : 0;
  }

  std::unique_ptr<PhysicalMemory> memory_;
};

// The reader uses the first view once before the main thread replaces it, so anything the thread
// remembers about the old route is out of date when it reads again.
TEST_F(RegisterRouteTest, AThreadSeesMapChangesMadeOnAnother) {
  uint8_t* first = Map(*memory_, kFirstWindow);
  // The two latches fix the order: first read, then the remapping, then the second reads. Waiting
  // on remapped also makes the pointer stored in second visible to the reader.
  std::latch read_once(1), remapped(1);
  uint8_t* second = nullptr;
  DWORD before = 0, old_view_after = 0, new_view_after = 0;
  std::thread reader([&] {
    before = Read(*memory_, first + 0x20);
    read_once.count_down();
    remapped.wait();
    old_view_after = Read(*memory_, first + 0x20);
    new_view_after = Read(*memory_, second + 0x24);
  });
  read_once.wait();
  Unmap(*memory_, first);
  second = Map(*memory_, kSecondWindow);
  remapped.count_down();
  reader.join();
  EXPECT_EQ(before, 0x11000020u);
  // The host may give the new view the old one's address.
  EXPECT_EQ(old_view_after, first == second ? 0x22000020u : 0u);
  EXPECT_EQ(new_view_after, 0x22000024u);
}

TEST_F(RegisterRouteTest, ANewInstanceRoutesByItsOwnWindows) {
  uint8_t* view = Map(*memory_, kFirstWindow);
  EXPECT_EQ(Read(*memory_, view + 8), 0x11000008u);
  // The old instance has to be gone before the new one is made, or the new one could not take over
  // its address.
  memory_.reset();
  // Likely at the same host address and with a view there too: what this
  // thread knew of the old instance must not route the new one's accesses.
  auto memory = PhysicalMemory::Create(kRamBase, kRamBytes);
  ASSERT_NE(memory, nullptr);
  Register(*memory, kFirstWindow, 0x33000000);
  uint8_t* again = Map(*memory, kFirstWindow);
  EXPECT_EQ(Read(*memory, again + 8), 0x33000008u);
  // When the addresses are equal, the old pointer is a valid view of the new instance, so there is
  // nothing left to check.
  if (again != view) {
    EXPECT_EQ(Read(*memory, view + 8), 0u);
  }
}

// Four threads read a view that stays mapped while the main thread changes the window map 2000
// times. Each read has to be right, even in the middle of a change.
TEST_F(RegisterRouteTest, AccessesOnManyThreadsWhileAnotherRemaps) {
  uint8_t* steady = Map(*memory_, kFirstWindow);
  std::atomic<bool> done{false};
  std::atomic<long> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // The threads use offsets 0, 4, 8 and 12, so an answer meant for another thread counts as
      // wrong.
      const uint32_t offset = 4u * static_cast<uint32_t>(t);
      while (!done.load()) {
        // Wrong answers are counted in an atomic and judged once after the join, not reported from
        // inside the loops.
        if (Read(*memory_, steady + offset) != (0x11000000u | offset)) wrong.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 2000; ++round) Unmap(*memory_, Map(*memory_, kSecondWindow));
  // Set after the last round so that the readers overlap all of the remapping. They use this
  // function's local variables, so they have to be joined before it returns.
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace nimbrel::sim::testing
