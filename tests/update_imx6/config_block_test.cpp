// The config block's reader and writer in both boot flows.
#include <gtest/gtest.h>

#include <cstring>

#include "imx6_handler_fixture.h"
#include "src/common/disk_codes.h"

namespace nimbrel::testing {
namespace {

constexpr size_t kBlockBytes = 0xFC00;
constexpr size_t kFileBytes = 16 + kBlockBytes;  // 64,528

Bytes ConfigFile(size_t size, uint8_t seed) {
  Bytes file = Pattern(size, seed);
  std::memcpy(file.data(), "KVLIMXCFGBLK1.00", std::min<size_t>(16, size));
  return file;
}

sim::ModuleConfig WithBootSectors(bool bootPartition, uint32_t bootSectors) {
  sim::ModuleConfig config = Imx6Config(bootPartition);
  config.emmc_boot_sectors = bootSectors;
  return config;
}

// Where the block lives: user area sector 0x504, or the boot partition's
// sectors size - 0x7F .. size - 2.
class ConfigBlockTest : public ::testing::TestWithParam<bool> {
 protected:
  ConfigBlockTest() : m_(WithBootSectors(GetParam(), 4096)) {
    m_.Write(m_.user(), 0, Pattern(1 << 20, 0x5A));
    m_.Write(m_.boot(), 0, Pattern(m_.boot().size(), 0x6B));
    userBefore_ = m_.Read(m_.user(), 0, 1 << 20);
    bootBefore_ = m_.Read(m_.boot(), 0, m_.boot().size());
  }
  uint64_t blockOffset() const { return GetParam() ? (4096 - 0x7F) * kSector : 0x504 * kSector; }
  sim::Medium& blockMedium() { return GetParam() ? m_.boot() : m_.user(); }

  // Both media as before, but `block` at the block's place.
  void ExpectMedia(const Bytes* block) {
    Bytes user = userBefore_;
    Bytes boot = bootBefore_;
    Bytes& target = GetParam() ? boot : user;
    if (block != nullptr) {
      std::copy(block->begin(), block->end(), target.begin() + static_cast<std::ptrdiff_t>(blockOffset()));
    }
    EXPECT_EQ(m_.Read(m_.user(), 0, user.size()), user);
    EXPECT_EQ(m_.Read(m_.boot(), 0, boot.size()), boot);
  }

