// The CE kernel and memory calls over the session's services: what a
// user-mode process may do, what it may not, and what happens without a
// session.
#include <gtest/gtest.h>

#include "bsp_fixture.h"

namespace nimbrel::sim::testing {
namespace {

// Clears the three service pointers in the object that host::CurrentServices() returns by
// reference. The calls under test take no session argument, so this shared object is how they find
// out that there is none.
class NoSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Services& services = host::CurrentServices();
    services.bsp = nullptr;
    services.memory = nullptr;
    services.cpu = nullptr;
  }
};

// The last error is reset before each call, so an ERROR_NOT_READY must come from that call and not
// from the one before it.
TEST_F(NoSessionTest, CallsFailNotReady) {
  ULONG phys = 0;
  DWORD out = 0;
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_GET_SOC_CODE, nullptr, 0, &out, sizeof out, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(AllocPhysMem(4096, PAGE_READWRITE, 0, 0, &phys), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  SetLastError(ERROR_SUCCESS);
  // The status is still a usable answer, user mode; only the last error tells it apart from one
  // given by a real session.
  EXPECT_EQ(GetCurrentProgramStatus(), Cpu::kModeUser);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(ReadCoprocessor15(0, 0, 0, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

  // Registers are plain memory without a session.
  DWORD word = 7;
  OUTREG32(&word, INREG32(&word) + 1);
  EXPECT_EQ(word, 8u);
}

using UserModeTest = SimModuleTest;

TEST_F(UserModeTest, KernelOnlyCallsAreRefused) {
  EXPECT_EQ(GetCurrentProgramStatus(), Cpu::kModeUser);
  ULONG phys = 0;
  EXPECT_EQ(AllocPhysMem(4096, PAGE_READWRITE, 0, 0, &phys), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  void* reservation = VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reservation, nullptr);
  // With PAGE_PHYSICAL the source is the physical address shifted right by 8 bits, not a pointer.
  EXPECT_FALSE(VirtualCopy(reservation, reinterpret_cast<LPVOID>(uintptr_t{kRamBase >> 8}), kPage,
                           PAGE_PHYSICAL | PAGE_READWRITE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Made by the kernel, the allocation still cannot be freed from user mode.
  DWORD error = 0;
  // Going to memory_ directly plays the kernel's part. It grants what AllocPhysMem refused above,
  // so the mode check sits in the call and not in the allocator.
  void* kernel = memory_->AllocPhysMem(kPage, PAGE_READWRITE, 0, 0, &phys, &error);
  ASSERT_NE(kernel, nullptr);
  EXPECT_FALSE(FreePhysMem(kernel));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(VirtualFree(reservation, 0, MEM_RELEASE));
}

TEST_F(UserModeTest, ReadingTheMainIdRegisterIsAnUndefinedInstruction) {
  // The threadsafe style runs the test afresh in a new process, so the child does not depend on
  // threads that a plain fork would lose.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ReadCoprocessor15(0, 0, 0, 0),
               "^undefined instruction fault: MRC p15, 0, c0, c0, 0 executed in user mode\n");
}

TEST_F(SimModuleTest, PrivilegedProcessReadsTheMainIdRegister) {
  // The configuration has to be changed before Start() for the session to take it up.
  config_.privileged = true;
  Start();
  EXPECT_EQ(GetCurrentProgramStatus(), Cpu::kModeSupervisor);
  EXPECT_EQ(ReadCoprocessor15(0, 0, 0, 0), config_.midr);
  EXPECT_EQ(ReadCoprocessor15(0, 0, 0, 5), 0u);  // not modelled
  EXPECT_EQ(ReadCoprocessor15(0, 1, 0, 0), 0u);
}

TEST(CpuTest, KernelModeScopeIsPerThreadAndPerCpu) {
  Cpu cpu(0x410FC075, false);
  Cpu other(0x410FC075, false);
  EXPECT_FALSE(cpu.InKernelMode());
  {
    Cpu::KernelModeScope outer(cpu);
    EXPECT_TRUE(cpu.InKernelMode());
    EXPECT_EQ(cpu.Cpsr(), Cpu::kModeSupervisor);
    EXPECT_FALSE(other.InKernelMode());
    // Starts as true so that the false expected below can only have been written by the thread,
    // which is joined before the check.
    bool seen_on_other_thread = true;
    std::thread([&] { seen_on_other_thread = cpu.InKernelMode(); }).join();
    EXPECT_FALSE(seen_on_other_thread);
    {
      // Nesting a scope for a second Cpu shows that the mode is kept per Cpu: with one flag per
      // thread, leaving this scope would also end the outer one.
      Cpu::KernelModeScope inner(other);
      EXPECT_TRUE(other.InKernelMode());
    }
    EXPECT_TRUE(cpu.InKernelMode());
    EXPECT_FALSE(other.InKernelMode());
  }
  EXPECT_FALSE(cpu.InKernelMode());
  EXPECT_EQ(cpu.Cpsr(), Cpu::kModeUser);
  EXPECT_TRUE(Cpu(0, true).InKernelMode());
}

TEST(LocalHeapTest, ZeroInitAndRefusedFlags) {
  auto* block = static_cast<uint8_t*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0);
  EXPECT_EQ(LocalFree(block), nullptr);
  // A request for zero bytes still yields a block, distinct from the null that reports failure.
  void* empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  LocalFree(empty);
  EXPECT_EQ(LocalAlloc(0x2 /* moveable */, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace nimbrel::sim::testing
