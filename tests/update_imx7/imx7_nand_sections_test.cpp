#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../imx7/nand_driver_fixture.h"
#include "../update_imx6/bin_image_builder.h"
#include "ce/windows.h"
#include "host/services.h"
#include "sim/device.h"
#include "src/common/disk_codes.h"
#include "src/nandlayout/nand_layout.h"
#include "src/updatelib/update_lib.h"

namespace nimbrel::testing {
namespace {

constexpr uint32_t kSectorsPerBlock = 64;
constexpr uint32_t kBlockBytes = kSectorsPerBlock * kDataBytes;
constexpr uint32_t kWindowBytes = 5 * 1024 * 1024;

// The OS flash disk as the back end sees it: what was asked of it.
class RecordingFlashDisk : public sim::Device {
 public:
  BOOL IoControl(DWORD code, void*, DWORD, void*, DWORD, DWORD* returned, DWORD*) override {
    codes.push_back(code);
    *returned = 0;
    return TRUE;
  }
  void Deactivate() override { ++restarts; }
  std::vector<DWORD> codes;
  int restarts = 0;
};

class Imx7NandSectionsTest : public NandDriverTest {
 protected:
  void SetUp() override {
    NandDriverTest::SetUp();
    if (HasFatalFailure()) return;
    NandLayout record{};
    record.flashSizeMB = 512;
    ASSERT_TRUE(StoreNandLayout(&record, sizeof record));
    host::Services& services = host::CurrentServices();
    auto original = services.find_device;
    services.find_device = [this, original](std::u16string_view name) -> sim::Device* {
      if (name == u"DSK0:" || name == u"dsk0:") {
        ++disk_opens_;
        return &disk_;
      }
      return original(name);
    };
    services.sleep = [this](DWORD ms) { sleeps_.push_back(ms); };
    lib_ = UpdateLib_Open();
    ASSERT_NE(lib_, nullptr) << Narrow(Debug());
    ClearDebug();
  }
  void TearDown() override {
    if (lib_ != nullptr) UpdateLib_Close(lib_);
    host::CurrentServices().sleep = nullptr;
    NandDriverTest::TearDown();
  }

