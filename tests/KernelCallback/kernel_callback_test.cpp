/*
 * Checks physical mapping, physical allocation and the kernel callback on a simulated i.MX6
 * module, in user and in privileged mode. Each test builds a ModuleFixture from a config and then
 * calls the library, which works on that module without being handed it. The fixture's session
 * exposes the simulated memory and the BSP's record of issued control codes, and its debug text
 * shows what was logged. Tests that count control codes clear the record first, so that set-up is
 * not counted. Allocation tests open a platform context, because that is where the kernel function
 * table is kept.
 */
#include "src/KernelCallback/kernel_callback.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/bsp.h"
#include "sim/cpu.h"
#include "sim/module_config.h"
#include "sim/physical_memory.h"

namespace nimbrel {
namespace {

using testing::ModuleFixture;

sim::ModuleConfig Imx6(bool privileged) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
  config.privileged = privileged;
  return config;
}

TEST(MapAddress, KeepsTheOffsetInsideThePage) {
  ModuleFixture module(Imx6(false));
  const uint32_t base = module.session().module().config().ram_base;
  const BYTE pattern[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Written straight to physical memory, so the comparison below passes only if the mapping shows
  // the same bytes at the same offset.
  ASSERT_TRUE(module.session().memory().WritePhys(base + 0x2004, pattern, sizeof(pattern)));

  auto* page = static_cast<BYTE*>(MapPhysical(base + 0x1000, 16));
  ASSERT_NE(page, nullptr);
  // The low 12 bits are the offset inside a 4 KiB page; a page-aligned address must give a
  // page-aligned pointer.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(page) & 0xFFF, 0u);
  UnmapAddress(page);

  auto* mapped = static_cast<BYTE*>(MapPhysical(base + 0x2004, 8));
  ASSERT_NE(mapped, nullptr);
  // 0x2004 lies 4 bytes into its page, so the pointer must be 4 bytes into the mapped page as
  // well.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped) & 0xFFF, 4u);
  EXPECT_EQ(0, std::memcmp(mapped, pattern, sizeof(pattern)));
  // Unmapping takes the pointer exactly as it was returned, offset included.
  UnmapAddress(mapped);
}

TEST(MapAddress, MapsInPiecesOfAtMost32MiB) {
  ModuleFixture module(Imx6(false));
  // Drops whatever building the fixture issued, so the count below covers the mapping alone.
  module.session().bsp().ClearIssued();
  const uint32_t base = module.session().module().config().ram_base;
  void* mapped = MapPhysical(base, 40u << 20);
  ASSERT_NE(mapped, nullptr);
  // User mode: one VirtualCopy through the kernel callback a piece.
  std::vector<sim::Bsp::IssuedCode> issued = module.session().bsp().Issued();
  // 40 MiB splits into one piece of 32 MiB and one of 8 MiB.
  ASSERT_EQ(issued.size(), 2u);
  for (const auto& code : issued) {
    EXPECT_EQ(code.code, IOCTL_BSP_KERNEL_CALLBACK);
    EXPECT_EQ(code.in_size, 5 * sizeof(uintptr_t));
  }
  // The second piece continues the first: the last byte of the range is RAM at base + 40 MiB - 1.
  const BYTE marker = 0x5A;
  ASSERT_TRUE(module.session().memory().WritePhys(base + (40u << 20) - 1, &marker, 1));
  EXPECT_EQ(static_cast<BYTE*>(mapped)[(40u << 20) - 1], marker);
  UnmapAddress(mapped);
}

TEST(MapAddress, RefusesRangesThatWrapOrLeaveTheMemory) {
  ModuleFixture module(Imx6(false));
  // The end, 0xFFFFF000 + 0x2000 = 0x100001000, lies beyond a 32-bit physical address even where
  // pointers are 64 bits wide.
  EXPECT_EQ(MapAddress(0xFFFFF000, 0x2000, PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READWRITE), nullptr);
  // Here the sum itself wraps: 0x1000 + SIZE_MAX - 0x10 comes out as 0xFEF, which an end check
  // without overflow handling would take for a small address.
  EXPECT_EQ(MapAddress(0x1000, SIZE_MAX - 0x10, PAGE_PHYSICAL | PAGE_READWRITE), nullptr);
  // The same wrap without PAGE_PHYSICAL, so the refusal does not depend on the kind of address.
  EXPECT_EQ(MapAddress(UINTPTR_MAX - 0x10, 0x100, PAGE_READWRITE), nullptr);
  // Outside RAM and every device window: the mapping fails and nothing stays reserved.
  EXPECT_EQ(MapPhysical(0x00001000, 0x1000), nullptr);
}

TEST(KernelCallBack, NullRoutineIsRefusedWithoutAControlCode) {
  ModuleFixture module(Imx6(false));
  module.session().bsp().ClearIssued();
  const uintptr_t block[] = {KCB_COMMAND_CALL, 0, 0};
  EXPECT_EQ(Kcb_DoKernelCallBack(block, sizeof(block)), 0u);
  EXPECT_EQ(module.Debug(), u"Error: Kcb_DoKernelCallBack() called with NULL function pointer\r\n");
  // The refusal has to come before the call into the kernel; a null routine must not get that far.
  EXPECT_TRUE(module.session().bsp().Issued().empty());
}

TEST(PhysAlloc, UserModeAllocatesThroughTheKernelTableAndMapsUncached) {
  ModuleFixture module(Imx6(false));
  PlatformContext* context = Platform_Open();
  ASSERT_NE(context, nullptr);
  // User-mode allocation depends on this table, so going on without it would fail for another
  // reason than the one tested.
  ASSERT_NE(context->kernelFunctionTable, nullptr);

  ULONG phys = 0;
  auto* buffer = static_cast<BYTE*>(Phys_Alloc(context, 3 * 4096, PAGE_READWRITE, 0, 0, &phys));
  ASSERT_NE(buffer, nullptr);
  const uint32_t base = module.session().module().config().ram_base;
  EXPECT_GE(phys, base);
  // The mapping aliases the physical pages: what the process writes a DMA engine reads.
  std::memset(buffer, 0xA5, 3 * 4096);
  BYTE back[3 * 4096];
  ASSERT_TRUE(module.session().memory().ReadPhys(phys, back, sizeof(back)));
  // The first and last byte together show that all three pages are physically contiguous, since
  // the read runs on from one physical address.
  EXPECT_EQ(back[0], 0xA5);
  EXPECT_EQ(back[sizeof(back) - 1], 0xA5);

  // Releasing the process's mapping alone frees the range: it is handed out again.
  Phys_Free(buffer);
  ULONG again = 0;
  void* second = Phys_Alloc(context, 3 * 4096, PAGE_READWRITE, 0, 0, &again);
  ASSERT_NE(second, nullptr);
  // A range that was still held could not be handed out a second time, so an equal address proves
  // the release.
  EXPECT_EQ(again, phys);
  Phys_Free(second);
  EXPECT_TRUE(Platform_Close(context));
}

TEST(PhysAlloc, AnAllocationTheProcessCannotTakeOverIsGivenBack) {
  ModuleFixture module(Imx6(false));
  PlatformContext* context = Platform_Open();
  ASSERT_NE(context->kernelFunctionTable, nullptr);
  // The probe learns which range the allocator hands out next; it is freed again so that the
  // failing call below should receive the same one.
  ULONG first = 0;
  void* probe = Phys_Alloc(context, 2 * 4096, PAGE_READWRITE, 0, 0, &first);
  ASSERT_NE(probe, nullptr);
  Phys_Free(probe);

  // The allocation itself still succeeds and the step after it fails, which leaves Phys_Alloc with
  // kernel memory it has to release.
  module.session().bsp().FailKernelFunction(KERNEL_FUNCTION_HAND_OVER_PHYS_MEM);
  ULONG phys = 0;
  EXPECT_EQ(Phys_Alloc(context, 2 * 4096, PAGE_READWRITE, 0, 0, &phys), nullptr);
  // The physical address is filled in although the call failed, so callers must judge success by
  // the returned pointer.
  EXPECT_EQ(phys, first);  // the kernel did allocate it ...
  // ... and it is free again: the next allocation gets the same range.
  DWORD error = 0;
  uint32_t again = 0;
  {
    // Kernel mode lets the test ask the simulated allocator directly, without the hand-over step;
    // the scope ends with this block.
    sim::Cpu::KernelModeScope kernel(module.session().cpu());
    void* kernel_address = module.session().memory().AllocPhysMem(2 * 4096, PAGE_READWRITE, 0, 0, &again, &error);
    ASSERT_NE(kernel_address, nullptr) << error;
    EXPECT_TRUE(module.session().memory().FreePhysMem(kernel_address, &error));
  }
  EXPECT_EQ(again, first);
  Platform_Close(context);
}

TEST(PhysAlloc, PrivilegedModeIssuesNoControlCode) {
  ModuleFixture module(Imx6(true));
  PlatformContext* context = Platform_Open();
  ASSERT_NE(context, nullptr);
  // Cleared after the open, so the check covers allocation, mapping, unmapping and release but not
  // the opening of the context.
  module.session().bsp().ClearIssued();
  ULONG phys = 0;
  void* buffer = Phys_Alloc(context, 4096, PAGE_NOCACHE | PAGE_READWRITE, 0, 0, &phys);
  ASSERT_NE(buffer, nullptr);
  void* mapped = MapPhysical(phys, 4096);
  ASSERT_NE(mapped, nullptr);
  UnmapAddress(mapped);
  Phys_Free(buffer);
  EXPECT_TRUE(module.session().bsp().Issued().empty());
  Platform_Close(context);
}

TEST(PhysAlloc, WithoutAKernelTableTheAllocationFails) {
  sim::ModuleConfig config = Imx6(false);
  // Makes the kernel callback fail from the start, so the context opens without ever obtaining its
  // table.
  config.failing_kernel_codes = {IOCTL_BSP_KERNEL_CALLBACK};
  ModuleFixture module(config);
  PlatformContext* context = Platform_Open();
  ASSERT_NE(context, nullptr);  // a context without a table still opens
  EXPECT_EQ(context->kernelFunctionTable, nullptr);
  ULONG phys = 0;
  EXPECT_EQ(Phys_Alloc(context, 4096, PAGE_READWRITE, 0, 0, &phys), nullptr);
  std::u16string debug = module.Debug();
  // rfind with position 0 tests for a prefix. The line number that follows is left out of the
  // check, so edits to the source do not break it.
  EXPECT_EQ(debug.rfind(u"Unknown: DEBUGCHK failed in file .\\src\\KernelCallback at line ", 0), 0u) << debug.size();
  EXPECT_EQ(debug.substr(debug.size() - 3), u" \r\n");
  Platform_Close(context);
}

TEST(GetKernelTableEntry, IndexBeyondTheTableIsRefused) {
  ModuleFixture module(Imx6(false));
  PlatformContext* context = Platform_Open();
  ASSERT_NE(context->kernelFunctionTable, nullptr);
  // 42 is the last index accepted and 43 the first refused, so the pair pins the bound exactly.
  EXPECT_NE(GetKernelTableEntry(context->kernelFunctionTable, 42), 0u);
  EXPECT_TRUE(module.Debug().empty());
  EXPECT_EQ(GetKernelTableEntry(context->kernelFunctionTable, 43), 0u);
  EXPECT_NE(module.Debug().find(u"DEBUGCHK failed"), std::u16string::npos);
  Platform_Close(context);
}

TEST(IsPrivileged, FollowsTheModuleMode) {
  {
    // The inner block destroys the user-mode module before the privileged one is built.
    ModuleFixture module(Imx6(false));
    EXPECT_FALSE(IsPrivileged());
  }
  ModuleFixture module(Imx6(true));
  EXPECT_TRUE(IsPrivileged());
}

}  // namespace
}  // namespace nimbrel