  Imx6Module m_;
  Bytes userBefore_;
  Bytes bootBefore_;
};

INSTANTIATE_TEST_SUITE_P(BothBootFlows, ConfigBlockTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

TEST_P(ConfigBlockTest, UpdateWritesTheFilesBlockAndNothingElse) {
  m_.context()->format = kImx6FormatRaw;
  const Bytes file = ConfigFile(kFileBytes + 16, 0x17);  // 16 bytes beyond the block are ignored
  m_.PutFile("cfg.cfg", file);
  EXPECT_EQ(m_.Update(Imx6WriteConfigBlock, "cfg.cfg"), kBlockBytes);
  const Bytes block(file.begin() + 16, file.begin() + kFileBytes);
  ExpectMedia(&block);
  EXPECT_EQ(RecordedProgress(), Steps(0, 6, 6));
  m_.ExpectDriverNormal();
}

TEST_P(ConfigBlockTest, BackupWritesTheMagicAndTheBlockAndRestoresToTheSameSectors) {
  m_.context()->format = kImx6FormatRaw;
  const Bytes block = m_.Read(blockMedium(), blockOffset(), kBlockBytes);
  EXPECT_EQ(m_.Backup(Imx6ReadConfigBlock, "saved.cfg"), kBlockBytes);
  EXPECT_EQ(RecordedProgress(), Steps(0, 6, 6));
  m_.ExpectDriverNormal();
  const Bytes saved = m_.GetFile("saved.cfg");
  ASSERT_EQ(saved.size(), kFileBytes);
  EXPECT_EQ(std::string(saved.begin(), saved.begin() + 16), "KVLIMXCFGBLK1.00");
  EXPECT_EQ(Bytes(saved.begin() + 16, saved.end()), block);

  m_.Write(blockMedium(), blockOffset(), Bytes(kBlockBytes, 0));
  EXPECT_EQ(m_.Update(Imx6WriteConfigBlock, "saved.cfg"), kBlockBytes);
  ExpectMedia(nullptr);
}

TEST_P(ConfigBlockTest, BadFilesFailWithNothingWritten) {
  struct Case {
    const char* name;
    Bytes file;
  };
  Bytes lowerMagic = ConfigFile(kFileBytes, 1);
  std::memcpy(lowerMagic.data(), "kvlimxcfgblk1.00", 16);
  const Case cases[] = {
      {"one byte short", ConfigFile(kFileBytes - 1, 2)},
      {"magic in lower case", lowerMagic},
      {"magic cut short", ConfigFile(10, 3)},
  };
  m_.context()->format = kImx6FormatRaw;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_.PutFile("bad.cfg", c.file);
    EXPECT_EQ(m_.Update(Imx6WriteConfigBlock, "bad.cfg"), 0u);
    EXPECT_EQ(m_.emmc().sectors_written(), 0u);
    m_.ExpectDriverNormal();
  }
  ExpectMedia(nullptr);
}

TEST_P(ConfigBlockTest, AFormatOtherThanRawFailsBothWays) {
  m_.context()->format = kImx6FormatBin;
  m_.PutFile("cfg.cfg", ConfigFile(kFileBytes, 4));
  EXPECT_EQ(m_.Update(Imx6WriteConfigBlock, "cfg.cfg"), 0u);
  EXPECT_EQ(RecordedProgress(), std::vector<DWORD>{0});
  RecordedProgress().clear();
  EXPECT_EQ(m_.Backup(Imx6ReadConfigBlock, "out.cfg"), 0u);
  EXPECT_TRUE(RecordedProgress().empty());
  EXPECT_TRUE(m_.GetFile("out.cfg").empty());
  ExpectMedia(nullptr);
}

TEST_P(ConfigBlockTest, APowerCutFailsAndLeavesEverythingOutsideTheBlock) {
  m_.context()->format = kImx6FormatRaw;
  const Bytes file = ConfigFile(kFileBytes, 5);
  m_.PutFile("cfg.cfg", file);
  m_.emmc().faults().write_stop_after = 40;
  EXPECT_EQ(m_.Update(Imx6WriteConfigBlock, "cfg.cfg"), 0u);
  const Bytes written(file.begin() + 16, file.begin() + 16 + 40 * kSector);
  ExpectMedia(&written);
  m_.ExpectDriverNormal();
}

// Codes refused by the driver; each fails the call with the driver put back.
TEST(ConfigBlockBootPartition, ARefusedCodeFailsEvenAfterTheWrite) {
  Imx6Module m(WithBootSectors(true, 4096));
  m.context()->format = kImx6FormatRaw;
  m.PutFile("cfg.cfg", ConfigFile(kFileBytes, 6));
  for (DWORD code : {IOCTL_DISK_GET_BOOT_PARTITION_SECTORS, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS,
                     IOCTL_DISK_SELECT_BOOT_PARTITION, IOCTL_DISK_SELECT_USER_AREA, IOCTL_DISK_END_EXCLUSIVE_ACCESS}) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << code);
    for (bool update : {true, false}) {
      m.emmc().faults().failing_codes = {code};
      EXPECT_EQ(update ? m.Update(Imx6WriteConfigBlock, "cfg.cfg") : m.Backup(Imx6ReadConfigBlock, "out.cfg"), 0u);
      // The switch back and the end are sent whatever failed, so the driver
      // never stays on the boot partition; a refused return after the switch
      // leaves the partition in doubt.
      EXPECT_FALSE(m.emmc().boot_partition_selected());
      const bool switched = code == IOCTL_DISK_SELECT_USER_AREA || code == IOCTL_DISK_END_EXCLUSIVE_ACCESS;
      EXPECT_EQ(m.context()->partitionInDoubt != FALSE, switched);
      m.ResetDriver();
      m.context()->partitionInDoubt = FALSE;
    }
  }
}

