// The GPMI by programmed I/O, as the synchronous-mode set-up drives it: each
// wait is on a GPMI_DEBUG bit becoming the inverse of its snapshot. The
// registers go by the driver's names, which are checked against the manual.
#include <gtest/gtest.h>

#include <vector>

#include "nand_fixture.h"
#include "src/imx7/nand_registers.h"

namespace nimbrel::sim {
namespace {

constexpr uint32_t kCommandEnd = 1u << 0, kDmaRequest = 1u << 8, kSense = 1u << 16, kReadyEnd = 1u << 24;

class GpmiPioTest : public NandHardwareTest {
 protected:
  void SetUp() override {
    NandHardwareTest::SetUp();
    BringUp();
  }
  // Waits, as the driver's poll does, for `bit` to differ from `snapshot`;
  // false when it never does within a few reads.
  bool Toggled(uint32_t bit, uint32_t snapshot) {
    for (int tick = 0; tick < 4; ++tick) {
      if ((Gpmi(HW_GPMI_DEBUG) ^ snapshot) & bit) return true;
    }
    return false;
  }
  void SendCommand(uint8_t command) {
    const uint32_t debug = Gpmi(HW_GPMI_DEBUG);
    Gpmi(HW_GPMI_CTRL0, 0x20820001);
    ASSERT_TRUE(Toggled(kDmaRequest, debug));
    Gpmi(HW_GPMI_DATA, command);
    ASSERT_TRUE(Toggled(kCommandEnd, debug));
  }
  void SendCommandAndAddress(uint8_t command, uint8_t address) {
    const uint32_t debug = Gpmi(HW_GPMI_DEBUG);
    Gpmi(HW_GPMI_CTRL0, 0x20830002 | 1u << 27);
    ASSERT_TRUE(Toggled(kDmaRequest, debug));
    Gpmi(HW_GPMI_DATA, uint32_t{address} << 8 | command);
    ASSERT_TRUE(Toggled(kCommandEnd, debug));
  }
  void WriteBytes(const std::vector<uint8_t>& bytes) {
    uint32_t debug = Gpmi(HW_GPMI_DEBUG);
    Gpmi(HW_GPMI_CTRL0, 0x20800000 | static_cast<uint32_t>(bytes.size()));
    for (uint8_t byte : bytes) {
      ASSERT_TRUE(Toggled(kDmaRequest, debug));
      debug ^= kDmaRequest;
      Gpmi(HW_GPMI_DATA, byte);
    }
    ASSERT_TRUE(Toggled(kCommandEnd, debug));
  }
  // Returns the sense bit after the wait.
  bool WaitForReady() {
    const uint32_t debug = Gpmi(HW_GPMI_DEBUG);
    Gpmi(HW_GPMI_CTRL0, 0x23800000);
    EXPECT_TRUE(Toggled(kCommandEnd, debug));
    EXPECT_TRUE(Toggled(kReadyEnd, debug));
    return ((Gpmi(HW_GPMI_DEBUG) ^ debug) & kSense) != 0;
  }
};

TEST_F(GpmiPioTest, CommandAddressAndDataBytesReachTheChipInOrder) {
  // A program by programmed I/O. Under address increment the command and
  // its five address bytes go packed into DATA words, low byte first (the
  // first to CLE, the rest to ALE); data goes one byte a write.
  SendCommand(0xFF);
  EXPECT_FALSE(WaitForReady());
  uint32_t debug = Gpmi(HW_GPMI_DEBUG);
  Gpmi(HW_GPMI_CTRL0, 0x20830006 | 1u << 27);
  ASSERT_TRUE(Toggled(kDmaRequest, debug));
  Gpmi(HW_GPMI_DATA, 0x02000080);  // 80, column 0x0000, row low 2
  ASSERT_FALSE(Toggled(kCommandEnd, debug));
  Gpmi(HW_GPMI_DATA, 0x00000000);  // row middle and high
  ASSERT_TRUE(Toggled(kCommandEnd, debug));
  WriteBytes({0x12, 0x34, 0x56});
  SendCommand(0x10);
  EXPECT_FALSE(WaitForReady());
  uint8_t page[kPageBytes];
  ASSERT_TRUE(hw_->chip().LoadPage(2, page));
  EXPECT_EQ(std::vector<uint8_t>(page, page + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0xFF}));
  EXPECT_TRUE(lines_.empty()) << lines_[0];
}

TEST_F(GpmiPioTest, SetFeaturesSequenceTogglesEveryWaitedBit) {
  // The synchronous set-up's sequence: reset, set features 0xEF at address
  // 0x01 with four parameter bytes, wait for ready. The module's chip has no
  // features: it refuses the command, then each byte that follows it.
  SendCommand(0xFF);
  EXPECT_FALSE(WaitForReady());
  SendCommandAndAddress(0xEF, 0x01);
  WriteBytes({0x15, 0, 0, 0});
  EXPECT_FALSE(WaitForReady());
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "guest error: nand: unknown command 0xef",
                        "guest error: nand: address byte 0x01 where the command takes no more",
                        "guest error: nand: data written outside a program (1 byte)",
                        "guest error: nand: data written outside a program (1 byte)",
                        "guest error: nand: data written outside a program (1 byte)",
                        "guest error: nand: data written outside a program (1 byte)",
                    }));
  EXPECT_EQ(Gpmi(HW_GPMI_CTRL0) & (1u << 29), 0u);  // RUN cleared once done
}

