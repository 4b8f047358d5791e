// The BIN OS image writer on the eMMC: exact sectors in both boot flows, the
// image length limit, malformed files that must leave the medium untouched,
// and power cuts that must never leave a valid descriptor over a partial
// image.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bin_image_builder.h"
#include "imx6_handler_fixture.h"
#include "src/update_imx6/imx6_layout.h"

namespace nimbrel::testing {
namespace {

constexpr DWORD kW = 64 * 1024;
constexpr DWORD kStart = 0x80200000;

Bytes Descriptor(uint32_t imageLength) {
  Bytes sector(512, 0xFF);
  std::memcpy(sector.data() + 500, "06732754", 8);
  for (int i = 0; i < 4; ++i) sector[508 + i] = static_cast<uint8_t>(imageLength >> (8 * i));
  return sector;
}

// A module whose OS image area holds an older image: a valid descriptor and
// marked sectors just outside and inside the area.
class BinOsModule : public Imx6Module {
 public:
  explicit BinOsModule(const sim::ModuleConfig& config) : Imx6Module(config) {
    for (const Marked& mark : Marks()) Write(user(), mark.sector * kSector, mark.bytes);
    bootBefore_ = Read(boot(), 0, 64 * kSector);
  }
  DWORD base() const { return Imx6RegionBase(IsBootInfoFlagSet() != FALSE); }
  uint64_t os() const { return base() + kImx6OsOffset; }
  uint64_t descriptor() const { return base() + kImx6OsDescriptorOffset; }

  struct Marked {
    uint64_t sector;
    Bytes bytes;
  };
  // Sectors an update of fewer than `windows` windows never writes: the last
  // splash sector, the sector after those windows, the sector after the area.
  std::vector<Marked> Marks(uint64_t windows = 3) const {
    return {{os() - 1, Pattern(512, 0x31)},
            {os() + windows * kW / kSector, Pattern(512, 0x32)},
            {descriptor() + 1, Pattern(512, 0x33)}};
  }
  void ExpectOutsideUnchanged(uint64_t windows = 3) {
    for (const Marked& mark : Marks(windows)) EXPECT_EQ(Read(user(), mark.sector * kSector, 512), mark.bytes);
    EXPECT_EQ(Read(boot(), 0, 64 * kSector), bootBefore_);
  }
  void PutOldDescriptor() { Write(user(), descriptor() * kSector, Descriptor(0x123456)); }

