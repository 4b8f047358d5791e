// The NAND hardware as a module has it: its fault knobs in module.conf, and
// its windows reached through a session's mappings, guest errors landing in
// the module's debug output.
#include <gtest/gtest.h>

#include <string>

#include "ce/base_api.h"
#include "ce/registers.h"
#include "module_fixture.h"
#include "sim/module.h"
#include "sim/nand/nand_hardware.h"

namespace nimbrel::sim {
namespace {

// Sets all eleven fields that ExpectSameFaults compares. A new knob needs a value here, a
// comparison there and a line in the text test, or its loss in the round trip goes unnoticed.
ModuleConfig NandConfigWithFaults() {
  ModuleConfig config = PresetConfig(SocKind::kImx7, StorageKind::kNand);
  NandFaults& f = config.nand_faults;
  f.bad_blocks = {5, 4095};
  f.program_fails = {7};
  f.erase_fails = {8, 9};
  // The all-zero entry must come out as 0:0:0 and be read back as a flip, not dropped as if it
  // were empty.
  f.flips = {{100, 2159, 7}, {0, 0, 0}};
  f.random_flips_per_chunk = 9;
  // The largest 64-bit value, 18446744073709551615 in the text, so going through a signed or
  // narrower type would show.
  f.random_seed = 0xFFFFFFFFFFFFFFFF;
  f.id = {0xEC, 0xD7, 0x14, 0x76};
  f.dma_stall = true;
  f.never_ready = true;
  f.bch_no_complete = true;
  f.reset_stuck = true;
  return config;
}

// Compares field by field with EXPECT, so one run names each field that differs instead of
// stopping at the first.
void ExpectSameFaults(const NandFaults& a, const NandFaults& b) {
  EXPECT_EQ(a.bad_blocks, b.bad_blocks);
  EXPECT_EQ(a.program_fails, b.program_fails);
  EXPECT_EQ(a.erase_fails, b.erase_fails);
  EXPECT_EQ(a.flips, b.flips);
  EXPECT_EQ(a.random_flips_per_chunk, b.random_flips_per_chunk);
  EXPECT_EQ(a.random_seed, b.random_seed);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.dma_stall, b.dma_stall);
  EXPECT_EQ(a.never_ready, b.never_ready);
  EXPECT_EQ(a.bch_no_complete, b.bch_no_complete);
  EXPECT_EQ(a.reset_stuck, b.reset_stuck);
}

TEST(NandModuleConfigTest, FaultKnobsSurviveTheirTextForm) {
  const ModuleConfig config = NandConfigWithFaults();
  const std::string text = FormatModuleConfig(config);
  // The newline belongs to the match: "nand_random_flips = 9" followed by further digits would not
  // pass.
  for (const char* line : {"nand_bad_blocks = 5 4095\n", "nand_program_fails = 7\n", "nand_erase_fails = 8 9\n",
                           "nand_flips = 100:2159:7 0:0:0\n", "nand_random_flips = 9\n",
                           "nand_random_seed = 18446744073709551615\n", "nand_id = ecd71476\n", "dma_stall = true\n",
                           "nand_never_ready = true\n", "bch_no_complete = true\n", "reset_stuck = true\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  std::string error;
  const std::optional<ModuleConfig> parsed = ParseModuleConfig(text, "module.conf", &error);
  ASSERT_TRUE(parsed) << error;
  ExpectSameFaults(parsed->nand_faults, config.nand_faults);

  // With no faults set, the round trip must give back the defaults, so an empty list or an unset
  // id may not turn into a value.
  const std::optional<ModuleConfig> plain =
      ParseModuleConfig(FormatModuleConfig(PresetConfig(SocKind::kImx7, StorageKind::kNand)), "module.conf", &error);
  ASSERT_TRUE(plain) << error;
  ExpectSameFaults(plain->nand_faults, NandFaults{});
}

class NandSessionTest : public ::testing::Test {
 protected:
  static ModuleConfig Config() {
    ModuleConfig config = PresetConfig(SocKind::kImx7, StorageKind::kNand);
    config.nand_faults.bad_blocks = {12};
    config.privileged = true;  // maps physical windows itself
    return config;
  }
  // Maps one 4 KiB register window as the driver's physical mapping does.
  volatile DWORD* Map(uint32_t phys) {
    // Only reserves addresses; nothing can be accessed until VirtualCopy binds the range to the
    // registers. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    void* window = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    EXPECT_NE(window, nullptr);
    // With PAGE_PHYSICAL the source is the physical address divided by 256, so 0x80000000 is
    // passed as 0x800000.
    EXPECT_TRUE(VirtualCopy(window, reinterpret_cast<LPVOID>(uintptr_t{phys} >> 8), 0x1000,
                            PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL));
    return static_cast<volatile DWORD*>(window);
  }
  // Config() is static because it runs while the fixture is still being constructed.
  testing::ModuleFixture module_{Config()};
};

TEST_F(NandSessionTest, TheWindowsReachTheModelsAndGuestErrorsReachTheDebugLog) {
  NandHardware* nand = module_.session().nand();
  ASSERT_NE(nand, nullptr);
  EXPECT_EQ(nand->faults().bad_blocks, std::vector<uint32_t>{12});
  volatile DWORD* gpmi = Map(NandHardware::kGpmiBase);
  // The pointer steps in 4-byte units, so byte offset 0xB0 is element 44.
  EXPECT_EQ(INREG32(gpmi + 0xB0 / 4), 0x01000001u);  // present, CE0 ready
  EXPECT_EQ(INREG32(gpmi), 0xC0000000u);             // in reset, gated
  OUTREG32(gpmi + 0x70 / 4, 0x00010203);
  // Read from the model itself, not back through the window, to prove that the write arrived
  // there.
  EXPECT_EQ(nand->gpmi().registers().Get(0x070), 0x00010203u);
  volatile DWORD* bch = Map(NandHardware::kBchBase);
  // The offset lies inside the mapped 4 KiB but holds no register, so the access completes and is
  // only reported.
  OUTREG32(bch + 0xFF0 / 4, 1);
  EXPECT_NE(module_.Debug().find(u"guest error: bch: write of 0x00000001 to 0xff0, where no register is\r\n"),
            std::u16string::npos);
  volatile DWORD* apbh = Map(NandHardware::kApbhBase);
  EXPECT_EQ(INREG32(apbh), 0xC0000000u);
}

TEST(NandSessionBoardsTest, OnlyTheImx7NandBoardHasTheHardware) {
  // The module lives for one pass of the loop, so each board's session is gone before the next is
  // made.
  for (SocKind soc : {SocKind::kImx6, SocKind::kVybrid}) {
    testing::ModuleFixture module(PresetConfig(soc));
    EXPECT_EQ(module.session().nand(), nullptr) << SocKindName(soc);
  }
}

}  // namespace
}  // namespace nimbrel::sim
