// What a new Vybrid module holds, read back through the system's own
// readers.
#include "sim/vybrid/factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "src/flashlayout/flash_layout.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::testing {
namespace {

TEST(VybridFactoryTest, NewModuleHoldsRecordBootloaderConfigBlockAndRegistry) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kVybrid, sim::StorageKind::kNand));
  FlashLayoutContext* flash = OpenFlashLayout();
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->record.flashSizeMB, 64u);  // 256 MiB part: N = 512, blocks 513-2047 the driver's
  EXPECT_EQ(FlashRegionLastBlock(flash, &flash->record), 512u);
  std::vector<BYTE> page(2112);
  ASSERT_EQ(ReadFlashPage(flash, 64, page.data()), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page.data())), "Nimbrel lab factory bootloader");
  ASSERT_EQ(ReadFlashPage(flash, 5 * 64, page.data()), 1u);
  EXPECT_EQ(std::string(page.begin(), page.begin() + 16), "KAVOLINCONFIGBLK");
  ASSERT_EQ(ReadFlashPage(flash, 512 * 64, page.data()), 1u);
  EXPECT_EQ(std::memcmp(page.data(), kRegistryMagic, 16), 0);
  // The search passes the registry block and takes the one below it.
  EXPECT_EQ(FindFreeFlashBlock(flash, &flash->record, page.data()), 511u);
  CloseFlashLayout(flash);
}

}  // namespace
}  // namespace nimbrel::testing
