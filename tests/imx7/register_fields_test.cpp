// The words the driver builds from the named register fields, against the
// figures the controller's documentation gives for them: a field placed at
// the wrong bit changes a word here.
#include <gtest/gtest.h>

#include <cstdint>

#include "nand_driver_fixture.h"
#include "src/imx7/dma_chains.h"
#include "src/imx7/ecc.h"
#include "src/imx7/nand_registers.h"

namespace nimbrel::testing {
namespace {

struct WordCase {
  const char* name;
  uint32_t built;
  uint32_t documented;
};

TEST(RegisterFieldsTest, DriverWordsAreTheDocumentedFigures) {
  const WordCase cases[] = {
      // APBH descriptor command words.
      {"command + address bytes", kApbhCmdWriteCommandAddress, 0x3196},
      {"one command byte", kApbhCmdWriteCommandByte, 0x11196},
      {"one command byte, 3 PIO words", kApbhCmdWriteByte3Pio, 0x13196},
      {"raw page data", kApbhCmdWriteRawData, 0x4196},
      {"data through the BCH engine", kApbhCmdEccData, 0x6194},
      {"wait for ready", kApbhCmdWaitReady, 0x10A4},
      {"locked wait for ready", kApbhCmdWaitReady3Pio, 0x30B4},
      {"sense", kApbhCmdSense, 0x0007},
      {"read data", kApbhCmdReadData, 0x1185},
      {"read status byte", kApbhCmdReadStatusByte, 0x11185},
      {"terminator", kApbhCmdTerminate, 0x0048},
      // GPMI CTRL0 PIO words.
      {"CTRL0 command + address", kGpmiCtrl0CommandAddress, 0x08830000},
      {"CTRL0 command byte", kGpmiCtrl0CommandByte, 0x08820001},
      {"CTRL0 write data", kGpmiCtrl0WriteData, 0x08800000},
      {"CTRL0 wait for ready", kGpmiCtrl0WaitReady, 0x03800000},
      {"CTRL0 read data", kGpmiCtrl0ReadData, 0x01800000},
      {"CTRL0 chip select 1", GpmiChipSelect(1), 0x00100000},
      // GPMI ECC-control PIO words.
      {"ECC encode page", kGpmiEccEncodePage, 0x31FF},
      {"ECC decode page", kGpmiEccDecodePage, 0x11FF},
      {"ECC decode auxiliary", kGpmiEccDecodeAuxiliary, 0x1100},
      // BCH layout and GPMI timing.
      {"BCH FLASH0LAYOUT0", kBchFlash0Layout0, 0x030A2080},
      {"BCH FLASH0LAYOUT1", kBchFlash0Layout1, 0x08702080},
      {"GPMI TIMING0", kGpmiTiming0, 0x00010203},
      {"GPMI TIMING1", kGpmiTiming1, 0x23020000},
  };
  for (const WordCase& c : cases) {
    EXPECT_EQ(c.built, c.documented) << c.name;
  }
}

// The documented layout words read back through the fields as the layout
// table states them.
TEST(RegisterFieldsTest, LayoutFieldsReadTheDocumentedLayout) {
  EXPECT_EQ(BF_BCH_FLASH0LAYOUT0_NBLOCKS.Get(0x030A2080), 3u);
  EXPECT_EQ(BF_BCH_FLASH0LAYOUT0_META_SIZE.Get(0x030A2080), 10u);
  EXPECT_EQ(BF_BCH_FLASH0LAYOUT0_ECC0.Get(0x030A2080), 4u);
  EXPECT_EQ(0x030A2080u & BM_BCH_FLASH0LAYOUT0_GF13_0_GF14_1, 0u);
  EXPECT_EQ(BF_BCH_FLASH0LAYOUT0_DATA0_SIZE.Get(0x030A2080), 128u);
  EXPECT_EQ(BF_BCH_FLASH0LAYOUT1_PAGE_SIZE.Get(0x08702080), 2160u);
  EXPECT_EQ(BF_BCH_FLASH0LAYOUT1_ECCN.Get(0x08702080), 4u);
  EXPECT_EQ(BF_BCH_FLASH0LAYOUT1_DATAN_SIZE.Get(0x08702080), 128u);
  // The read chain's first descriptor for six command bytes.
  EXPECT_EQ(BF_APBH_CMD_XFER_COUNT.Get(6u << 16 | 0x3196), 6u);
  EXPECT_EQ(BF_APBH_CMD_CMDWORDS.Get(6u << 16 | 0x3196), 3u);
  EXPECT_EQ(BF_APBH_CMD_COMMAND.Get(0x3196), BV_APBH_CMD_FROM_MEMORY);
  EXPECT_EQ(BF_GPMI_CTRL0_COMMAND_MODE.Get(0x03800000), BV_GPMI_CTRL0_COMMAND_MODE_WAIT_FOR_READY);
  EXPECT_EQ(BF_GPMI_CTRL0_ADDRESS.Get(0x08820001), BV_GPMI_CTRL0_ADDRESS_CLE);
}

class PioWordsTest : public NandDriverTest {
 protected:
  uint32_t Ctrl0() { return hw_->ReadRegister(sim::NandHardware::kGpmiBase + HW_GPMI_CTRL0); }
};

// The programmed-I/O commands of the synchronous set-up, as CTRL0 holds
// them once the controller has ended them (it clears RUN, bit 29, then).
TEST_F(PioWordsTest, ProgrammedIoCommandsAreTheDocumentedWords) {
  InitOrDie();
  const uint32_t kRun = 1u << 29;
  GpmiSendCommand(0, 0xFF, FALSE);
  EXPECT_EQ(Ctrl0(), 0x20820001u & ~kRun);
  GpmiSendCommandAddress(0, 0xEF, 0x01, TRUE);
  EXPECT_EQ(Ctrl0(), (0x20830002u | 1u << 27) & ~kRun);
  const BYTE parameters[4] = {0x15, 0, 0, 0};
  GpmiWriteData(0, parameters, sizeof parameters);
  EXPECT_EQ(Ctrl0(), (0x20800000u | 4) & ~kRun);
  GpmiWaitForReady(0);
  EXPECT_EQ(Ctrl0(), 0x23800000u & ~kRun);
}

}  // namespace
}  // namespace nimbrel::testing
