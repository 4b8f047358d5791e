// The compressed OS image writer: header, image data and splash data placed
// at their areas, the read-back, and every size the file may not have.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "imx6_handler_fixture.h"
#include "src/common/disk_codes.h"
#include "src/update_imx6/imx6_layout.h"

namespace nimbrel::testing {
namespace {

constexpr uint32_t kMarkerH = 0x57524F48;  // "HORW"
constexpr uint32_t kMarkerI = 0x57524F49;  // "IORW"

void PutLe32(Bytes* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

Bytes Header(uint32_t marker, uint32_t imageLength, uint32_t splashLength) {
  Bytes header(16, 0);
  PutLe32(&header, 0, marker);
  PutLe32(&header, 4, 0xDEADBEEF);  // not interpreted
  PutLe32(&header, 8, imageLength);
  PutLe32(&header, 12, splashLength);
  return header;
}

// Header, L image bytes and S splash bytes, with `extra` bytes more (or,
// when negative, fewer).
Bytes CompressedFile(uint32_t marker, uint32_t imageLength, uint32_t splashLength, int extra = 0) {
  Bytes file = Header(marker, imageLength, splashLength);
  const Bytes image = Pattern(imageLength, 5);
  const Bytes splash = Pattern(splashLength, 6);
  file.insert(file.end(), image.begin(), image.end());
  file.insert(file.end(), splash.begin(), splash.end());
  file.resize(file.size() + extra);
  return file;
}

class CompressedModule : public Imx6Module {
 public:
  explicit CompressedModule(const sim::ModuleConfig& config) : Imx6Module(config) {
    Write(user(), (splash() - 1) * kSector, Pattern(512, 0x41));  // last registry copy B sector
    Write(user(), splash() * kSector, Pattern(8192 * kSector, 0x42));
    Write(user(), os() * kSector, Pattern(16 * kSector, 0x43));
    Write(user(), descriptor() * kSector, Pattern(512, 0x44));
  }
  uint64_t base() const { return Imx6RegionBase(IsBootInfoFlagSet() != FALSE); }
  uint64_t splash() const { return base() + kImx6SplashOffset; }
  uint64_t os() const { return base() + kImx6OsOffset; }
  uint64_t descriptor() const { return base() + kImx6OsDescriptorOffset; }
  void ExpectSplashUnchanged() {
    EXPECT_EQ(Read(user(), splash() * kSector, 8192 * kSector), Pattern(8192 * kSector, 0x42));
  }
  void ExpectOsUnchanged() { EXPECT_EQ(Read(user(), os() * kSector, 16 * kSector), Pattern(16 * kSector, 0x43)); }
  void ExpectAroundUnchanged() { EXPECT_EQ(Read(user(), (splash() - 1) * kSector, 512), Pattern(512, 0x41)); }
  // The BIN descriptor no longer claims an image over the compressed one.
  void ExpectDescriptorInvalid() { EXPECT_EQ(Read(user(), descriptor() * kSector, 512), Bytes(512, 0xFF)); }
  void ExpectDescriptorUnchanged() { EXPECT_EQ(Read(user(), descriptor() * kSector, 512), Pattern(512, 0x44)); }
};

sim::ModuleConfig Config(bool bootPartition) { return Imx6Config(bootPartition); }

class CompressedFlowTest : public ::testing::TestWithParam<bool> {};

TEST_P(CompressedFlowTest, ImageOfTwoSectorsIsWrittenAndReadBack) {
  CompressedModule m(Config(GetParam()));
  const Bytes file = CompressedFile(kMarkerI, 1000, 0);
  ASSERT_EQ(file.size(), 1016u);
  m.PutFile("nk.nbx", file);
  EXPECT_EQ(m.Update(Imx6WriteCompressedOsImage, "nk.nbx"), 1016u);
  Bytes expected = file;
  expected.resize(1024, 0);  // the last sector's tail is zero
  EXPECT_EQ(m.Read(m.user(), m.os() * kSector, 1024), expected);
  const Bytes before = Pattern(16 * kSector, 0x43);
  EXPECT_EQ(m.Read(m.user(), (m.os() + 2) * kSector, 14 * kSector), Bytes(before.begin() + 1024, before.end()));
  m.ExpectSplashUnchanged();
  m.ExpectAroundUnchanged();
  m.ExpectDescriptorInvalid();
  // Written 0 of 2032, verified from 1016 of 2032.
  EXPECT_EQ(RecordedProgress(), std::vector<DWORD>({0, 32767}));
  // The descriptor, the header sector zeroed, the second sector, the header.
  EXPECT_EQ(m.emmc().sectors_written(), 4u);
}

TEST_P(CompressedFlowTest, FullSplashIsWrittenAfterTheImage) {
  CompressedModule m(Config(GetParam()));
  const uint32_t splashLength = 1920 * 1080 * 2;
  const Bytes file = CompressedFile(kMarkerH, 70000, splashLength);
  m.PutFile("nk.nbx", file);
  EXPECT_EQ(m.Update(Imx6WriteCompressedOsImage, "nk.nbx"), 70016u);
  EXPECT_EQ(m.Read(m.user(), m.os() * kSector, 70016), Bytes(file.begin(), file.begin() + 70016));
  EXPECT_EQ(m.Read(m.user(), m.splash() * kSector, splashLength), Bytes(file.begin() + 70016, file.end()));
  // 8100 sectors; the rest of the splash area keeps what it held.
  const Bytes before = Pattern(8192 * kSector, 0x42);
  EXPECT_EQ(m.Read(m.user(), (m.splash() + 8100) * kSector, 92 * kSector),
            Bytes(before.begin() + 8100 * kSector, before.end()));
  m.ExpectAroundUnchanged();
  m.ExpectDescriptorInvalid();
  const uint32_t total = 2 * 70016 + splashLength;
  ASSERT_FALSE(RecordedProgress().empty());
  EXPECT_EQ(RecordedProgress().front(), 0u);
  // The last splash chunk starts 63 chunks of 64 KiB into the splash data.
  EXPECT_EQ(RecordedProgress().back(), static_cast<DWORD>((2 * 70016 + 63 * 65536) * 65535.0 / total));
  EXPECT_EQ(RecordedProgress().size(), 2u + 2u + 64u);
}

INSTANTIATE_TEST_SUITE_P(BothBootFlows, CompressedFlowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

// Files whose sizes are refused; the big ones are sparse so that they cost
// no disk.
TEST(CompressedImageTest, WrongHeadersAndSizesAreRefusedBeforeTheDeviceOpens) {
  struct Case {
    const char* what;
    Bytes header;
    uint64_t fileSize;
  };
  const Case cases[] = {
      {"short header", Header(kMarkerI, 0, 0), 15},
      {"unknown marker", Header(0x57524F4A, 1000, 0), 1016},
      {"marker in the other byte order", Header(0x484F5257, 1000, 0), 1016},
      {"one byte more than 16 + L + S", Header(kMarkerI, 1000, 0), 1017},
      {"one byte less than 16 + L + S", Header(kMarkerI, 1000, 10), 1025},
      {"image length above 0x8000000", Header(kMarkerI, 0x8000001, 0), 16 + 0x8000001ull},
      {"16 + L beyond the OS image area", Header(kMarkerH, 0x8000000, 0), 16 + 0x8000000ull},
      {"splash longer than its area", Header(kMarkerH, 16, 0x400001), 16 + 16 + 0x400001ull},
      {"sizes that wrap in 32 bits", Header(kMarkerH, 0x10, 0xFFFFFFF0), 0x10},
  };
  for (const Case& bad : cases) {
    CompressedModule m(Config(false));
    m.PutFile("bad.nbx", bad.header);
    std::filesystem::resize_file(m.HostPath("bad.nbx"), bad.fileSize);
    EXPECT_EQ(m.Update(Imx6WriteCompressedOsImage, "bad.nbx"), 0u) << bad.what;
    EXPECT_EQ(m.emmc().sectors_written(), 0u) << bad.what;
  }
}

TEST(CompressedImageTest, FailedReadBackLeavesTheSplashAlone) {
  sim::ModuleConfig config = Config(false);
  config.failing_disk_codes = {IOCTL_DISK_READ};
  CompressedModule m(config);
  m.PutFile("nk.nbx", CompressedFile(kMarkerI, 1000, 600));
  EXPECT_EQ(m.Update(Imx6WriteCompressedOsImage, "nk.nbx"), 0u);
  m.ExpectSplashUnchanged();
  m.ExpectAroundUnchanged();
  m.ExpectDescriptorInvalid();
  EXPECT_EQ(m.Read(m.user(), m.os() * kSector, kSector), Bytes(kSector, 0)) << "no header over an unverified image";
}

TEST(CompressedImageTest, PowerCutLeavesTheOtherRegionsAndFails) {
  for (uint64_t stopAfter : {0u, 1u, 2u, 3u}) {
    sim::ModuleConfig config = Config(true);
    config.disk_write_stop_after = stopAfter;
    CompressedModule m(config);
    m.PutFile("nk.nbx", CompressedFile(kMarkerI, 1000, 600));
    EXPECT_EQ(m.Update(Imx6WriteCompressedOsImage, "nk.nbx"), 0u) << stopAfter;
    m.ExpectAroundUnchanged();
    m.ExpectSplashUnchanged();
    if (stopAfter == 0) {
      m.ExpectDescriptorUnchanged();
      m.ExpectOsUnchanged();
    } else {
      // Written in order: the descriptor made invalid, the header sector
      // zeroed, the second sector; the header would come last.
      m.ExpectDescriptorInvalid();
      const Bytes oldOs = Pattern(16 * kSector, 0x43);
      const Bytes oldHeader(oldOs.begin(), oldOs.begin() + kSector);
      EXPECT_EQ(m.Read(m.user(), m.os() * kSector, kSector), stopAfter == 1 ? oldHeader : Bytes(kSector, 0));
    }
  }
}

}  // namespace
}  // namespace nimbrel::testing