TEST(ConfigBlockBootPartition, APartitionTooSmallForTheBlockFails) {
  for (uint32_t sectors : {0u, 0x7Eu}) {
    SCOPED_TRACE(sectors);
    Imx6Module m(WithBootSectors(true, sectors));
    m.context()->format = kImx6FormatRaw;
    m.PutFile("cfg.cfg", ConfigFile(kFileBytes, 7));
    EXPECT_EQ(m.Update(Imx6WriteConfigBlock, "cfg.cfg"), 0u);
    EXPECT_EQ(m.Backup(Imx6ReadConfigBlock, "out.cfg"), 0u);
    EXPECT_EQ(m.emmc().sectors_written(), 0u);
    m.ExpectDriverNormal();
  }
}

TEST(ConfigBlockBootPartition, TheSmallestPartitionHoldsTheBlockFromSector0) {
  Imx6Module m(WithBootSectors(true, 0x7F));
  m.context()->format = kImx6FormatRaw;
  const Bytes file = ConfigFile(kFileBytes, 8);
  m.PutFile("cfg.cfg", file);
  EXPECT_EQ(m.Update(Imx6WriteConfigBlock, "cfg.cfg"), kBlockBytes);
  Bytes expected(file.begin() + 16, file.end());
  expected.resize(0x7F * kSector, 0);  // the last sector is not part of the block
  EXPECT_EQ(m.Read(m.boot(), 0, 0x7F * kSector), expected);
}

}  // namespace
}  // namespace nimbrel::testing

namespace nimbrel::testing {
namespace {

// After a config-block update whose return to the user area was refused, no
// later handler of the context may write the boot partition by mistake: the
// registry clear writes the user area or nothing.
TEST(ConfigBlockBootPartition, AFailedReturnToTheUserAreaLeavesNothingALaterWriterFallsInto) {
  const std::vector<DWORD> refusals[] = {
      {IOCTL_DISK_SELECT_USER_AREA},
      {IOCTL_DISK_SELECT_USER_AREA, IOCTL_DISK_END_EXCLUSIVE_ACCESS},
  };
  for (const std::vector<DWORD>& refused : refusals) {
    SCOPED_TRACE(refused.size());
    Imx6Module m(WithBootSectors(true, 4096));
    m.context()->format = kImx6FormatRaw;
    m.PutFile("cfg.cfg", ConfigFile(kFileBytes, 7));
    m.Write(m.boot(), 0, Pattern(0x504 * kSector, 0x3C));
    const Bytes copyA = Pattern(kSector, 0x3D);
    m.Write(m.user(), 2 * kSector, copyA);
    m.emmc().faults().failing_codes = refused;
    EXPECT_EQ(m.Update(Imx6WriteConfigBlock, "cfg.cfg"), 0u);
    // While the driver refuses the return, the clear refuses too.
    EXPECT_FALSE(Imx6ClearRegistry(m.context()));
    EXPECT_EQ(m.Read(m.boot(), 0, 0x504 * kSector), Pattern(0x504 * kSector, 0x3C));
    EXPECT_EQ(m.Read(m.user(), 2 * kSector, kSector), copyA);
    // Once the driver answers again, the clear finds its way back first.
    m.emmc().faults().failing_codes.clear();
    EXPECT_TRUE(Imx6ClearRegistry(m.context()));
    EXPECT_EQ(m.Read(m.boot(), 0, 0x504 * kSector), Pattern(0x504 * kSector, 0x3C));
    EXPECT_EQ(m.Read(m.user(), 2 * kSector, kSector), Bytes(kSector, 0));
    m.ExpectDriverNormal();
  }
}

}  // namespace
}  // namespace nimbrel::testing