  void PutFile(const std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileW(u"\\FlashDisk\\image", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(file);
  }
  BOOL Update(LPCWSTR section, LPCWSTR format, const std::vector<uint8_t>& file) {
    PutFile(file);
    UpdateLib_SetParamString(lib_, u"sections", section);
    UpdateLib_SetParamString(lib_, u"format", format);
    UpdateLib_SetParamString(lib_, u"filename", u"\\FlashDisk\\image");
    return UpdateLib_Update(lib_);
  }
  NandLayout Record() {
    NandLayout record;
    EXPECT_TRUE(FetchNandLayout(&record, sizeof record));
    return record;
  }
  static std::vector<uint32_t> Listed(const WORD* list, DWORD capacity) {
    std::vector<uint32_t> out;
    for (DWORD i = 0; i < capacity && list[i] != 0; ++i) out.push_back(list[i]);
    return out;
  }
  std::vector<uint8_t> ReadListed(const std::vector<uint32_t>& blocks, size_t bytes) {
    std::vector<uint8_t> out;
    Sector sector(kDataBytes);
    for (uint32_t block : blocks) {
      for (uint32_t s = 0; s < kSectorsPerBlock && out.size() < bytes; ++s) {
        EXPECT_TRUE(FMD_ReadSector(block * kSectorsPerBlock + s, sector.data(), nullptr, 1));
        out.insert(out.end(), sector.begin(), sector.end());
      }
    }
    out.resize(bytes);
    return out;
  }
  static std::vector<uint8_t> Bitmap(int32_t width, int32_t height, char first = 'K', char second = 'V') {
    std::vector<uint8_t> file(138, 0);
    file[0] = static_cast<uint8_t>(first);
    file[1] = static_cast<uint8_t>(second);
    auto put32 = [&file](size_t at, uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
    put32(10, 138);
    put32(14, 124);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    file[26] = 1;
    file[28] = 16;
    put32(30, 3);
    for (int64_t i = 0; i < int64_t{width} * height * 2; ++i) file.push_back(static_cast<uint8_t>(i * 7 + 3));
    return file;
  }

  UpdateLibHandle lib_ = nullptr;
  RecordingFlashDisk disk_;
  int disk_opens_ = 0;
  std::vector<DWORD> sleeps_;
};

TEST_F(Imx7NandSectionsTest, BinImageFillsWholeWindowsOfFortyBlocks) {
  // 5 MiB + 1 byte: two windows, the second all 0xFF but its first byte.
  std::vector<uint8_t> data(kWindowBytes + 1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 4099);
  const std::vector<uint8_t> file = BuildBinImage(0x80200000, kWindowBytes + 1, {{0x80200000, data}});
  ASSERT_TRUE(Update(u"os", u"bin", file)) << Narrow(Debug());
  EXPECT_EQ(disk_.codes, (std::vector<DWORD>{IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, IOCTL_DISK_END_EXCLUSIVE_ACCESS}));
  const NandLayout record = Record();
  const std::vector<uint32_t> blocks = Listed(record.imageBlocks, kNandLayoutImageBlocks);
  ASSERT_EQ(blocks.size(), 80u);
  EXPECT_EQ(blocks.front(), 4095u);
  EXPECT_EQ(blocks.back(), 4016u);
  std::vector<uint8_t> expected(2 * size_t{kWindowBytes}, 0xFF);
  std::memcpy(expected.data(), data.data(), data.size());
  EXPECT_EQ(ReadListed(blocks, expected.size()), expected);
}

TEST_F(Imx7NandSectionsTest, AnImageWhoseWindowsDoNotFitIsRefusedBeforeTheFlashDiskOpens) {
  std::vector<uint8_t> file = BuildBinImage(0x80200000, 110 * 1024 * 1024 + 1, {}, false);
  EXPECT_FALSE(Update(u"os", u"bin", file));
  EXPECT_FALSE(Update(u"os", u"compressed", file));
  EXPECT_EQ(disk_opens_, 0);
}

TEST_F(Imx7NandSectionsTest, SplashBitmapBecomesABlobInTheSplashList) {
  const std::vector<uint8_t> file = Bitmap(800, 480);
  ASSERT_EQ(Update(u"splashscreen", u"raw", file), static_cast<BOOL>(768012 + 12));
  const NandLayout record = Record();
  const std::vector<uint32_t> blocks = Listed(record.splashBlocks, kNandLayoutSplashBlocks);
  ASSERT_EQ(blocks.size(), 6u);  // 768,012 bytes in blocks of 128 KiB
  std::vector<uint8_t> blob = {'E', 'C', 'E', 'C', 0x20, 0x03, 0, 0, 0xE0, 0x01, 0, 0};
  blob.insert(blob.end(), file.begin() + 138, file.end());
  EXPECT_EQ(ReadListed(blocks, blob.size()), blob);
  EXPECT_EQ(Listed(record.imageBlocks, kNandLayoutImageBlocks).size(), 0u);
}

TEST_F(Imx7NandSectionsTest, SplashSizesAndSignatures) {
  struct Case {
    int32_t width, height;
    char first, second;
    bool accepted;
  } cases[] = {
      {800, 480, 'B', 'M', false}, {1921, 1080, 'K', 'V', false}, {1920, 1081, 'K', 'V', false},
      {0, 10, 'K', 'V', false},    {10, -10, 'K', 'V', false},    {1, 1, 'K', 'x', true},
      {1920, 1080, 'x', 'V', true},
  };
  for (const Case& c : cases) {
    const BOOL result = Update(u"splashscreen", u"raw", Bitmap(c.width, c.height, c.first, c.second));
    EXPECT_EQ(result != FALSE, c.accepted) << c.width << "x" << c.height << " " << c.first << c.second;
  }
  EXPECT_FALSE(Update(u"splashscreen", u"bin", Bitmap(1, 1)));
}

TEST_F(Imx7NandSectionsTest, BootloaderGoesToBothCopies) {
  std::vector<uint8_t> image(kBlockBytes + 300);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 8));
  ASSERT_TRUE(Update(u"bootloader", u"raw", image));
  EXPECT_EQ(ReadListed({4, 5}, image.size()), image);
  EXPECT_EQ(ReadListed({16, 17}, image.size()), image);
  EXPECT_TRUE(disk_.codes.empty());  // no bracket for the bootloader
  EXPECT_FALSE(Update(u"bootloader", u"bin", image));
}

TEST_F(Imx7NandSectionsTest, ConfigBlockRoundTripWaitsAndKeepsTheLists) {
  std::vector<uint8_t> record(kNandConfigMarkerBytes + kNandConfigDataBytes);
  std::memcpy(record.data(), kNandConfigMarker, kNandConfigMarkerBytes);
  for (size_t i = 16; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
  NandLayout before = Record();
  before.splashBlocks[0] = 4000;
  ASSERT_TRUE(StoreNandLayout(&before, sizeof before));
  ASSERT_TRUE(Update(u"configblock", u"raw", record));
  EXPECT_EQ(sleeps_, std::vector<DWORD>{4000});
  EXPECT_EQ(disk_.restarts, 0);  // the flash size did not change
  EXPECT_EQ(Record().splashBlocks[0], 4000);

  UpdateLib_SetParamString(lib_, u"filename", u"\\FlashDisk\\backup");
  ASSERT_TRUE(UpdateLib_Backup(lib_));
  HANDLE file = CreateFileW(u"\\FlashDisk\\backup", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<uint8_t> back(10000);
  DWORD read = 0;
  ReadFile(file, back.data(), static_cast<DWORD>(back.size()), &read, nullptr);
  CloseHandle(file);
  back.resize(read);
  EXPECT_EQ(back, record);
}

TEST_F(Imx7NandSectionsTest, RegistryClearingHoldsTheFlashDiskOff) {
  Sector magic(kDataBytes, 0xFF);
  std::memcpy(magic.data(), kRegistryMagic, sizeof(kRegistryMagic));
  ASSERT_TRUE(FMD_WriteSector(3000 * kSectorsPerBlock, magic.data(), nullptr, 1));
  ASSERT_TRUE(UpdateLib_ClearRegistry(lib_));
  EXPECT_EQ(disk_.codes, (std::vector<DWORD>{IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, IOCTL_DISK_END_EXCLUSIVE_ACCESS}));
  Sector back(kDataBytes);
  EXPECT_FALSE(FMD_ReadSector(3000 * kSectorsPerBlock, back.data(), nullptr, 1) && back == magic);
  EXPECT_TRUE(FMD_IsSectorErased(3000 * kSectorsPerBlock));
}

}  // namespace
}  // namespace nimbrel::testing
