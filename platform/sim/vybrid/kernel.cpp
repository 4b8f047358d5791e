/*
 * Stores, loads and locates the simulated kernel's registry image in the flash part's raw region.
 * Each operation builds the list of usable blocks from a layout record, wraps the flash driver as
 * page access and passes both to a KernelRegistryBlocks that lives for that one call. VybridKernel
 * reads the record afresh from the data area every time, so a changed record decides where the
 * next load or store looks.
 */
#include "sim/vybrid/kernel.h"

#include <algorithm>
#include <cstring>

#include "src/common/kernel_codes.h"

namespace nimbrel::sim {
namespace {

// The kernel's page access over the driver: data bytes in, spare bytes 0xFF.
class DriverPages : public KernelPages {
 public:
  explicit DriverPages(VybridFlashDriver& driver) : driver_(driver), buffer_(driver.geometry().page_bytes()) {}

  uint32_t pages_per_block() const override { return driver_.geometry().pages_per_block; }
  uint32_t data_bytes() const override { return driver_.geometry().data_bytes; }
  bool EraseBlock(uint32_t block) override { return driver_.EraseBlock(block); }
  bool ProgramPage(uint32_t page, const uint8_t* data) override {
    // A previous read may have left its spare bytes in the shared buffer; without the refill they
    // would be programmed into this page.
    std::fill(buffer_.begin(), buffer_.end(), 0xFF);
    std::memcpy(buffer_.data(), data, data_bytes());
    return driver_.ProgramPage(page, buffer_.data());
  }
  bool ReadPage(uint32_t page, uint8_t* data) override {
    // On a failed read the caller's buffer is left untouched.
    if (!driver_.ReadPage(page, buffer_.data())) return false;
    std::memcpy(data, buffer_.data(), data_bytes());
    return true;
  }
  bool MarkedBad(uint32_t block) override { return driver_.MarkedBad(block); }

 private:
  VybridFlashDriver& driver_;
  std::vector<uint8_t> buffer_;
};

// Runs `work` on the registry blocks of the record's raw region.
template <typename Work>
auto WithRegistryArea(VybridFlashDriver& driver, const VybridNandLayout& record, Work&& work) {
  std::vector<uint32_t> blocks;
  // The loop counts down to 10 and stops at 9, so the unsigned index cannot wrap; if the last
  // block is below 10, the list stays empty.
  for (uint32_t b = VybridRawRegionLastBlock(record, driver.geometry()); b >= kVybridRegistryFirstBlock; --b) {
    if (ListsBlock(record.imageBlocks, kVybridImageBlocks, b) || ListsBlock(record.splashBlocks, kVybridSplashBlocks, b) ||
        ListsBlock(record.badBlocks, kVybridBadBlocks, b) || ListsBlock(record.extraBlocks, kVybridExtraBlocks, b)) {
      continue;
    }
    blocks.push_back(b);
  }
  DriverPages pages(driver);
  KernelRegistryBlocks area(pages, std::move(blocks), kVybridRegistryImageLimit);
  return work(area);
}

}  // namespace

// With 64 pages of 2048 data bytes a block is 131072 bytes, so 128 MiB gives 1024; a part of 1024
// blocks caps that at 1023. The arithmetic is 64-bit because 4096 MiB in bytes no longer fits 32
// bits.
uint32_t VybridRawRegionLastBlock(const VybridNandLayout& record, const FlashGeometry& geometry) {
  const uint64_t block_bytes = uint64_t{geometry.pages_per_block} * geometry.data_bytes;
  const uint64_t counted = block_bytes == 0 ? 0 : uint64_t{record.flashSizeMB} * 1024 * 1024 / block_bytes;
  return static_cast<uint32_t>(std::min<uint64_t>(counted, geometry.blocks == 0 ? 0 : geometry.blocks - 1));
}

bool StoreVybridRegistryImage(VybridFlashDriver& driver, const VybridNandLayout& record, const std::string& image) {
  return WithRegistryArea(driver, record, [&image](KernelRegistryBlocks& area) { return area.Store(image); });
}

std::optional<std::string> LoadVybridRegistryImage(VybridFlashDriver& driver, const VybridNandLayout& record) {
  return WithRegistryArea(driver, record, [](KernelRegistryBlocks& area) { return area.Load(); });
}

std::vector<NandRegistryBlock> FindVybridRegistryBlocks(VybridFlashDriver& driver, const VybridNandLayout& record) {
  return WithRegistryArea(driver, record, [](KernelRegistryBlocks& area) { return area.Find(); });
}

VybridNandLayout VybridKernel::Record() {
  VybridNandLayout record{};
  // A failed read may have filled part of the record, so it is reset whole.
  if (!data_area_.Read(BSP_DATA_AREA_LAYOUT_RECORD, &record, sizeof record)) record = VybridNandLayout{};
  return record;
}

std::optional<std::string> VybridKernel::LoadRegistryImage() { return LoadVybridRegistryImage(driver_, Record()); }

bool VybridKernel::StoreRegistryImage(const std::string& image) {
  return StoreVybridRegistryImage(driver_, Record(), image);
}

}  // namespace nimbrel::sim
