// The simulated kernel's persistent registry on raw NAND, as both NAND
// boards keep it: one registry image (the registry's text form) in blocks
// that each begin with RegistryMagic. Each block of an image is a block of
// ECC pages whose first page begins with a 36-byte header:
//
//   0   RegistryMagic, four 32-bit little-endian words ("KAVOLINREGISTRY1")
//   16  generation   one more than the newest image found when written
//   20  index        this block's place in the image, from 0
//   24  count        blocks of the image
//   28  length       image bytes
//   32  CRC-32       of the image (the reflected 0xEDB88320 one)
//
// followed by image bytes, which run on through the block's pages and on
// into the block of the next index; the pages of the last block after the
// image's end are left erased. Which blocks the kernel may use, and in what order a new image
// takes them, is the board's (imx7_nand_kernel.h, vybrid/kernel.h); the
// rules here are the same for both:
//
// - a new image goes into the first usable blocks of the area, passing over
//   blocks that carry a bad-block mark, blocks of the current image (or of
//   any image found) and blocks that fail to erase or program; only when it
//   is all written are the older images' blocks erased, so a write cut short
//   leaves the older image to load;
// - a load takes the newest generation whose blocks are all there and
//   whose CRC holds, passing over blocks whose first page cannot be read.
//   A generation with a block missing, cut short or damaged is never mixed
//   with another: the older one is taken whole, or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::sim {

constexpr uint32_t kRegistryBlockHeaderBytes = 36;

// The kernel's own page access on a board's NAND: ECC pages in the form the
// board's driver reads them, with the board's faults and power cut.
class KernelPages {
 public:
  virtual ~KernelPages() = default;
  virtual uint32_t pages_per_block() const = 0;
  virtual uint32_t data_bytes() const = 0;
  // False when the part reports a failure (or the power is gone).
  virtual bool EraseBlock(uint32_t block) = 0;
  // Programs data_bytes() bytes with ECC.
  virtual bool ProgramPage(uint32_t page, const uint8_t* data) = 0;
  // The page's data_bytes() bytes, corrected; false when the page cannot be
  // read (uncorrectable, beyond the part; on some boards an erased page).
  virtual bool ReadPage(uint32_t page, uint8_t* data) = 0;
  // Whether the block's first page carries a bad-block mark.
  virtual bool MarkedBad(uint32_t block) = 0;
};

// Whether a block list of a layout record (ending at its first 0 entry or
// after `count` entries) names the block.
bool ListsBlock(const uint16_t* list, size_t count, uint32_t block);

// A registry block as the kernel finds it (also for the lab's inspect).
struct NandRegistryBlock {
  uint32_t block;
  uint32_t generation, index, count, length;
};

class KernelRegistryBlocks {
 public:
  // `area`: the blocks the kernel may keep the image in, in the order a new
  // image takes them; `image_limit`: the largest image it keeps, in bytes.
  KernelRegistryBlocks(KernelPages& pages, std::vector<uint32_t> area, uint32_t image_limit)
      : pages_(pages), area_(std::move(area)), image_limit_(image_limit) {}

  // Every block of the area whose first page reads and starts with the magic.
  std::vector<NandRegistryBlock> Find();
  // The newest whole image, as above; empty when there is none.
  std::optional<std::string> Load();
  // False when the image is over the limit or the usable blocks run out
  // before it is whole (what was there then still loads).
  bool Store(const std::string& image);

 private:
  uint32_t BlockBytes() const { return pages_.pages_per_block() * pages_.data_bytes(); }
  bool WriteBlock(uint32_t block, const uint8_t (&header)[kRegistryBlockHeaderBytes], const std::string& image,
                  size_t from);

  KernelPages& pages_;
  const std::vector<uint32_t> area_;
  const uint32_t image_limit_;
};

}  // namespace nimbrel::sim
