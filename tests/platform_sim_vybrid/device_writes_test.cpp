// The Vybrid flash driver's programs and erases are the module's device
// writes: a refused one answers failed and changes nothing, and the power cut
// is met before a program failure.
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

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

// A stop asked for from another thread is met at the next device write,
// before that write has any effect or is counted, on the writing thread.
TEST_F(VybridDeviceWritesTest, AStopAskedForIsMetAtTheNextWriteBeforeItsEffect) {
  const uint32_t first = 22 * kVyPagesPerBlock;
  const Bytes data = PatternBytes(kVyData, 5);
  sim::DeviceWrites& writes = Writes();
  ASSERT_TRUE(Program(first, data));
  std::vector<std::pair<uint64_t, Bytes>> seen;  // the count and the next page at each stop
  writes.SetStopHandler([&] { seen.emplace_back(writes.count(), Raw(first + 1)); });
  const uint64_t before = writes.count();
  std::thread([&writes] { writes.RequestStop(); }).join();
  EXPECT_TRUE(seen.empty()) << "nothing is met until a device write";
  ASSERT_TRUE(Program(first + 1, data));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, before);
  EXPECT_EQ(seen[0].second, Bytes(kVyPageBytes, 0xFF));
  writes.SetStopHandler(nullptr);
}

}  // namespace
}  // namespace nimbrel::testing
