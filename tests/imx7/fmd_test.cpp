#include <gtest/gtest.h>

#include "nand_driver_fixture.h"

namespace nimbrel::testing {
namespace {

using FmdTest = NandDriverTest;

TEST_F(FmdTest, WrittenSectorReadsBackAndMatchesTheIndependentEncoder) {
  InitOrDie();
  const Sector data = PatternSector(100);
  const SectorInfo info = MakeInfo(0x12345678, 0xFF, 0xFF);
  ASSERT_TRUE(FMD_WriteSector(1000, data.data(), &info, 1));
  EXPECT_EQ(Raw(1000), ExpectedEccPage(data, info));
  Sector back(kDataBytes);
  SectorInfo backInfo{};
  ASSERT_TRUE(FMD_ReadSector(1000, back.data(), &backInfo, 1));
  EXPECT_EQ(back, data);
  EXPECT_EQ(std::memcmp(&backInfo, &info, sizeof info), 0);
}

}  // namespace
}  // namespace nimbrel::testing