TEST_F(GpmiPioTest, AWaitForReadyOnANeverReadyChipTogglesSense) {
  hw_->faults().never_ready = true;
  EXPECT_TRUE(WaitForReady());
  EXPECT_EQ(Gpmi(HW_GPMI_STAT), 0x00000001u);  // present, CE0 busy
  hw_->faults().never_ready = false;
  EXPECT_FALSE(WaitForReady());
  EXPECT_EQ(Gpmi(HW_GPMI_STAT), 0x01000001u);
}

TEST_F(GpmiPioTest, DelayLinesLockWhileEnabled) {
  struct Line {
    uint32_t ctrl, status;
  };
  for (const Line& line :
       {Line{HW_GPMI_READ_DDR_DLL_CTRL, HW_GPMI_READ_DDR_DLL_STS}, Line{HW_GPMI_WRITE_DDR_DLL_CTRL, HW_GPMI_WRITE_DDR_DLL_STS}}) {
    SCOPED_TRACE(line.ctrl);
    const uint32_t ctrl = line.ctrl;
    EXPECT_EQ(Gpmi(line.status), 0u);
    Gpmi(ctrl, Gpmi(ctrl) | 1u << 8);
    Gpmi(ctrl, Gpmi(ctrl) | 1u << 0);
    Gpmi(ctrl, (Gpmi(ctrl) & ~0x0FF00000u) | 2u << 20);
    Gpmi(ctrl, Gpmi(ctrl) | 1u << 1);
    Gpmi(ctrl, Gpmi(ctrl) & ~(1u << 1));
    EXPECT_EQ(Gpmi(line.status), 0x00010001u);
    Gpmi(ctrl, 0);
    EXPECT_EQ(Gpmi(line.status), 0u);
  }
}

TEST_F(GpmiPioTest, SoftResetRestoresTheRegistersAndGatesTheClock) {
  Gpmi(HW_GPMI_TIMING0, 0x00010203);
  Gpmi(HW_GPMI_CTRL1 + kSetAlias, 0x00080000);
  Gpmi(HW_GPMI_CTRL0 + kSetAlias, 0x80000000);
  EXPECT_EQ(Gpmi(HW_GPMI_CTRL0), 0xC0000000u);
  EXPECT_EQ(Gpmi(HW_GPMI_TIMING0), 0u);
  EXPECT_EQ(Gpmi(HW_GPMI_CTRL1), 0u);
  // A command while in reset is refused.
  Gpmi(HW_GPMI_CTRL0 + kSetAlias, 0x20000000);
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "guest error: gpmi: command started while the block is in reset or its clock is gated"});
}

TEST_F(GpmiPioTest, DataWithoutACommandIsAGuestError) {
  Gpmi(HW_GPMI_DATA, 0x55);
  EXPECT_EQ(Gpmi(HW_GPMI_DATA), 0u);
  EXPECT_EQ(lines_, (std::vector<std::string>{"guest error: gpmi: DATA write of 0x00000055 with no write command under way",
                                              "guest error: gpmi: DATA read with no read command under way"}));
}

}  // namespace
}  // namespace nimbrel::sim
