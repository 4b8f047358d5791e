// The Vybrid flash driver's programs and erases are the module's device
// writes: a refused one answers failed and changes nothing, and the power cut
// is met before a program failure.
#include <gtest/gtest.h>

#include "vybrid_flash_fixture.h"

namespace nimbrel::testing {
namespace {

class VybridDeviceWritesTest : public VybridFlashTest {
 protected:
  sim::DeviceWrites& Writes() { return module_->session().module().device_writes(); }
  bool Program(uint32_t page, const Bytes& data) {
    Bytes buffer(kVyPageBytes, 0xFF);
    std::copy(data.begin(), data.end(), buffer.begin());
    return driver_->ProgramPage(page, buffer.data());
  }
};

TEST_F(VybridDeviceWritesTest, ARefusedProgramOrEraseAnswersFailedAndLaterOnesWork) {
  const uint32_t block = 20, first = block * kVyPagesPerBlock;
  const Bytes data = PatternBytes(kVyData, 3);
  sim::DeviceWrites& writes = Writes();
  ASSERT_EQ(&driver_->writes(), &writes) << "the driver counts on the module's counter";
  const uint64_t before = writes.count();
  writes.RefuseAt(before + 2);
  writes.SetPowerCutHandler(nullptr);
  EXPECT_TRUE(Program(first, data));
  EXPECT_FALSE(Program(first + 1, data));
  EXPECT_TRUE(Program(first + 2, data));
  EXPECT_EQ(Data(first), data);
  EXPECT_EQ(Raw(first + 1), Bytes(kVyPageBytes, 0xFF));
  EXPECT_EQ(Data(first + 2), data);
  writes.RefuseAt(writes.count() + 1);
  EXPECT_FALSE(driver_->EraseBlock(block));
  EXPECT_EQ(Data(first), data);
  EXPECT_TRUE(driver_->EraseBlock(block));
  EXPECT_TRUE(Erased(block));
  EXPECT_EQ(writes.count(), before + 5);
}

TEST_F(VybridDeviceWritesTest, APowerCutOnAFailingBlockIsMetFirst) {
  const uint32_t block = 21, first = block * kVyPagesPerBlock;
  driver_->faults().nand.program_fails = {block};
  sim::DeviceWrites& writes = Writes();
  int cuts = 0;
  writes.SetPowerCutHandler([&] { ++cuts; });
  writes.CutPowerAt(writes.count() + 1);
  EXPECT_FALSE(Program(first, PatternBytes(kVyData, 4)));
  EXPECT_EQ(cuts, 1);
  EXPECT_TRUE(writes.powered_off());
  EXPECT_FALSE(driver_->EraseBlock(block + 1));
  EXPECT_EQ(cuts, 1);
  EXPECT_TRUE(Erased(block));
}

}  // namespace
}  // namespace nimbrel::testing
