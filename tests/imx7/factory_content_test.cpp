// What a fresh i.MX7 module holds: checked through the driver and against
// the test encoder, not the simulator's own writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "nand_driver_fixture.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::testing {
namespace {

constexpr uint32_t kPagesPerBlock = 64;
// 8208 = 4 * 2048 + 16, so the record fills four pages and puts its last 16 bytes into a fifth.
constexpr uint32_t kRecordBytes = 8208;

// The factory's config-block record: marker, the flash-size field (tag
// "FSMB", size in MiB little-endian), 0xFF.
std::vector<uint8_t> FactoryRecord(uint32_t flash_size_mb) {
  std::vector<uint8_t> record(kRecordBytes, 0xFF);
  std::memcpy(record.data(), "KAVOLINCONFIGBLK", 16);
  std::memcpy(record.data() + 16, "FSMB", 4);
  // Low byte first: 512 = 0x200 is stored as 00 02 00 00, and 4096 as 00 10 00 00.
  for (int i = 0; i < 4; ++i) record[20 + i] = static_cast<uint8_t>(flash_size_mb >> (8 * i));
  return record;
}

using FreshNandModule = NandDriverTest;

TEST_F(FreshNandModule, LayoutRecordGivesTheChipSizeAndNoBlocks) {
  std::vector<uint8_t> stored(kNandLayoutBytes);
  // Reads the data area directly at 0x10, before the driver is up, so the content cannot come from
  // the driver.
  ASSERT_TRUE(module_->session().module().data_area().Read(0x10, stored.data(), stored.size()));
  std::vector<uint8_t> expected(kNandLayoutBytes, 0);
  expected[1] = 0x02;  // 512
  EXPECT_EQ(stored, expected);
  InitOrDie();
  EXPECT_EQ(layout_.flashSizeMB, 512u);
}

TEST_F(FreshNandModule, ConfigBlockIsFiveEccPagesInBlockTwentyEight) {
  // The expected pages are encoded with an all-0xFF sector info, so any mark in the stored
  // metadata would show as a difference.
  const std::vector<uint8_t> record = FactoryRecord(512);
  SectorInfo blank;
  std::memset(&blank, 0xFF, sizeof blank);
  for (uint32_t s = 0; s < 5; ++s) {
    Sector data(kDataBytes, 0xFF);
    // The fifth page gets only the remaining 16 bytes; the rest keeps its 0xFF fill.
    const size_t count = std::min<size_t>(kDataBytes, record.size() - s * kDataBytes);
    std::memcpy(data.data(), record.data() + s * kDataBytes, count);
    EXPECT_EQ(Raw(28 * kPagesPerBlock + s), ExpectedEccPage(data, blank)) << "page " << s;
  }
  RawPage erased;
  erased.fill(0xFF);
  // The page after the record and the start of the next block must be untouched.
  EXPECT_EQ(Raw(28 * kPagesPerBlock + 5), erased);
  EXPECT_EQ(Raw(29 * kPagesPerBlock), erased);
}

TEST_F(FreshNandModule, DriverReadsTheConfigBlockBack) {
  InitOrDie();
  const std::vector<uint8_t> record = FactoryRecord(512);
  std::vector<uint8_t> read;
  for (uint32_t s = 0; s < 5; ++s) {
    Sector data(kDataBytes);
    ASSERT_TRUE(FMD_ReadSector(28 * kPagesPerBlock + s, data.data(), nullptr, 1)) << Narrow(Debug());
    read.insert(read.end(), data.begin(), data.end());
  }
  // Five full sectors are 10240 bytes; the padding after the record is cut before comparing.
  read.resize(kRecordBytes);
  EXPECT_EQ(read, record);
}

TEST(FreshEmmcModule, ConfigBlockLiesAtTheBootPartitionsEnd) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx7, sim::StorageKind::kEmmc));
  const uint32_t boot_sectors = module.session().module().config().emmc_boot_sectors;
  std::vector<uint8_t> stored(kRecordBytes);
  // The record starts 0x7F = 127 sectors of 512 bytes before the end. The subtraction is done in
  // 32 bits before the widening, so the partition must have at least 127 sectors.
  ASSERT_TRUE(module.session().module().boot_partition().Read(uint64_t{boot_sectors - 0x7F} * 512, stored.data(),
                                                               stored.size()));
  EXPECT_EQ(stored, FactoryRecord(4096));  // the user area's 4 GiB
}

}  // namespace
}  // namespace nimbrel::testing
