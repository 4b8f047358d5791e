// The Vybrid kernel's registry blocks: where it puts them in the raw region,
// their bytes as the test-side encoder makes the driver's pages, which image
// a reboot loads, and the two kernel codes and RegFlushKey on top of them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ce/base_api.h"
#include "ce/kernel_api.h"
#include "ce/registry_api.h"
#include "sim/vybrid/kernel.h"
#include "src/common/kernel_codes.h"
#include "vybrid_flash_fixture.h"

namespace nimbrel::testing {
namespace {

// The CRC-32 of the header, written here apart from the model's.
uint32_t TestCrc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

void PutLe(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The image bytes a registry block holds after its 36-byte header.
constexpr size_t kImagePerBlock = kVyBlockBytes - 36;

// The data bytes of one block of an image as the kernel lays it down.
Bytes RegistryBlockData(const std::string& image, uint32_t generation, uint32_t index, uint32_t count,
                        std::optional<uint32_t> crc = std::nullopt) {
  const size_t from = std::min(image.size(), size_t{index} * kImagePerBlock);
  const size_t n = std::min(kImagePerBlock, image.size() - from);
  Bytes data(36 + n);
  const char magic[] = "OVAKRNILSIGE1YRT";  // "KAVOLINREGISTRY1" in groups of four, each stored reversed
  std::memcpy(data.data(), magic, 16);
  PutLe(data, 16, generation);
  PutLe(data, 20, index);
  PutLe(data, 24, count);
  PutLe(data, 28, static_cast<uint32_t>(image.size()));
  PutLe(data, 32, crc.value_or(TestCrc32(image)));
  if (n != 0) std::memcpy(data.data() + 36, image.data() + from, n);
  return data;
}

class VybridKernelTest : public VybridFlashTest {
 protected:
  sim::VybridKernel& Kernel() { return *module_->session().module().vybrid_kernel(); }

  // Lays one registry block down with the test-side encoder.
  void PutRegistryBlock(uint32_t block, const Bytes& data) {
    for (size_t at = 0, page = size_t{block} * kVyPagesPerBlock; at < data.size(); at += kVyData, ++page) {
      PutPage(static_cast<uint32_t>(page),
              Bytes(data.begin() + at, data.begin() + at + std::min<size_t>(kVyData, data.size() - at)));
    }
  }
  // Every page of `block` is as the kernel leaves block `index` of `image`.
  void ExpectRegistryBlock(uint32_t block, const std::string& image, uint32_t generation, uint32_t index,
                           uint32_t count) {
    const Bytes data = RegistryBlockData(image, generation, index, count);
    for (uint32_t p = 0; p < kVyPagesPerBlock; ++p) {
      const size_t at = size_t{p} * kVyData;
      const Bytes raw = Raw(block * kVyPagesPerBlock + p);
      if (at >= data.size()) {
        ASSERT_EQ(raw, Bytes(kVyPageBytes, 0xFF)) << "block " << block << " page " << p;
        continue;
      }
      ASSERT_EQ(raw, ExpectedVybridPage(data.data() + at, std::min<size_t>(kVyData, data.size() - at)))
          << "block " << block << " page " << p;
    }
  }
  std::vector<uint32_t> RegistryBlocks() {
    std::vector<uint32_t> blocks;
    for (const sim::NandRegistryBlock& b : sim::FindVybridRegistryBlocks(*driver_, KernelRecord())) {
      blocks.push_back(b.block);
    }
    return blocks;
  }
};

std::string TextOf(size_t bytes, uint32_t seed) {
  const Bytes pattern = PatternBytes(bytes, seed);
  return std::string(pattern.begin(), pattern.end());
}

TEST_F(VybridKernelTest, AnImageIsWrittenFromBlockNDownInTheDriversPageLayout) {
  // 2.5 blocks' worth: three blocks, each beginning with the header.
  const std::string image = TextOf(2 * kImagePerBlock + 5000, 1);
  ASSERT_TRUE(Kernel().StoreRegistryImage(image));
  ExpectRegistryBlock(128, image, 0, 0, 3);
  ExpectRegistryBlock(127, image, 0, 1, 3);
  ExpectRegistryBlock(126, image, 0, 2, 3);
  EXPECT_TRUE(Erased(125));
  EXPECT_TRUE(Kernel().LoadRegistryImage() == image);
  // The system's free-block search passes over all three.
  std::vector<BYTE> page(kVyPageBytes);
  EXPECT_EQ(FindFreeFlashBlock(Flash(), &Flash()->record, page.data()), 125u);
}

// Which blocks an image of three blocks takes, by what the record lists and
// the flash marks.
TEST_F(VybridKernelTest, TheImagePassesOverListedAndMarkedBlocks) {
  struct Case {
    const char* name;
    uint32_t flash_size_mb;
    std::vector<uint16_t> image, splash, bad, extra;
    std::vector<uint32_t> factory_bad, driver_marked;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"fresh", 16, {}, {}, {}, {}, {}, {}, {128, 127, 126}},
      {"every list and mark", 16, {128, 120}, {127}, {126}, {125}, {124}, {123}, {122, 121, 119}},
      {"N beyond the part: its last block", 1024, {}, {}, {}, {}, {}, {}, {2047, 2046, 2045}},
      {"lists past their first 0 entry do not count", 16, {0, 128}, {0, 127}, {}, {}, {}, {}, {128, 127, 126}},
      {"stops at block 10", 2, {16, 15, 14, 13, 12}, {}, {}, {}, {}, {}, {11, 10}},
  };
  const std::string image = TextOf(2 * kImagePerBlock + 1, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t b : RegistryBlocks()) ASSERT_TRUE(driver_->EraseRaw(b));
    for (uint32_t b = 110; b <= 128; ++b) ASSERT_TRUE(driver_->EraseRaw(b));
    VybridNandLayout record{};
    record.flashSizeMB = c.flash_size_mb;
    std::copy(c.image.begin(), c.image.end(), record.imageBlocks);
    std::copy(c.splash.begin(), c.splash.end(), record.splashBlocks);
    std::copy(c.bad.begin(), c.bad.end(), record.badBlocks);
    std::copy(c.extra.begin(), c.extra.end(), record.extraBlocks);
    SetRecord(record);
    driver_->faults().nand.bad_blocks = c.factory_bad;
    for (uint32_t b : c.driver_marked) {
      const uint8_t zeros[4] = {};
      ASSERT_TRUE(driver_->ProgramRaw(b * kVyPagesPerBlock, kVyData, zeros, sizeof zeros));
    }
    const bool fits = c.expected.size() == 3;
    EXPECT_EQ(Kernel().StoreRegistryImage(image), fits);
    EXPECT_EQ(RegistryBlocks(), c.expected);
    if (fits) {
      EXPECT_TRUE(Kernel().LoadRegistryImage() == image);
    } else {
      EXPECT_EQ(Kernel().LoadRegistryImage(), std::nullopt);
    }
  }
}

// A flush writes the new image beside the current one and erases the older
// only when the new one is whole.
TEST_F(VybridKernelTest, EachFlushTakesTheNextFreeBlocksAndThenErasesTheOlderImage) {
  struct Step {
    std::string image;
    std::vector<uint32_t> blocks;  // after the flush, top down
  };
  const Step steps[] = {
      {TextOf(100, 3), {128}},
      {TextOf(kImagePerBlock + 1, 4), {127, 126}},
      {TextOf(7, 5), {128}},
      {TextOf(kImagePerBlock, 6), {127}},
  };
  uint32_t generation = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(generation);
    ASSERT_TRUE(Kernel().StoreRegistryImage(step.image));
    EXPECT_EQ(RegistryBlocks(), step.blocks);
    for (uint32_t i = 0; i < step.blocks.size(); ++i) {
      ExpectRegistryBlock(step.blocks[i], step.image, generation, i, static_cast<uint32_t>(step.blocks.size()));
    }
    EXPECT_TRUE(Kernel().LoadRegistryImage() == step.image);
    ++generation;
  }
}

