// The synchronous-mode set-ups, which no part of the driver's type table
// reaches, run directly on the GPMI model after a normal bring-up.
#include <gtest/gtest.h>

#include "nand_driver_fixture.h"
#include "src/imx7/ecc.h"

namespace nimbrel::testing {
namespace {

// Each test brings the driver up on its normal part, checks the ID classifiers against hand-made
// ID bytes, then calls one set-up directly and reads the result back from the GPMI model's
// registers. The detected part matches neither classifier, so the direct call is what gets the
// set-up run.
class SyncModeTest : public NandDriverTest {
 protected:
  uint32_t Gpmi(uint32_t offset) { return hw_->ReadRegister(sim::NandHardware::kGpmiBase + offset); }
};

TEST_F(SyncModeTest, OnfiSetupProgramsTimingAndSynchronousMode) {
  InitOrDie();
  const BYTE onfi[4] = {0x2C, 0x88, 0x04, 0x4B};
  const BYTE toggle[4] = {0xEC, 0xD7, 0x14, 0x76};
  EXPECT_FALSE(IsOnfiNand(toggle));
  EXPECT_FALSE(IsOnfiNand(g_detectedNandPart.id));
  ASSERT_TRUE(IsOnfiNand(onfi));
  ClearDebug();
  ASSERT_TRUE(OnfiSyncSetup(0)) << Narrow(Debug());
  EXPECT_TRUE(DebugHas("Device now in SSYNC timing mode: 5 \r\n")) << Narrow(Debug());
  EXPECT_FALSE(DebugHas("not supported"));
  EXPECT_EQ(Gpmi(0x070) & 0x00FFFFFF, 0x00020303u);
  EXPECT_EQ(Gpmi(0x080) >> 16, 0x0500u);
  // The mask leaves bits 21-23 and 27-31 out of the comparison.
  EXPECT_EQ(Gpmi(0x090) & 0x071FFFFF, 0x03054246u);
  const uint32_t ctrl1 = Gpmi(0x060);
  EXPECT_EQ(ctrl1 & (1u << 25 | 1u << 27 | 1u << 19 | 3u << 22 | 1u << 3 | 1u << 2),
            1u << 25 | 1u << 27 | 1u << 19 | 3u << 22 | 1u << 3 | 1u << 2);
  // Bit 28 tells the two modes apart: clear here, set after the toggle set-up.
  EXPECT_EQ(ctrl1 & (1u << 28 | 1u), 0u);
}

TEST_F(SyncModeTest, ToggleSetupProgramsTimingAndToggleMode) {
  InitOrDie();
  const BYTE toggle[4] = {0xEC, 0xD7, 0x14, 0x76};
  EXPECT_FALSE(IsToggleNand(g_detectedNandPart.id));
  ASSERT_TRUE(IsToggleNand(toggle));
  // Drops the bring-up's messages, since the debug text is compared whole below.
  ClearDebug();
  ASSERT_TRUE(ToggleSetup()) << Narrow(Debug());
  EXPECT_EQ(Narrow(Debug()), "Set to Toggle-mode!\r\n");
  EXPECT_EQ(Gpmi(0x070) & 0x00FFFFFF, 0x00010101u);
  EXPECT_EQ(Gpmi(0x090) & 0x071FFFFF, 0x02014346u);
  EXPECT_EQ(Gpmi(0x060) & (1u << 28 | 1u << 27 | 1u << 19 | 1u << 3 | 1u << 2),
            1u << 28 | 1u << 27 | 1u << 19 | 1u << 3 | 1u << 2);
}

}  // namespace
}  // namespace nimbrel::testing
