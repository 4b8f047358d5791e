// A session on a fresh simulated Vybrid module (2048 + 64-byte pages, 64 a
// block) with its layout record set, raw access to the flash driver's pages,
// and the expected page images built with the test-side BCH encoder (never
// the model's own).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bch_reference.h"
#include "host/session.h"
#include "module_fixture.h"
#include "sim/medium.h"
#include "sim/module.h"
#include "sim/vybrid/flash_driver.h"
#include "src/flashlayout/flash_layout.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::testing {

constexpr uint32_t kVyData = 2048;
constexpr uint32_t kVySpare = 64;
constexpr uint32_t kVyPageBytes = kVyData + kVySpare;
constexpr uint32_t kVyPagesPerBlock = 64;
constexpr uint32_t kVyBlockBytes = kVyData * kVyPagesPerBlock;
using Bytes = std::vector<uint8_t>;

inline Bytes PatternBytes(size_t count, uint32_t seed) {
  Bytes bytes(count);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// The raw page a corrected program of `data` (up to 2048 bytes, the rest
// 0xFF) leaves: data, spare 0xFF, four parity words at spare bytes 12-63.
inline Bytes ExpectedVybridPage(const uint8_t* data, size_t count) {
  static const BchReference reference;
  Bytes page(kVyPageBytes, 0xFF);
  std::memcpy(page.data(), data, count);
  for (uint32_t c = 0; c < 4; ++c) {
    const Bytes parity = reference.Parity(page.data() + 512 * c, 512);
    std::memcpy(page.data() + kVyData + 12 + 13 * c, parity.data(), parity.size());
  }
  return page;
}

class VybridFlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = std::make_unique<ModuleFixture>(config_);
    driver_ = module_->session().module().flash_driver();
    ASSERT_NE(driver_, nullptr);
    // Tests lay out what they need on an erased region: what the factory
    // left goes.
    for (uint32_t b = 0; b < driver_->geometry().blocks; ++b) {
      const Bytes raw = Raw(b * kVyPagesPerBlock);
      if (!std::all_of(raw.begin(), raw.end(), [](uint8_t v) { return v == 0xFF; })) {
        ASSERT_TRUE(driver_->EraseRaw(b));
      }
    }
    SetRecord(record_);
  }
  void TearDown() override {
    if (flash_ != nullptr) CloseFlashLayout(flash_);
  }
  // A fresh module for the next case of a table, with `bad` factory-bad.
  void Renew(const std::vector<uint32_t>& bad = {}) {
    TearDown();
    module_.reset();
    SetUp();
    driver_->faults().nand.bad_blocks = bad;
  }

  // The record the kernel keeps (flashSizeMB 16: N = 128 unless a test
  // changes it before SetUp).
  void SetRecord(const VybridNandLayout& record) {
    ASSERT_TRUE(module_->session().module().data_area().Write(0x10, &record, sizeof record));
  }
  VybridNandLayout KernelRecord() {
    VybridNandLayout record{};
    EXPECT_TRUE(module_->session().module().data_area().Read(0x10, &record, sizeof record));
    return record;
  }
  FlashLayoutContext* Flash() {
    if (flash_ == nullptr) flash_ = OpenFlashLayout();
    EXPECT_NE(flash_, nullptr);
    return flash_;
  }

  Bytes Raw(uint32_t page) {
    Bytes raw(kVyPageBytes);
    EXPECT_TRUE(driver_->LoadPage(page, raw.data()));
    return raw;
  }
  Bytes Data(uint32_t page) {
    Bytes raw = Raw(page);
    raw.resize(kVyData);
    return raw;
  }
  bool Erased(uint32_t block) {
    for (uint32_t p = 0; p < kVyPagesPerBlock; ++p) {
      const Bytes raw = Raw(block * kVyPagesPerBlock + p);
      for (uint8_t b : raw) {
        if (b != 0xFF) return false;
      }
    }
    return true;
  }
  // A page programmed as the driver would, with the test-side encoder.
  void PutPage(uint32_t page, const Bytes& data) {
    const Bytes raw = ExpectedVybridPage(data.data(), data.size());
    ASSERT_TRUE(driver_->ProgramRaw(page, 0, raw.data(), kVyPageBytes));
  }
  void PutConfigBlock(uint32_t block) {
    Bytes first = PatternBytes(kVyData, block);
    std::memcpy(first.data(), kNandConfigMarker, 16);
    PutPage(block * kVyPagesPerBlock, first);
  }
  void PutRegistryWords(uint32_t block, int words) {
    Bytes first = PatternBytes(kVyData, 100 + block);
    std::memcpy(first.data(), kRegistryMagic, 4 * words);
    PutPage(block * kVyPagesPerBlock, first);
  }
  std::u16string Debug() const { return module_->Debug(); }

  static VybridNandLayout DefaultRecord() {
    VybridNandLayout record{};
    record.flashSizeMB = 16;
    return record;
  }

  sim::ModuleConfig config_ = sim::PresetConfig(sim::SocKind::kVybrid, sim::StorageKind::kNand);
  VybridNandLayout record_ = DefaultRecord();
  std::unique_ptr<ModuleFixture> module_;
  sim::VybridFlashDriver* driver_ = nullptr;
  FlashLayoutContext* flash_ = nullptr;
};

}  // namespace nimbrel::testing