TEST_F(VybridKernelTest, AnImageOverTwoMebibytesIsRefusedAndChangesNothing) {
  ASSERT_TRUE(Kernel().StoreRegistryImage("older"));
  EXPECT_FALSE(Kernel().StoreRegistryImage(std::string(2 * 1024 * 1024 + 1, 'x')));
  EXPECT_EQ(RegistryBlocks(), std::vector<uint32_t>{128});
  EXPECT_TRUE(Erased(127));
  const std::string largest = TextOf(2 * 1024 * 1024, 7);
  ASSERT_TRUE(Kernel().StoreRegistryImage(largest));
  EXPECT_EQ(RegistryBlocks().size(), 17u);  // 16 blocks of image and the headers' 576 bytes
  EXPECT_TRUE(Kernel().LoadRegistryImage() == largest);
}

TEST_F(VybridKernelTest, WhenTheBlocksRunOutTheOlderImageStays) {
  VybridNandLayout record = DefaultRecord();
  record.flashSizeMB = 2;  // N = 16: blocks 16 to 10 for the registry
  for (uint16_t b = 16; b >= 13; --b) record.imageBlocks[16 - b] = b;
  SetRecord(record);
  ASSERT_TRUE(Kernel().StoreRegistryImage("older"));
  EXPECT_EQ(RegistryBlocks(), std::vector<uint32_t>{12});
  EXPECT_FALSE(Kernel().StoreRegistryImage(TextOf(2 * kImagePerBlock + 1, 8)));  // only 11 and 10 are free
  EXPECT_EQ(Kernel().LoadRegistryImage(), "older");
}

