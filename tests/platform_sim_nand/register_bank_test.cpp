/*
 * Drives a small bank of device registers through reads, writes and resets, and a bounded walk
 * along linked records. A write is looked up by offset, which may name a set, clear or toggle
 * alias, then filtered by the register's masks, and its result carries the values before and
 * after. An access that matches no register, or has the wrong width, changes nothing and leaves
 * one line in the error log. The walk is tested apart from the bank, with a step function in place
 * of memory.
 */
#include "sim/register_bank.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/chain_walk.h"
#include "sim/guest_error_log.h"

namespace nimbrel::sim {
namespace {

// Columns: name, offset, reset value, writable bits, write-one-to-clear bits, whether the aliases
// at +4, +8 and +12 exist, and the width in bytes, 4 when left out.
constexpr RegisterSpec kSpecs[] = {
    {"CTRL", 0x00, 0xC0000000, 0xFFFF00FF, 0x00000000, true},
    {"FLAGS", 0x10, 0x00000000, 0xFFFF0000, 0x0000FFFF, true},
    {"STATUS", 0x20, 0x00000001, 0x00000000, 0x00000000, false},
    {"NARROW", 0x30, 0x00000000, 0x000000FF, 0x00000000, false, 1},
};

class RegisterBankTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines_;
  // Declaration order matters: the log's callback appends to lines_, and the bank is built with
  // the log.
  GuestErrorLog log_{[this](std::string_view line) { lines_.emplace_back(line); }};
  RegisterBank bank_{"dev", kSpecs, log_};
};

struct WriteCase {
  uint32_t offset;
  uint32_t before;
  uint32_t value;
  uint32_t after;
};

TEST_F(RegisterBankTest, WritesObeyMasksAndAliases) {
  // For the toggle row, the mask cuts 0xC0000F03 to 0xC0000003, and 0x80000001 exclusive-or that
  // is 0x40000002; bits 11-8 stay out.
  const WriteCase cases[] = {
      // CTRL: bits 15-8 read-only.
      {0x00, 0x00000000, 0xFFFFFFFF, 0xFFFF00FF},
      {0x00, 0x0000AB00, 0x00000012, 0x0000AB12},
      {0x04, 0x00000001, 0x80000F10, 0x80000011},  // SET
      {0x08, 0xC0000F11, 0x40000F01, 0x80000F10},  // CLR
      {0x0C, 0x80000001, 0xC0000F03, 0x40000002},  // TOG
      // FLAGS: low half write-one-to-clear, high half writable.
      {0x10, 0x0000000F, 0x00000005, 0x0000000A},
      {0x10, 0x0000000F, 0x00010000, 0x0001000F},
      {0x18, 0x0003000F, 0x00010003, 0x0002000C},  // CLR clears both kinds
      {0x14, 0x00000000, 0x00000003, 0x00000000},  // SET cannot raise a flag
      // STATUS: nothing writable.
      {0x20, 0x00000001, 0xFFFFFFFE, 0x00000001},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "offset 0x" << c.offset << " value 0x" << c.value);
    RegisterBank::Alias alias;
    // An alias offset finds its base register: 0x18 gives FLAGS at 0x10. The starting value is
    // therefore stored at spec->offset, not at the case's offset.
    const RegisterSpec* spec = bank_.Find(c.offset, &alias);
    ASSERT_NE(spec, nullptr);
    // Set ignores the masks, which lets a case start with read-only bits such as 0xAB00 in place.
    bank_.Set(spec->offset, c.before);
    const RegisterBank::WriteResult result = bank_.Write(c.offset, c.value);
    ASSERT_EQ(result.spec, spec);
    EXPECT_EQ(result.before, c.before);
    EXPECT_EQ(result.after, c.after);
    EXPECT_EQ(bank_.Read(c.offset), c.after);  // aliases read the register
    EXPECT_EQ(result.Raised(), c.after & ~c.before);
    EXPECT_EQ(result.Lowered(), c.before & ~c.after);
  }
  // Writing to read-only bits is dropped silently; it is not a guest error.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(RegisterBankTest, ResetRestoresEveryResetValue) {
  bank_.Write(0x00, 0);
  bank_.Set(0x10, 0x1234);
  // STATUS has no writable bits, so only Set can move it off its reset value.
  bank_.Set(0x20, 0);
  bank_.Reset();
  EXPECT_EQ(bank_.Get(0x00), 0xC0000000u);
  EXPECT_EQ(bank_.Get(0x10), 0u);
  EXPECT_EQ(bank_.Get(0x20), 1u);
}

