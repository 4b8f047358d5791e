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
// Persistent registry: the kernel keeps one registry image (the registry's
// text form) in blocks of the allocation area (33 up to the record's block
// count N, or the chip's last block when N lies beyond it). Each block of
// an image is an ECC block whose first page begins with a 36-byte header:
//
//   0   RegistryMagic, four 32-bit little-endian words ("KAVOLINREGISTRY1")
//   16  generation   one more than the newest image found when written
//   20  index        this block's place in the image, from 0
//   24  count        blocks of the image
//   28  length       image bytes
//   32  CRC-32       of the image (the reflected 0xEDB88320 one)
//
// followed by image bytes, which run on through the block's pages and on
// into the block of the next index. A new image goes into blocks taken
// from the bottom of the area up (the tool takes its blocks from the top
// down, so the two meet only on a full chip), passing over blocks listed in the
// record's three lists, blocks with the factory bad-block marker, blocks
// of the current image and blocks that fail to erase or program; only
// when it is all written are the older image's blocks erased, so a write
// cut short leaves the older image to load. A load takes the newest
// generation whose blocks are all there and whose CRC holds, passing over
// blocks whose first page cannot be read.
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

// The image bytes a registry block holds after its header; the limit of an
// image is 24 blocks' worth (the buffer the tool offers for a backup).
constexpr uint32_t kRegistryBlockHeaderBytes = 36;
constexpr uint32_t kRegistryImageLimit = 24 * KernelNand::kBlockBytes;

// On the chip, with the record's lists and size. False when the image is
// over the limit or there are not enough usable blocks.
bool StoreNandRegistryImage(KernelNand& nand, const NandLayout& record, const std::string& image);
std::optional<std::string> LoadNandRegistryImage(KernelNand& nand, const NandLayout& record);

// A registry block as the kernel finds it (for the lab's inspect).
struct NandRegistryBlock {
  uint32_t block;
  uint32_t generation, index, count, length;
};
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
