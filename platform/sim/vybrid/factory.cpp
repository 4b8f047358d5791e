/*
 * Fills a blank module with its factory state: the layout record goes to the BSP data area, then
 * bootloader, config block and registry go to the NAND through a temporary flash driver. The
 * bootloader is generated, not real code, but carries a vector table that the boot search in
 * boot_rom.cpp accepts. The first failed write stops the sequence, and what was written before it
 * stays.
 */
#include "sim/vybrid/factory.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "sim/registry.h"
#include "sim/vybrid/flash_driver.h"
#include "sim/vybrid/kernel.h"
#include "src/common/kernel_codes.h"
#include "src/flashlayout/flash_layout.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::sim {
namespace {

constexpr char kBootloaderText[] = "Nimbrel lab factory bootloader";
// Where its image loads, and the words of the image vector table at 0x400
// of it (the boot ROM reads no bootloader without one): header, entry,
// reserved, DCD, boot data, self, CSF, reserved; then the boot data at
// 0x420: start, length, plugin.
constexpr uint32_t kBootloaderBase = 0x3F000000;
// The first eight words take 32 bytes, which puts the boot data at 0x420 as word 4 says. The
// length matters to the boot search: this image ends inside one 64-page block, and without a
// header it would be reported as kUnsure.
constexpr uint32_t kBootloaderVectorTable[] = {
    0x402000D1, kBootloaderBase + 0x1000, 0, 0, kBootloaderBase + 0x420, kBootloaderBase + 0x400, 0, 0,
    kBootloaderBase, kVybridFactoryBootloaderBytes, 0};
constexpr size_t kVectorTableOffset = 0x400;

// A linear congruential generator modulo 2^32, so a seed gives the same bytes on every run. The
// top byte is used because the low bits of such a generator repeat quickly.
std::vector<uint8_t> Pattern(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// Programs `bytes` from the first page of `block` on, as corrected pages.
bool ProgramFrom(VybridFlashDriver& driver, uint32_t block, const std::vector<uint8_t>& bytes) {
  // Nothing is erased here and bad blocks are not skipped, so the target pages must already be
  // erased.
  const FlashGeometry& g = driver.geometry();
  std::vector<uint8_t> buffer(g.page_bytes());
  std::vector<uint8_t> raw(g.page_bytes());
  for (size_t at = 0, page = size_t{block} * g.pages_per_block; at < bytes.size(); at += g.data_bytes, ++page) {
    // Refilled for each page, so a short last page is padded with 0xFF and nothing carries over
    // from the page before.
    std::fill(buffer.begin(), buffer.end(), 0xFF);
    std::copy_n(bytes.begin() + at, std::min<size_t>(g.data_bytes, bytes.size() - at), buffer.begin());
    driver.EncodePage(buffer.data(), raw.data());
    if (!driver.ProgramRaw(static_cast<uint32_t>(page), 0, raw.data(), g.page_bytes())) return false;
  }
  return true;
}

}  // namespace

uint32_t VybridFactoryFlashSizeMB(const ModuleConfig& config) {
  const uint64_t part = uint64_t{config.nand_blocks} * config.nand_pages_per_block * config.nand_data_bytes;
  // Dividing by 4 MiB gives a quarter of the part in MiB: 1024 blocks of 64 pages of 2048 bytes
  // are 128 MiB and give 32. A part below 4 MiB would give 0, hence the minimum of 1.
  return static_cast<uint32_t>(std::max<uint64_t>(1, part / (4u << 20)));
}

bool WriteVybridFactoryContents(Medium& nand, Medium& data_area, const ModuleConfig& config, std::string* error) {
  VybridNandLayout record{};
  record.flashSizeMB = VybridFactoryFlashSizeMB(config);
  if (!data_area.Write(BSP_DATA_AREA_LAYOUT_RECORD, &record, sizeof record)) {
    *error = "cannot write the layout record into the BSP data area";
    return false;
  }
  const FlashGeometry geometry{config.nand_blocks, config.nand_pages_per_block, config.nand_data_bytes,
                               config.nand_spare_bytes};
  VybridFlashDriver driver(nand, geometry, FlashDriverFaults{});

  std::vector<uint8_t> bootloader = Pattern(kVybridFactoryBootloaderBytes, 1);
  std::copy(std::begin(kBootloaderText), std::end(kBootloaderText), bootloader.begin());
  for (size_t i = 0; i < std::size(kBootloaderVectorTable); ++i) {
    for (size_t k = 0; k < 4; ++k) {
      // Stores each word low byte first, as Le32 in boot_rom.cpp reads it: 0x402000D1 becomes D1
      // 00 20 40.
      bootloader[kVectorTableOffset + 4 * i + k] = static_cast<uint8_t>(kBootloaderVectorTable[i] >> (8 * k));
    }
  }
  std::vector<uint8_t> config_block(kNandConfigMarkerBytes + kNandConfigDataBytes, 0);
  std::memcpy(config_block.data(), kNandConfigMarker, kNandConfigMarkerBytes);
  std::memcpy(config_block.data() + kNandConfigMarkerBytes, config.product_info, sizeof config.product_info);
  // The OS the factory installs flushes its registry once: into block N.
  if (!ProgramFrom(driver, kVybridFirstBootloaderBlock, bootloader) ||
      !ProgramFrom(driver, kVybridConfigFirstBlock, config_block) ||
      !StoreVybridRegistryImage(driver, record, Registry::DefaultImage(config))) {
    *error = "cannot write the factory contents into the NAND";
    return false;
  }
  return true;
}

}  // namespace nimbrel::sim