TEST_F(RegisterBankTest, AccessesTheBankDoesNotHoldAreGuestErrors) {
  struct Case {
    bool write;
    uint32_t offset;
    uint32_t width;
    const char* line;
  };
  const Case cases[] = {
      {false, 0x40, 4, "guest error: dev: read of 0x040, where no register is"},
      {true, 0x24, 4, "guest error: dev: write of 0x00000007 to 0x024, where no register is"},  // no aliases
      {true, 0x02, 4, "guest error: dev: write of 0x00000007 to 0x002, where no register is"},
      {false, 0x30, 4, "guest error: dev: 4-byte read of NARROW, a 1-byte register"},
      {true, 0x00, 2, "guest error: dev: 2-byte write of CTRL, a 4-byte register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Emptied for each case so the comparison below proves exactly one line per access.
    lines_.clear();
    const uint32_t ctrl = bank_.Get(0x00);
    if (c.write) {
      // A null spec marks a refused write.
      EXPECT_EQ(bank_.Write(c.offset, 7, c.width).spec, nullptr);
    } else {
      EXPECT_EQ(bank_.Read(c.offset, c.width), 0u);
    }
    EXPECT_EQ(bank_.Get(0x00), ctrl);
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
  }
  // The log's own count is untouched by clearing lines_, so it covers all five cases.
  EXPECT_EQ(log_.count(), 5u);
  EXPECT_EQ(log_.last(), "guest error: dev: 2-byte write of CTRL, a 4-byte register");
  // The right width is accepted, and the value is cut to the register's eight bits.
  bank_.Write(0x30, 0x1FF, 1);
  EXPECT_EQ(bank_.Read(0x30, 1), 0xFFu);
}

TEST(ChainWalkTest, EndsFailsOrStopsAtTheBound) {
  // Records at 0x10, 0x20, 0x30; 0x30 ends, 0x40 fails, 0x50 points at itself.
  auto step = [](uint32_t address) {
    if (address == 0x30) return ChainStep::End();
    if (address == 0x40) return ChainStep::Fail();
    if (address == 0x50) return ChainStep::Next(0x50);
    return ChainStep::Next(address + 0x10);
  };
  // 0x10, 0x20 and 0x30 make three steps: the ending record is counted and is also the last
  // address.
  const ChainWalk ended = WalkChain(0x10, 8, step);
  EXPECT_EQ(ended.outcome, ChainWalk::Outcome::kEnded);
  EXPECT_EQ(ended.steps, 3u);
  EXPECT_EQ(ended.last, 0x30u);
  const ChainWalk failed = WalkChain(0x40, 8, step);
  EXPECT_EQ(failed.outcome, ChainWalk::Outcome::kFailed);
  EXPECT_EQ(failed.steps, 1u);
  // A record that points at itself is stopped by the bound alone, after all 8 steps.
  const ChainWalk looping = WalkChain(0x50, 8, step);
  EXPECT_EQ(looping.outcome, ChainWalk::Outcome::kTooLong);
  EXPECT_EQ(looping.steps, 8u);
  // Two steps reach only 0x20, so a chain that would have ended at 0x30 also counts as too long.
  EXPECT_EQ(WalkChain(0x10, 2, step).outcome, ChainWalk::Outcome::kTooLong);
}

}  // namespace
}  // namespace nimbrel::sim
