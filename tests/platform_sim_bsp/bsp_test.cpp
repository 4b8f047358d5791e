/*
 * Drives the simulated BSP through KernelIoControl and checks the result, the last error, the
 * returned count and the bytes that come back. The calls work on the BSP, memory and CPU that
 * Start() installs, so a test that changes config_ has to call Start() again before the change
 * counts. The callback tests send a block of words whose first word is the command; they take
 * kernel routine addresses from the function table or pass a routine of their own.
 * RecordingRoutine leaves its traces in the global g_routine_call, which a test clears before it
 * relies on them.
 */
#include "sim/bsp.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "bsp_fixture.h"
#include "src/common/lib_cmn_fn.h"

namespace nimbrel::sim::testing {
namespace {

using BspTest = SimModuleTest;

// One version request and its outcome. out_size is the size told to the call, while the real
// buffer has 24 bytes throughout. The last field has two meanings: the byte count when ok is TRUE,
// the last error when it is FALSE.
struct VersionCase {
  uint32_t reply_bytes;  // what the BSP knows
  DWORD out_size;
  BOOL ok;
  DWORD returned_or_error;
};

// The reply comes in two lengths, 12 or 20 bytes, never in between: a BSP that knows 20 bytes
// answers 12 to a 16-byte buffer. A BSP that knows only 12 refuses a 20-byte request instead of
// answering short, and one that knows none refuses whatever the size.
TEST_F(BspTest, VersionReplyFollowsBufferAndBspAge) {
  const VersionCase cases[] = {
      {20, 20, TRUE, 20},
      {20, 24, TRUE, 20},
      {20, 12, TRUE, 12},
      {20, 16, TRUE, 12},
      {20, 8, FALSE, ERROR_INSUFFICIENT_BUFFER},
      {12, 12, TRUE, 12},
      {12, 20, FALSE, ERROR_INVALID_PARAMETER},
      {12, 4, FALSE, ERROR_INSUFFICIENT_BUFFER},
      {0, 20, FALSE, ERROR_NOT_SUPPORTED},
      {0, 12, FALSE, ERROR_NOT_SUPPORTED},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bsp knows " << c.reply_bytes << ", buffer " << c.out_size);
    config_.version_reply_bytes = c.reply_bytes;
    // Rebuilds and installs the module, so that each case meets a BSP made with its own reply
    // length.
    Start();
    std::array<uint8_t, 24> out{};
    // The version words consist of bytes 0x11 to 0x55, so 0xEE cannot come from the reply and
    // marks a byte nobody wrote.
    out.fill(0xEE);
    // A count no case expects: the 0 seen after a refusal must have been stored by the call.
    DWORD returned = 99;
    SetLastError(ERROR_SUCCESS);
    ASSERT_EQ(KernelIoControl(IOCTL_BSP_GET_VERSION, nullptr, 0, out.data(), c.out_size, &returned), c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.returned_or_error);
      EXPECT_EQ(returned, 0u);
      continue;
    }
    ASSERT_EQ(returned, c.returned_or_error);
    for (DWORD i = 0; i < returned; ++i) {
      // Byte i comes from word i / 4, low byte first. Byte 5 is word 1, 0x22222222, shifted right
      // by 8 and cut to 0x22.
      EXPECT_EQ(out[i], static_cast<uint8_t>(config_.version_words[i / 4] >> (8 * (i % 4)))) << "byte " << i;
    }
    // Runs to the end of the real buffer, not of the offered size. With 16 bytes offered and 12
    // returned, bytes 12 to 23 must all still hold 0xEE.
    for (DWORD i = returned; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i << " written";
  }
}

// The code is answered as one 4-byte value or not at all. A buffer that is too short and a BSP
// without a code give different errors, so a caller can tell them apart.
TEST_F(BspTest, SocCodeAnswersFourBytesOrRefuses) {
  uint8_t out[4] = {};
  DWORD returned = 0;
  ASSERT_TRUE(KernelIoControl(IOCTL_BSP_GET_SOC_CODE, nullptr, 0, out, sizeof out, &returned));
  EXPECT_EQ(returned, 4u);
  // 0x00700000 stored low byte first is 00 00 70 00.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x00, 0x00, 0x70, 0x00}));

  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_GET_SOC_CODE, nullptr, 0, out, 3, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // An empty optional makes a BSP that has no code to give. The buffer below has the right size
  // again, so the refusal comes from the missing code.
  config_.soc_code.reset();
  Start();
  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_GET_SOC_CODE, nullptr, 0, out, sizeof out, &returned));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// Starts each test with known, position-dependent bytes in the data area, so that a read from a
// wrong offset shows in the values.
class BspDataAreaTest : public SimModuleTest {
 protected:
  // The base SetUp has to come first because it creates data_area_. A test that called Start()
  // again would get a new medium without these bytes.
  void SetUp() override {
    SimModuleTest::SetUp();
    std::vector<uint8_t> area(kDataAreaBytes);
    // MAC 00:14:2d:4a:10:01 as the area holds it, gap byte at 3.
    const uint8_t stored[] = {0x00, 0x14, 0x2D, 0xA5, 0x4A, 0x10, 0x01, 0x00};
    std::copy(std::begin(stored), std::end(stored), area.begin());
    // Seven is odd, so the low byte of i * 7 repeats only after 256 positions: offset 8 holds
    // 0x38, offset 9 holds 0x3F.
    for (size_t i = 8; i < area.size(); ++i) area[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(data_area_->Write(0, area.data(), area.size()));
  }
};

// The BSP hands out the raw layout, with the gap byte 0xA5 still at index 3. A caller that wants
// the six address bytes has to step over it.
TEST_F(BspDataAreaTest, OffsetZeroDeliversTheBytesAsStored) {
  DWORD offset = 0;
  uint8_t out[8] = {};
  DWORD returned = 0;
  ASSERT_TRUE(KernelIoControl(IOCTL_BSP_READ_DATA_AREA, &offset, sizeof offset, out, sizeof out, &returned));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{0x00, 0x14, 0x2D, 0xA5, 0x4A, 0x10, 0x01, 0x00}));
}