 private:
  Bytes bootBefore_;
};

sim::ModuleConfig Config(bool bootPartition, std::optional<uint64_t> stopAfter = std::nullopt) {
  sim::ModuleConfig config = Imx6Config(bootPartition);
  config.disk_write_stop_after = stopAfter;
  return config;
}

// Two records: one at the image start, one from inside window 1 into window 2.
struct TwoRecordImage {
  Bytes first = Pattern(1000, 1);
  Bytes second = Pattern(kW, 2);
  uint32_t secondOffset = kW + 100;
  uint32_t length = 2 * kW + 100;
  Bytes File() const { return BuildBinImage(kStart, length, {{kStart, first}, {kStart + secondOffset, second}}); }
  Bytes Area() const {  // the three windows as they must be stored
    Bytes area(3 * kW, 0);
    std::memcpy(area.data(), first.data(), first.size());
    std::memcpy(area.data() + secondOffset, second.data(), second.size());
    return area;
  }
};

class BinOsImageFlowTest : public ::testing::TestWithParam<bool> {};

TEST_P(BinOsImageFlowTest, WritesEveryWindowAndTheDescriptorLast) {
  BinOsModule m(Config(GetParam()));
  m.PutOldDescriptor();
  const TwoRecordImage image;
  m.PutFile("nk.bin", image.File());
  EXPECT_EQ(m.Update(Imx6WriteBinOsImage, "nk.bin"), image.length);
  EXPECT_EQ(m.Read(m.user(), m.os() * kSector, 3 * kW), image.Area());
  EXPECT_EQ(m.Read(m.user(), m.descriptor() * kSector, 512), Descriptor(image.length));
  m.ExpectOutsideUnchanged();
  EXPECT_EQ(RecordedProgress(),
            std::vector<DWORD>({Steps(kW, kW, image.length)[0], Steps(2 * kW, 2 * kW, image.length)[0], 65535}));
  // Three windows of 128 sectors and the descriptor twice.
  EXPECT_EQ(m.emmc().sectors_written(), 3 * 128u + 2);
  m.ExpectDriverNormal();
}

INSTANTIATE_TEST_SUITE_P(BothBootFlows, BinOsImageFlowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

TEST(BinOsImageTest, LengthLimitIsAcceptedAndOneAboveRefusedBeforeTheDeviceOpens) {
  BinOsModule m(Config(false));
  m.PutFile("limit.bin", BuildBinImage(kStart, 0x7FFFE00, {{kStart, Pattern(16, 3)}}));
  EXPECT_EQ(m.Update(Imx6WriteBinOsImage, "limit.bin"), 0x7FFFE00u);
  EXPECT_EQ(m.Read(m.user(), m.descriptor() * kSector, 512), Descriptor(0x7FFFE00));

  BinOsModule n(Config(false));
  n.PutOldDescriptor();
  n.PutFile("over.bin", BuildBinImage(kStart, 0x7FFFE01, {{kStart, Pattern(16, 3)}}));
  EXPECT_EQ(n.Update(Imx6WriteBinOsImage, "over.bin"), 0u);
  EXPECT_EQ(n.emmc().sectors_written(), 0u);
  EXPECT_EQ(n.Read(n.user(), n.descriptor() * kSector, 512), Descriptor(0x123456));
}

TEST(BinOsImageTest, RecordInTheLastWindowBeforeTheDescriptorIsAccepted) {
  BinOsModule m(Config(true));
  const uint32_t at = 0x7FFFE00 - 16;
  const Bytes data = Pattern(16, 4);
  m.PutFile("end.bin", BuildBinImage(kStart, 0x7FFFE00, {{kStart + at, data}}));
  EXPECT_EQ(m.Update(Imx6WriteBinOsImage, "end.bin"), 0x7FFFE00u);
  EXPECT_EQ(m.Read(m.user(), m.os() * kSector + at, 16), data);
  EXPECT_EQ(m.Read(m.user(), m.descriptor() * kSector, 512), Descriptor(0x7FFFE00));
  EXPECT_EQ(m.Read(m.user(), (m.descriptor() + 1) * kSector, 512), Pattern(512, 0x33));
}

TEST(BinOsImageTest, MalformedFilesLeaveTheMediumUntouched) {
  const struct {
    const char* what;
    Bytes file;
  } cases[] = {
      {"record below the current window",
       BuildBinImage(kStart, 3 * kW, {{kStart, Pattern(kW + 8, 1)}, {kStart + 100, Pattern(8, 2)}})},
      {"record below the image start", BuildBinImage(kStart, kW, {{kStart - 4, Pattern(8, 1)}})},
      {"record reaching past the area", BuildBinImage(kStart, kW, {{kStart + 0x8000000 - 8, Pattern(16, 1)}})},
      // It would be dropped by the last window, or forge a descriptor.
      {"record at the descriptor sector", BuildBinImage(kStart, kW, {{kStart, Pattern(8, 1)}, {kStart + 0x7FFFE00, Pattern(8, 2)}})},
      {"record reaching the descriptor sector", BuildBinImage(kStart, kW, {{kStart + 0x7FFFE00 - 8, Pattern(9, 1)}})},
      {"truncated record", [] {
         Bytes file = BuildBinImage(kStart, 2 * kW, {{kStart, Pattern(kW + 5, 1)}});
         file.resize(file.size() - 20);
         return file;
       }()},
      {"no end record", BuildBinImage(kStart, kW, {{kStart, Pattern(8, 1)}}, false)},
  };
  for (const auto& bad : cases) {
    BinOsModule m(Config(false));
    m.PutOldDescriptor();
    m.PutFile("bad.bin", bad.file);
    EXPECT_EQ(m.Update(Imx6WriteBinOsImage, "bad.bin"), 0u) << bad.what;
    EXPECT_EQ(m.emmc().sectors_written(), 0u) << bad.what;
    EXPECT_EQ(m.Read(m.user(), m.descriptor() * kSector, 512), Descriptor(0x123456)) << bad.what;
  }
}

// A power cut after n sectors: the descriptor is cleared first (1 sector),
// then three windows of 128, then the descriptor again.
TEST(BinOsImageTest, PowerCutNeverLeavesAValidDescriptor) {
  const TwoRecordImage image;
  for (uint64_t stopAfter : {0u, 1u, 1u + 128u, 1u + 3 * 128u}) {
    for (bool bootPartition : {false, true}) {
      BinOsModule m(Config(bootPartition, stopAfter));
      m.PutOldDescriptor();
      m.PutFile("nk.bin", image.File());
      EXPECT_EQ(m.Update(Imx6WriteBinOsImage, "nk.bin"), 0u) << stopAfter;
      const Bytes descriptor = m.Read(m.user(), m.descriptor() * kSector, 512);
      EXPECT_EQ(descriptor, stopAfter == 0 ? Descriptor(0x123456) : Bytes(512, 0xFF)) << stopAfter;
      m.ExpectOutsideUnchanged();
      m.ExpectDriverNormal();
    }
  }
}

}  // namespace
}  // namespace nimbrel::testing