// Blocks laid down by the test: the newest generation loads when it is
// whole; any fault in it makes the older one load whole, never a mix.
TEST_F(VybridKernelTest, ALoadTakesTheNewestWholeImage) {
  const std::string older = TextOf(kImagePerBlock + 10, 9);
  const std::string newer = TextOf(kImagePerBlock + 3000, 10);  // its second block spans two pages
  Bytes cut_off = RegistryBlockData(newer, 5, 1, 2);
  cut_off.resize(kVyData);  // the page with the image's last bytes is not there
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> newer_blocks;
    bool first_unreadable;  // nine bits of block 120's first chunk flipped
    std::optional<std::string> loaded;
  };
  const Case cases[] = {
      {"whole", {{120, RegistryBlockData(newer, 5, 0, 2)}, {119, RegistryBlockData(newer, 5, 1, 2)}}, false, newer},
      {"a block missing", {{120, RegistryBlockData(newer, 5, 0, 2)}}, false, older},
      {"the CRC does not hold",
       {{120, RegistryBlockData(newer, 5, 0, 2, 0x12345678)}, {119, RegistryBlockData(newer, 5, 1, 2, 0x12345678)}},
       false, older},
      {"its last page cut off", {{120, RegistryBlockData(newer, 5, 0, 2)}, {119, cut_off}}, false, older},
      {"its first block unreadable",
       {{120, RegistryBlockData(newer, 5, 0, 2)}, {119, RegistryBlockData(newer, 5, 1, 2)}}, true, older},
      {"two blocks of index 0 and none of 1",
       {{120, RegistryBlockData(newer, 5, 0, 2)}, {119, RegistryBlockData(newer, 5, 0, 2)}}, false, older},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t b = 110; b <= 128; ++b) ASSERT_TRUE(driver_->EraseRaw(b));
    driver_->faults().nand.flips.clear();
    PutRegistryBlock(125, RegistryBlockData(older, 4, 0, 2));
    PutRegistryBlock(110, RegistryBlockData(older, 4, 1, 2));
    for (const auto& [block, data] : c.newer_blocks) PutRegistryBlock(block, data);
    for (uint32_t k = 0; c.first_unreadable && k < 9; ++k) driver_->faults().nand.flips.push_back({120 * 64, 100 + k, 0});
    EXPECT_TRUE(Kernel().LoadRegistryImage() == c.loaded);
  }
  // A damaged older image as well: nothing loads.
  driver_->faults().nand.flips.clear();
  ASSERT_TRUE(driver_->EraseRaw(110));
  EXPECT_EQ(Kernel().LoadRegistryImage(), std::nullopt);
}

// The registry codes: the image into the caller's buffer (its size
// returned), a new image stored; a buffer too small or no image refused.
TEST_F(VybridKernelTest, TheKernelCodesReadAndWriteTheImage) {
  std::vector<uint8_t> buffer(0x200000, 0xEE);
  DWORD returned = 0xFFFF;
  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_READ_REGISTRY, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                               &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::string image = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kavolin\\Test]\n";
  ASSERT_TRUE(KernelIoControl(IOCTL_BSP_WRITE_REGISTRY, image.data(), static_cast<DWORD>(image.size()), nullptr, 0,
                              nullptr));
  ExpectRegistryBlock(128, image, 0, 0, 1);
  ASSERT_TRUE(KernelIoControl(IOCTL_BSP_READ_REGISTRY, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                              &returned));
  EXPECT_EQ(returned, image.size());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + returned), image);
  EXPECT_EQ(buffer[returned], 0xEE);
  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_READ_REGISTRY, buffer.data(), static_cast<DWORD>(image.size() - 1), nullptr,
                               0, &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  const std::string too_large(0x200001, 'x');
  EXPECT_FALSE(KernelIoControl(IOCTL_BSP_WRITE_REGISTRY, const_cast<char*>(too_large.data()),
                               static_cast<DWORD>(too_large.size()), nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
}

// RegFlushKey stores the running registry with the kernel, and a reboot
// boots with what was flushed last: a value set after the flush is gone.
TEST_F(VybridKernelTest, AFlushIsWhatTheModuleBootsWith) {
  auto set = [](const char16_t* name, DWORD value, bool flush) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
    if (flush) {
      EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    }
    RegCloseKey(key);
  };
  auto query = [](const char16_t* name) -> std::optional<DWORD> {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin\\Test", 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD value = 0, bytes = 4, type = 0;
    const LONG found = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
    RegCloseKey(key);
    return found == ERROR_SUCCESS ? std::optional<DWORD>(value) : std::nullopt;
  };
  set(u"Kept", 0x1234, true);
  const std::string flushed = module_->session().registry().Format();
  set(u"Lost", 0x5678, false);
  EXPECT_EQ(Kernel().LoadRegistryImage(), flushed);
  DWORD returned = 0;
  KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned);
  EXPECT_EQ(module_->reboots(), 1);
  EXPECT_EQ(query(u"Kept"), std::optional<DWORD>(0x1234));
  EXPECT_EQ(query(u"Lost"), std::nullopt);
  EXPECT_EQ(module_->session().registry().Format(), flushed);
}

}  // namespace
}  // namespace nimbrel::testing
