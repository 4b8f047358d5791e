// What the simulated kernel of an i.MX7 NAND module does on the raw NAND
// itself, through the same chip the tool's driver drives (kernel_nand.h).
//
// Flash size: the kernel keeps the layout record's flashSizeMB as the
// config block says (factory_content.h: the word after the marker). Before
// it hands the record out it reads the config block and, when the block
// names a size, puts it into the record; so a config-block update that
// changes that word changes the size the next fetch reports, and the flash
// disk reads it when it is restarted.
//
// Persistent registry: the kernel keeps one registry image in registry
// blocks (nand/kernel_registry.h) of the allocation area: blocks 33 up to
// the record's block count N (the chip's last block when N lies beyond it),
// taken from the bottom up (the tool takes its blocks from the top down, so
// the two meet only on a full chip), passing over blocks listed in the
// record's three lists. An image holds at most 24 blocks' worth of bytes
// (the buffer the tool offers for a backup).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/medium.h"
#include "sim/registry.h"
#include "sim/nand/kernel_nand.h"
#include "sim/nand/nand_hardware.h"
#include "src/common/nand_layout_record.h"

namespace nimbrel::sim {

constexpr uint32_t kRegistryImageLimit = 24 * KernelNand::kBlockBytes;

// On the chip, with the record's lists and size. False when the image is
// over the limit or there are not enough usable blocks.
bool StoreNandRegistryImage(KernelNand& nand, const NandLayout& record, const std::string& image);
std::optional<std::string> LoadNandRegistryImage(KernelNand& nand, const NandLayout& record);

// The registry blocks as the kernel finds them (for the lab's inspect).
std::vector<NandRegistryBlock> FindNandRegistryBlocks(KernelNand& nand, const NandLayout& record);

class Imx7NandKernel : public RegistryStore {
 public:
  // The hardware and the data area must outlive the kernel.
  Imx7NandKernel(NandHardware& nand, Medium& data_area) : nand_(nand), data_area_(data_area) {}

  // Called by the BSP before the layout record is read.
  void BeforeLayoutRead();

  // The stored registry image, and a new one to store; as above, with the
  // record the BSP keeps.
  std::optional<std::string> LoadRegistryImage() override;
  bool StoreRegistryImage(const std::string& image) override;

 private:
  NandLayout Record();

  NandHardware& nand_;
  Medium& data_area_;
};

}  // namespace nimbrel::sim