// The count is the smaller of the buffer size and what remains after the offset: 8192 - 3 leaves 3
// bytes for an 8-byte buffer. An offset at the very end is refused, not answered with zero bytes.
// 0xFFFFFFFF + 8 would wrap to 7 in 32 bits, so that case fails if the bound is checked on a
// wrapped sum.
TEST_F(BspDataAreaTest, ReadDeliversWhatFitsAndRefusesBadRequests) {
  struct Case {
    DWORD offset;
    DWORD out_size;
    BOOL ok;
    DWORD returned;
  };
  const Case cases[] = {
      {8, 8, TRUE, 8},
      {kDataAreaBytes - 3, 8, TRUE, 3},
      {kDataAreaBytes - 1, 1, TRUE, 1},
      {kDataAreaBytes, 8, FALSE, 0},
      {0xFFFFFFFF, 8, FALSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset);
    std::vector<uint8_t> out(c.out_size, 0xEE);
    DWORD offset = c.offset;
    DWORD returned = 99;
    ASSERT_EQ(KernelIoControl(IOCTL_BSP_READ_DATA_AREA, &offset, sizeof offset, out.data(), c.out_size, &returned),
              c.ok);
    EXPECT_EQ(returned, c.returned);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
      continue;
    }
    // Read from the medium itself, so the comparison does not depend on the control code under
    // test.
    const std::vector<uint8_t> area = DataArea();
    for (DWORD i = 0; i < c.returned; ++i) EXPECT_EQ(out[i], area[c.offset + i]);
  }
  // The input has to carry a whole DWORD. A two-byte offset is refused even though its value, 0,
  // would be a good one.
  uint16_t short_offset = 0;
  uint8_t out[8];
  DWORD returned = 0;
  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_READ_DATA_AREA, &short_offset, sizeof short_offset, out, 8, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A record names an offset in the area, a buffer and a size. The write takes its data through the
