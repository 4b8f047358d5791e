// What the simulated kernel of a Vybrid module does on the raw NAND itself:
// it goes through the OS flash driver's own page work (flash_driver.h), so
// the driver's faults, random flips and power cut apply to the kernel as to
// the tool's private codes.
//
// Persistent registry: the kernel keeps one registry image in registry
// blocks (nand/kernel_registry.h), written as ECC pages in the driver's page
// layout with spare bytes 0xFF, so the tool's registry clearing finds and
// erases them exactly as it reads them. Its blocks are those of the raw
// region from N (flashSizeMB MiB over the block size, at most the part's
// last block) down to block 10, just above the config-block area, taken
// from the top down as the tool's own free-block search takes its blocks
// (so the factory's registry is in block N), passing over blocks listed in
// any of the record's four lists (image, splash, bad, extra), blocks with a
// bad-block mark and blocks of the images found. The tool's search passes
// over a block that carries any word of the magic and the kernel over every
// listed block, so neither takes the other's blocks. An image holds at most
// 2 MiB (the buffer the tool offers for a backup).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/medium.h"
#include "sim/nand/kernel_registry.h"
#include "sim/registry.h"
#include "sim/vybrid/flash_driver.h"
#include "src/flashlayout/flash_layout.h"

namespace nimbrel::sim {

constexpr uint32_t kVybridRegistryImageLimit = 2 * 1024 * 1024;
// The lowest block the kernel keeps a registry block in.
constexpr uint32_t kVybridRegistryFirstBlock = 10;

// The raw region's last block N of the record, bounded by the part.
uint32_t VybridRawRegionLastBlock(const VybridNandLayout& record, const FlashGeometry& geometry);

// On the driver's part, with the record's lists and size; as above.
bool StoreVybridRegistryImage(VybridFlashDriver& driver, const VybridNandLayout& record, const std::string& image);
std::optional<std::string> LoadVybridRegistryImage(VybridFlashDriver& driver, const VybridNandLayout& record);
std::vector<NandRegistryBlock> FindVybridRegistryBlocks(VybridFlashDriver& driver, const VybridNandLayout& record);

class VybridKernel : public RegistryStore {
 public:
  // The driver and the data area must outlive the kernel.
  VybridKernel(VybridFlashDriver& driver, Medium& data_area) : driver_(driver), data_area_(data_area) {}

  // The stored registry image, and a new one to store; with the record the
  // BSP keeps in its data area.
  std::optional<std::string> LoadRegistryImage() override;
  bool StoreRegistryImage(const std::string& image) override;

 private:
  VybridNandLayout Record();

  VybridFlashDriver& driver_;
  Medium& data_area_;
};

}  // namespace nimbrel::sim
