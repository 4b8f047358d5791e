/*
 * Checks how a module's processor, SoC and family are identified and how its config block is read,
 * on simulated modules described by a ModuleConfig. The main id register decides the path:
 * depending on the core, the processor id comes from the boot info product id, from the SoC code
 * the BSP reports, or from the register itself, and the SoC id follows from it. Answers such as
 * the register value are cached, so each case builds its own fixture and starts afresh.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/bsp.h"
#include "sim/module_config.h"
#include "src/common/kernel_codes.h"
#include "src/common/lib_cmn_fn.h"

namespace nimbrel {
namespace {

using testing::ModuleFixture;

// An empty socCode stands for a BSP that refuses to report one.
sim::ModuleConfig WithCore(sim::SocKind preset, uint32_t midr, std::optional<uint32_t> socCode) {
  sim::ModuleConfig config = sim::PresetConfig(preset);
  config.midr = midr;
  config.soc_code = socCode;
  return config;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct IdCase {
  const char* name;
  sim::ModuleConfig config;
  DWORD processorId;
  INT socId;
};

sim::ModuleConfig Imx6WithProduct(uint32_t productId) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
  config.boot_info_product_id = productId;
  return config;
}

std::vector<IdCase> IdCases() {
  using sim::SocKind;
  // Where the register supplies the id, its low four bits are dropped: 0x410FC075 gives 0x410FC07.
  // XScale keeps still less, 0x11 out of 0x69054117. A SoC code is passed on even when no SoC
  // matches it, as 0x123 shows, so a plausible processor id does not imply a known SoC. The a9r1
  // row has a code of 0x600000 that must be ignored in favour of the register.
  return {
      {"imx6_class1", Imx6WithProduct(0x0A10), 0x200, kSocIdImx6},
      {"imx6_class2", Imx6WithProduct(0x0A21), 0x201, kSocIdImx6},
      {"imx6_class3", Imx6WithProduct(0x0B11), 0x202, kSocIdImx6},
      {"imx6_class4", Imx6WithProduct(0x0B21), 0x203, kSocIdImx6},
      {"imx6_unknown_product", Imx6WithProduct(0x1234), 0xFFFFFFFF, kSocIdUnknown},
      {"a9r2_bsp_refuses", WithCore(SocKind::kImx6, 0x412FC09A, std::nullopt), 0x412FC09, kSocIdCortexA9},
      {"a9r1", WithCore(SocKind::kImx6, 0x411FC091, 0x600000), 0x411FC09, kSocIdCortexA9},
      {"imx7_0x710000", WithCore(SocKind::kImx7, 0x410FC075, 0x710000), 0x710000, kSocIdImx7},
      {"imx7_0x700000", WithCore(SocKind::kImx7, 0x410FC075, 0x700000), 0x700000, kSocIdImx7},
      {"a7_unknown_code", WithCore(SocKind::kImx7, 0x410FC075, 0x123), 0x123, kSocIdUnknown},
      {"a7_bsp_refuses", WithCore(SocKind::kImx7, 0x410FC075, std::nullopt), 0x410FC07, kSocIdUnknown},
      {"vybrid_0x610000", WithCore(SocKind::kVybrid, 0x410FC051, 0x610000), 0x610000, kSocIdVybrid},
      {"vybrid_0x500000", WithCore(SocKind::kVybrid, 0x410FC051, 0x500000), 0x500000, kSocIdVybrid},
      {"a5_bsp_refuses", WithCore(SocKind::kVybrid, 0x410FC051, std::nullopt), 0x410FC05, kSocIdUnknown},
      {"xscale", WithCore(SocKind::kUnknown, 0x69054117, std::nullopt), 0x11, kSocIdXScale},
      {"unknown_core", sim::PresetConfig(SocKind::kUnknown), 0x410FD03, kSocIdUnknown},
  };
}

class IdentificationTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdentificationTest, MapsTheProcessorToItsSoc) {
  // The two modes reach the register by different routes and must still agree on every id.
  for (bool privileged : {false, true}) {
    // Copied because the parameter is const and the mode has to be changed.
    sim::ModuleConfig config = GetParam().config;
    config.privileged = privileged;
    ModuleFixture module(config);
    SCOPED_TRACE(privileged ? "privileged" : "user mode");
    EXPECT_EQ(ReadMainIdRegister(), config.midr);
    EXPECT_EQ(GetProcessorId(), GetParam().processorId);
    EXPECT_EQ(GetSocId(), GetParam().socId);
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, IdentificationTest, ::testing::ValuesIn(IdCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Identification, UserModeReadsTheMainIdRegisterThroughTheKernelCallback) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx7));
  // Has to follow the fixture and precede the first read, since a read that is already cached
  // issues nothing.
  module.session().bsp().ClearIssued();
  ReadMainIdRegister();
  ReadMainIdRegister();  // cached: asked once
  std::vector<sim::Bsp::IssuedCode> issued = module.session().bsp().Issued();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].code, IOCTL_BSP_KERNEL_CALLBACK);
  EXPECT_EQ(issued[0].in_size, 3 * sizeof(uintptr_t));
}

TEST(Identification, PrivilegedModeReadsTheRegisterItself) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx7);
  config.privileged = true;
  ModuleFixture module(config);
  module.session().bsp().ClearIssued();
  EXPECT_EQ(ReadMainIdRegister(), config.midr);
  // No control code at all: in privileged mode the register is read without the kernel callback.
  EXPECT_TRUE(module.session().bsp().Issued().empty());
}

TEST(Identification, ModuleFamilyFromTheHighHalfOfWordZero) {
  struct Case {
    uint32_t bytes;
    uint32_t word0;
    DWORD family;
  };
  // The family is Lumeth when the high half is 1, whatever the low half holds: 0x00010007 and
  // 0x00010000 both qualify, while 0 and 2 do not. A 12-byte reply is enough, but with an empty
  // reply the word must not be used even though it reads 0x00010000.
  for (Case c : {Case{20, 0x00010007, kModuleFamilyLumeth}, Case{12, 0x00010000, kModuleFamilyLumeth},
                 Case{20, 0x00000001, kModuleFamilyKestrin}, Case{20, 0x00020000, kModuleFamilyKestrin},
                 Case{0, 0x00010000, kModuleFamilyKestrin}}) {
    sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
    config.version_reply_bytes = c.bytes;
    config.version_words[0] = c.word0;
    ModuleFixture module(config);
    EXPECT_EQ(GetModuleFamily(), c.family) << c.bytes << " " << c.word0;
  }
}

TEST(Identification, BootPartitionFlagIsBitOneOfTheFlagsWord) {
  // 0xFFFFFFFD sets every bit except bit one, so a check for any non-zero flags word would fail
  // here.
  for (uint32_t flags : {0x0u, 0x2u, 0xFFFFFFFDu}) {
    sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
    config.boot_info_flags = flags;
    ModuleFixture module(config);
    EXPECT_FALSE(IsBootInfoFlagSet());  // not mapped before the processor id is asked
    // Called for its side effect: asking for the processor id maps the boot info, and until then
    // the flag reads as FALSE even when it is set.
    GetProcessorId();
    EXPECT_EQ(IsBootInfoFlagSet(), (flags & 2) ? TRUE : FALSE) << flags;
  }
}

TEST(ReadConfigBlock, OffsetZeroClosesTheGapInsideTheMacAddress) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx6));
  const uint8_t* mac = module.session().module().config().mac;
  BYTE buffer[8] = {};
  // The count stays 8 although the address fills six bytes; the last two are not compared.
  EXPECT_EQ(ReadConfigBlock(0, buffer, sizeof(buffer)), 8u);
  EXPECT_EQ(0, std::memcmp(buffer, mac, 6));
  BYTE info[8] = {};
  // At offset 8 the bytes arrive unchanged, because the gap is closed only for the address at
  // offset 0.
  EXPECT_EQ(ReadConfigBlock(8, info, sizeof(info)), 8u);
  EXPECT_EQ(0, std::memcmp(info, module.session().module().config().product_info, 8));
}

TEST(ReadConfigBlock, FallbackCodeDeliversTheBytesAsStored) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
  // With the first code failing, the read falls back to the second one.
  config.failing_kernel_codes = {IOCTL_BSP_READ_DATA_AREA};
  ModuleFixture module(config);
  const uint8_t* mac = config.mac;
  BYTE buffer[8] = {};
  EXPECT_EQ(ReadConfigBlock(0, buffer, sizeof(buffer)), 8u);
  // The stored form keeps a zero after each group of three: 02 11 22 33 44 55 would arrive as 02
  // 11 22 00 33 44 55 00.
  const BYTE stored[8] = {mac[0], mac[1], mac[2], 0, mac[3], mac[4], mac[5], 0};
  EXPECT_EQ(0, std::memcmp(buffer, stored, 8));
}

TEST(ReadConfigBlock, BothCodesFailingDeliversNothing) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
  config.failing_kernel_codes = {IOCTL_BSP_READ_DATA_AREA, IOCTL_BSP_READ_DATA_AREA_RECORD};
  ModuleFixture module(config);
  BYTE buffer[8] = {};
  // Zero bytes is the sole sign of failure here, so callers have to check the count before using
  // the buffer.
  EXPECT_EQ(ReadConfigBlock(0, buffer, sizeof(buffer)), 0u);
}

TEST(SocBit, IdsOutsideTheMaskHaveNoBit) {
  EXPECT_EQ(SocBit(kSocIdImx6), 0x10u);
  EXPECT_EQ(SocBit(31), 0x80000000u);
  // Shifting a 32-bit value by 32 is undefined in C++, so ids beyond 31 need a check of their own;
  // the unknown id takes the same way out and matches no mask.
  EXPECT_EQ(SocBit(32), 0u);
  EXPECT_EQ(SocBit(kSocIdUnknown), 0u);
}

}  // namespace
}  // namespace nimbrel