// record's pointer and has no output, so it returns 0 bytes. For the read, the record's pointer
// and the output buffer are the same memory, and the count is the number of bytes delivered.
TEST_F(BspDataAreaTest, RecordReadAndWriteRoundTrip) {
  std::vector<uint8_t> layout(100);
  // The exclusive-or with i gives 100 different bytes, from 0xC0 at 0 to 0xA3 at 99, so shifted or
  // swapped data cannot pass.
  for (size_t i = 0; i < layout.size(); ++i) layout[i] = static_cast<uint8_t>(0xC0 ^ i);
  BspDataAreaRequest write{BSP_DATA_AREA_LAYOUT_RECORD, layout.data(), static_cast<DWORD>(layout.size())};
  DWORD returned = 99;
  ASSERT_TRUE(KernelIoControl(IOCTL_BSP_WRITE_DATA_AREA_RECORD, &write, sizeof write, nullptr, 0, &returned));
  EXPECT_EQ(returned, 0u);
  const std::vector<uint8_t> area = DataArea();
  EXPECT_TRUE(std::equal(layout.begin(), layout.end(), area.begin() + BSP_DATA_AREA_LAYOUT_RECORD));

  std::vector<uint8_t> out(layout.size());
  BspDataAreaRequest read{BSP_DATA_AREA_LAYOUT_RECORD, out.data(), static_cast<DWORD>(out.size())};
  ASSERT_TRUE(KernelIoControl(IOCTL_BSP_READ_DATA_AREA_RECORD, &read, sizeof read, out.data(),
                              static_cast<DWORD>(out.size()), &returned));
  EXPECT_EQ(returned, layout.size());
  EXPECT_EQ(out, layout);

  // The record's size bounds the read as much as the output buffer does.
  read.size = 10;
  // The output buffer still offers 100 bytes, so a count of 10 can only come from the record.
  ASSERT_TRUE(KernelIoControl(IOCTL_BSP_READ_DATA_AREA_RECORD, &read, sizeof read, out.data(),
                              static_cast<DWORD>(out.size()), &returned));
  EXPECT_EQ(returned, 10u);
}

// Each record is refused as a whole. 8184 + 16 is 8200, eight bytes past the area, and 0xFFFFFFF8
// + 16 wraps to 8 in 32 bits, which would look like a small valid end.
TEST_F(BspDataAreaTest, RecordRefusalsLeaveTheAreaAlone) {
  const std::vector<uint8_t> before = DataArea();
  uint8_t data[16] = {};
  struct Case {
    BspDataAreaRequest record;
    DWORD in_size;
  };
  const Case cases[] = {
      {{kDataAreaBytes - 8, data, 16}, sizeof(BspDataAreaRequest)},  // leaves the area
      {{0xFFFFFFF8, data, 16}, sizeof(BspDataAreaRequest)},          // offset + size wraps
      {{0, nullptr, 16}, sizeof(BspDataAreaRequest)},                // no buffer
      {{0, data, 16}, 12},                                           // the target's size on the host
  };
  for (const Case& c : cases) {
    // The cases are const and the call takes a pointer to writable input, so each one is issued
    // from a copy.
    BspDataAreaRequest record = c.record;
    DWORD returned = 0;
    EXPECT_FALSE(KernelIoControl(IOCTL_BSP_WRITE_DATA_AREA_RECORD, &record, c.in_size, nullptr, 0, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // Compares the whole area, so a partial write shows too, such as the first eight bytes of the
  // first case, which would have fitted.
  EXPECT_EQ(DataArea(), before);
}

// The buffers are present and of a fair size, so the code itself is the reason for the refusal.
// The last error is cleared before each call so that one left by the previous code cannot pass for
// a new one.
TEST_F(BspTest, UnmodelledAndUnknownCodesAreNotSupported) {
  for (DWORD code : {IOCTL_BSP_READ_REGISTRY, IOCTL_BSP_WRITE_REGISTRY, 0x01019999u}) {
    uint8_t buffer[16] = {};
    DWORD returned = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(KernelIoControl(code, buffer, sizeof buffer, buffer, sizeof buffer, &returned)) << std::hex << code;
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << std::hex << code;
  }
}

// The record is kept in the data area itself: preparing it has nothing to do.
TEST_F(BspTest, LayoutRecordPreparationSucceedsWithoutBuffers) {
  // Not zero beforehand, so the 0 below has to be stored by the call.
  DWORD returned = 7;
  EXPECT_TRUE(KernelIoControl(IOCTL_BSP_PREPARE_LAYOUT_RECORD, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(returned, 0u);
}

// A code listed in failing_kernel_codes fails with ERROR_GEN_FAILURE although its request is well
// formed, while other codes keep working. Failed calls are recorded like the successful ones.
TEST_F(BspTest, ConfiguredFailingCodeFailsAndIsRecorded) {
  config_.failing_kernel_codes = {IOCTL_BSP_GET_SOC_CODE};
  Start();
  uint8_t out[20] = {};
  DWORD returned = 0;
  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_GET_SOC_CODE, nullptr, 0, out, 4, &returned));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(KernelIoControl(IOCTL_BSP_GET_VERSION, nullptr, 0, out, 20, &returned));
  // Each entry holds the code, the input size and the output size, in the order of issue. The
  // exact match also shows that building the module issues no codes of its own.
  EXPECT_EQ(bsp_->Issued(),
            (std::vector<Bsp::IssuedCode>{{IOCTL_BSP_GET_SOC_CODE, 0, 4}, {IOCTL_BSP_GET_VERSION, 0, 20}}));
  bsp_->ClearIssued();
  EXPECT_TRUE(bsp_->Issued().empty());
}

// The fixture's hook only counts and returns, where a real reboot would not come back. The control
// code then reports failure, and it accepts a null pointer for the returned count.
TEST_F(BspTest, RebootCallsTheHookAndFailsWhenItReturns) {
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(reboots_, 1);
}

TEST_F(BspTest, Imx6BootInformationBlockIsInRamAndKeptFromTheAllocator) {
  uint8_t block[16] = {};
  ASSERT_TRUE(memory_->ReadPhys(kBootInfoPhysicalAddress, block, sizeof block));
  // The product id 0x0000ABCD fills bytes 0 to 3, low byte first, and the flags word 0x2 starts at
  // byte 12. The bytes between them are zero.
  EXPECT_EQ(std::vector<uint8_t>(block, block + 16),
            (std::vector<uint8_t>{0xCD, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}));
  std::set<uint32_t> handed_out;
  for (int i = 0; i < 3; ++i) {
    uint32_t phys = 0;
    DWORD error = 0;
    ASSERT_NE(memory_->AllocPhysMem(kPage, PAGE_READWRITE, 0, 0, &phys, &error), nullptr);
    handed_out.insert(phys);
  }
  // The allocator takes the first free page, so three requests would give pages 0, 1 and 2. They
  // give 0, 2 and 3 because page 1 holds the block.
  EXPECT_EQ(handed_out, (std::set<uint32_t>{kRamBase, kRamBase + 2 * kPage, kRamBase + 3 * kPage}));
  // Fresh allocations are filled with 0xA5, so a page handed out over the block would have
  // destroyed its first byte.
  ASSERT_TRUE(memory_->ReadPhys(kBootInfoPhysicalAddress, block, sizeof block));
  EXPECT_EQ(block[0], 0xCD);
}

TEST_F(BspTest, OtherSocsHaveNoBootInformationBlock) {
  config_.soc = SocKind::kImx7;
  Start();
  uint8_t block[16];
  std::memset(block, 0xEE, sizeof block);
  ASSERT_TRUE(memory_->ReadPhys(kBootInfoPhysicalAddress, block, sizeof block));
  EXPECT_EQ(std::vector<uint8_t>(block, block + 16), std::vector<uint8_t>(16, 0));
  uint32_t phys = 0;
  DWORD error = 0;
  ASSERT_NE(memory_->AllocPhysMem(2 * kPage, PAGE_READWRITE, 0, 0, &phys, &error), nullptr);
  EXPECT_EQ(phys, kRamBase);
}

// ---- Kernel callbacks -----------------------------------------------------------

struct RoutineCall {
  // Taken while the routine runs, because the CPU has left kernel mode again by the time the
  // control code returns.
  bool kernel_mode = false;
  uintptr_t args[5] = {};
  int calls = 0;
};
// Global because the routine is called by plain address with five words and has no way to receive
// a test object. It survives from one test to the next, so tests that count calls assign {} first.
RoutineCall g_routine_call;

// Takes five words, the most a call block can carry, and returns a value wider than 32 bits to
// show what reaches the caller.
uintptr_t RecordingRoutine(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e) {
  const Cpu* cpu = host::CurrentServices().cpu;
  g_routine_call.kernel_mode = cpu->InKernelMode();
  const uintptr_t args[5] = {a, b, c, d, e};
  std::copy(std::begin(args), std::end(args), g_routine_call.args);
  ++g_routine_call.calls;
  return (uintptr_t{0x1} << 32) | 0x23456789;  // the upper half does not reach the caller
}

// Shows that a routine run by the callback reaches the simulated CPU: the value it returns is the
// one the CPU was built with.
uintptr_t MidrRoutine(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return ReadCoprocessor15(0, 0, 0, 0); }

// A call block is the command, the routine's address and one to five arguments. Arguments left out
// arrive as zero, so 7, 8 becomes 7, 8, 0, 0, 0.
TEST_F(BspTest, ProcessRoutineRunsInKernelModeWithZeroFilledArguments) {
  g_routine_call = {};
  DWORD result = 0;
  ASSERT_TRUE(Callback({KCB_COMMAND_CALL, reinterpret_cast<uintptr_t>(&RecordingRoutine), 7, 8}, &result));
  EXPECT_EQ(result, 0x23456789u);
  EXPECT_EQ(g_routine_call.calls, 1);
  EXPECT_TRUE(g_routine_call.kernel_mode);
  EXPECT_EQ(std::vector<uintptr_t>(g_routine_call.args, g_routine_call.args + 5),
            (std::vector<uintptr_t>{7, 8, 0, 0, 0}));
  EXPECT_FALSE(cpu_->InKernelMode());  // only while the routine runs

  ASSERT_TRUE(Callback({KCB_COMMAND_CALL, reinterpret_cast<uintptr_t>(&RecordingRoutine), 1, 2, 3, 4, 5}, &result));
  EXPECT_EQ(std::vector<uintptr_t>(g_routine_call.args, g_routine_call.args + 5),
            (std::vector<uintptr_t>{1, 2, 3, 4, 5}));

  // The routine ignores its arguments, but the 0 has to be there: a call block without any
  // argument is refused.
  ASSERT_TRUE(Callback({KCB_COMMAND_CALL, reinterpret_cast<uintptr_t>(&MidrRoutine), 0}, &result));
  EXPECT_EQ(result, config_.midr);
}

// A block is judged by its command and its exact number of words before anything runs. Several of
// these blocks carry a valid routine address, so the call count at the end shows if one slipped
// through.
TEST_F(BspTest, MalformedCallBlocksAreRefusedWithoutRunningAnything) {
  g_routine_call = {};
  const uintptr_t routine = reinterpret_cast<uintptr_t>(&RecordingRoutine);
  const std::vector<std::vector<uintptr_t>> blocks = {
      {},                                             // empty
      {KCB_COMMAND_CALL, routine},                    // no argument
      {KCB_COMMAND_CALL, 0, 1},                       // null routine
      {KCB_COMMAND_CALL, routine, 1, 2, 3, 4, 5, 6},  // eight words
      {KCB_COMMAND_VIRTUAL_COPY, 0, 0, 0},            // short VirtualCopy
      {KCB_COMMAND_GET_FUNCTION_TABLE, 0},            // table with a stray word
      {9, routine, 1},                                // unknown command
  };
  for (const auto& words : blocks) {
    SCOPED_TRACE(::testing::Message() << words.size() << " words");
    std::vector<uintptr_t> block = words;
    // An empty vector may give a null data pointer. One spare word makes the pointer valid, while
    // the byte count is still taken from words and stays 0.
    block.resize(std::max<size_t>(block.size(), 1));
    DWORD result = 0xEEEEEEEE;
    DWORD returned = 0;
    const DWORD bytes = static_cast<DWORD>(words.size() * sizeof(uintptr_t));
    EXPECT_FALSE(KernelIoControl(IOCTL_BSP_KERNEL_CALLBACK, block.data(), bytes, &result, sizeof result, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A malformed block leaves the output word alone, unlike a refused copy, which sets it to
    // zero.
    EXPECT_EQ(result, 0xEEEEEEEEu);
  }
  // A size that is not whole words (the target's 32-bit sizes on the host).
  uintptr_t block[3] = {KCB_COMMAND_CALL, routine, 1};
  DWORD result = 0;
  // Twelve bytes are one and a half of the host's 8-byte words.
  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_KERNEL_CALLBACK, block, 12, &result, sizeof result, nullptr));
  // Room for the result is checked before the routine runs.
  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_KERNEL_CALLBACK, block, sizeof block, &result, 2, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(g_routine_call.calls, 0);
}

TEST_F(BspTest, FunctionTableHasDistinctNonNullEntries) {
  KernelFunctionTable table{};
  uintptr_t block[] = {KCB_COMMAND_GET_FUNCTION_TABLE};
  DWORD returned = 0;
  ASSERT_TRUE(KernelIoControl(IOCTL_BSP_KERNEL_CALLBACK, block, sizeof block, &table, sizeof table, &returned));
  EXPECT_EQ(returned, KERNEL_FUNCTION_COUNT * sizeof(uintptr_t));
  std::set<uintptr_t> entries(std::begin(table.entries), std::end(table.entries));
  // A set drops duplicates, so its size equals the count only when all entries differ.
  EXPECT_EQ(entries.size(), KERNEL_FUNCTION_COUNT);
  EXPECT_EQ(entries.count(0), 0u);

  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_KERNEL_CALLBACK, block, sizeof block, &table, 200, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// The call succeeds and answers 0, so the log line is the only sign that the routine does nothing.
// The table is fetched before the capture starts, which keeps that request out of the compared
// text.
TEST_F(BspTest, UnmodelledKernelRoutineAnswersZeroAndLogsAGuestError) {
  const KernelFunctionTable table = FunctionTable();
  ::testing::internal::CaptureStderr();
  DWORD result = 0xEEEEEEEE;
  const BOOL ok = Callback({KCB_COMMAND_CALL, table.entries[5], 1}, &result);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(log, "guest error: bsp: kernel routine 5 is not modelled\n");
}

// The fixture's module is not privileged, so VirtualCopy called directly is denied. The same copy
// sent as a callback succeeds, because the command runs in kernel mode.
TEST_F(BspTest, VirtualCopyCommandRunsInKernelModeForAUserProcess) {
  void* reservation = VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reservation, nullptr);
  // With PAGE_PHYSICAL the source is the physical address shifted right by 8: 0x10000000 is passed
  // as 0x100000.
  EXPECT_FALSE(VirtualCopy(reservation, reinterpret_cast<void*>(uintptr_t{kRamBase} >> 8), kPage,
                           PAGE_PHYSICAL | PAGE_READWRITE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  DWORD result = 0;
  ASSERT_TRUE(Callback({KCB_COMMAND_VIRTUAL_COPY, reinterpret_cast<uintptr_t>(reservation), kRamBase >> 8, kPage,
                        PAGE_PHYSICAL | PAGE_READWRITE},
                       &result));
  EXPECT_EQ(result, 1u);
  // Byte 5 of the reservation has to be byte 5 of RAM, which proves a mapping and not a copy of
  // the contents.
  static_cast<uint8_t*>(reservation)[5] = 0x5A;
  uint8_t byte = 0;
  ASSERT_TRUE(memory_->ReadPhys(kRamBase + 5, &byte, 1));
  EXPECT_EQ(byte, 0x5A);

  // A refused copy fails the code with VirtualCopy's error and a zero result.
  result = 0xEEEEEEEE;
  // The reservation is already mapped by the first copy, so an otherwise identical request is
  // refused.
  EXPECT_FALSE(Callback({KCB_COMMAND_VIRTUAL_COPY, reinterpret_cast<uintptr_t>(reservation), kRamBase >> 8, kPage,
                         PAGE_PHYSICAL | PAGE_READWRITE},
                        &result));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(result, 0u);
  // A size of 1 << 32 does not fit a DWORD. It is refused even though its low 32 bits are zero.
  EXPECT_FALSE(Callback({KCB_COMMAND_VIRTUAL_COPY, reinterpret_cast<uintptr_t>(reservation), kRamBase >> 8,
                         uintptr_t{1} << 32, PAGE_PHYSICAL | PAGE_READWRITE},
                        &result));
  EXPECT_TRUE(VirtualFree(reservation, 0, MEM_RELEASE));
}

// The user-mode path of a physically contiguous buffer: allocate in the
// kernel, map into the process, hand over, release the process's mapping.
TEST_F(BspTest, HandedOverAllocationIsFreedByReleasingTheProcessMapping) {
  config_.soc = SocKind::kImx7;  // no boot-information page in the way
  Start();
  const KernelFunctionTable table = FunctionTable();
  ULONG phys = 0;
  DWORD kernel_address = 0;
  // The words after the routine are the arguments of AllocPhysMem in order, ending with the
  // address that receives the physical address. The kernel address comes back in the 32-bit result
  // word and so has to lie below 4 GiB.
  ASSERT_TRUE(Callback({KCB_COMMAND_CALL, table.entries[KERNEL_FUNCTION_ALLOC_PHYS_MEM], 3 * kPage,
                        PAGE_NOCACHE | PAGE_READWRITE, 0, 0, reinterpret_cast<uintptr_t>(&phys)},
                       &kernel_address));
  ASSERT_NE(kernel_address, 0u);
  EXPECT_EQ(phys, kRamBase);

  // Not mapped yet: nothing to hand over to.
  DWORD handed = 0xEEEEEEEE;
  // The control code succeeds even when the routine declines; only the result word tells. The
  // allocation stays with the kernel, so the later attempt can still succeed.
  ASSERT_TRUE(Callback({KCB_COMMAND_CALL, table.entries[KERNEL_FUNCTION_HAND_OVER_PHYS_MEM], kernel_address}, &handed));
  EXPECT_EQ(handed, 0u);

  auto* mapping = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * kPage, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(mapping, nullptr);
  DWORD copied = 0;
  // Without PAGE_PHYSICAL the source is the kernel address itself, not shifted.
  ASSERT_TRUE(Callback({KCB_COMMAND_VIRTUAL_COPY, reinterpret_cast<uintptr_t>(mapping), kernel_address, 3 * kPage,
                        PAGE_NOCACHE | PAGE_READWRITE},
                       &copied));
  // A byte in the third page shows that the whole range is mapped, not just its first page.
  mapping[2 * kPage + 1] = 0x77;
  EXPECT_EQ(reinterpret_cast<uint8_t*>(uintptr_t{kernel_address})[2 * kPage + 1], 0x77);

  ASSERT_TRUE(Callback({KCB_COMMAND_CALL, table.entries[KERNEL_FUNCTION_HAND_OVER_PHYS_MEM], kernel_address}, &handed));
  EXPECT_NE(handed, 0u);
  ASSERT_TRUE(Callback({KCB_COMMAND_CALL, table.entries[KERNEL_FUNCTION_HAND_OVER_PHYS_MEM], kernel_address}, &handed));
  EXPECT_EQ(handed, 0u);  // no longer the kernel's

  // Still held by the mapping: a new allocation goes elsewhere.
  ULONG other = 0;
  DWORD other_kernel = 0;
  ASSERT_TRUE(Callback({KCB_COMMAND_CALL, table.entries[KERNEL_FUNCTION_ALLOC_PHYS_MEM], kPage, PAGE_READWRITE, 0, 0,
                        reinterpret_cast<uintptr_t>(&other)},
                       &other_kernel));
  EXPECT_EQ(other, kRamBase + 3 * kPage);

  // After the hand-over the mapping is the last holder, so its release frees the range without any
  // FreePhysMem. First fit then finds the RAM base again.
  ASSERT_TRUE(VirtualFree(mapping, 0, MEM_RELEASE));
  ULONG again = 0;
  DWORD again_kernel = 0;
  ASSERT_TRUE(Callback({KCB_COMMAND_CALL, table.entries[KERNEL_FUNCTION_ALLOC_PHYS_MEM], 3 * kPage, PAGE_READWRITE, 0,
                        0, reinterpret_cast<uintptr_t>(&again)},
                       &again_kernel));
  EXPECT_EQ(again, kRamBase);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(uintptr_t{again_kernel})[2 * kPage + 1], 0xA5);  // fresh, not cleared
}

// Both failures leave the control code successful and answer a kernel address of 0, so callers
// have to test the result word. Only the null output pointer is logged as a guest error.
TEST_F(BspTest, AllocatorRoutineRefusesBadArguments) {
  const KernelFunctionTable table = FunctionTable();
  ULONG phys = 0xEEEEEEEE;
  DWORD kernel_address = 0xEEEEEEEE;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      Callback({KCB_COMMAND_CALL, table.entries[KERNEL_FUNCTION_ALLOC_PHYS_MEM], kPage, PAGE_READWRITE, 0, 0, 0},
               &kernel_address));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "guest error: bsp: bad arguments to the physical-memory allocator\n");
  EXPECT_EQ(kernel_address, 0u);
  // Two MiB cannot come out of one MiB of RAM. The output variable keeps its old value, so it
  // means nothing after a zero result.
  ASSERT_TRUE(Callback({KCB_COMMAND_CALL, table.entries[KERNEL_FUNCTION_ALLOC_PHYS_MEM], 2 * kRamBytes, PAGE_READWRITE,
                        0, 0, reinterpret_cast<uintptr_t>(&phys)},
                       &kernel_address));
  EXPECT_EQ(kernel_address, 0u);
  EXPECT_EQ(phys, 0xEEEEEEEEu);
}

}  // namespace
}  // namespace nimbrel::sim::testing
