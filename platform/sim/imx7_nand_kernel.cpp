/*
 * Plays the kernel's part on the raw NAND: it copies the flash size from the config block into the
 * layout record, and keeps a registry image in blocks which that record leaves free. Each registry
 * call reads the record anew and derives its candidate blocks from it, so a store and a later load
 * use the same candidates only while the record's size and lists agree.
 */
#include "sim/imx7_nand_kernel.h"

#include <algorithm>

#include "sim/factory_content.h"
#include "sim/registry.h"
#include "src/common/kernel_codes.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::sim {
namespace {

void PutWord(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The allocation area's blocks, bottom up, that no list of the record names.
KernelRegistryBlocks RegistryArea(KernelNand& nand, const NandLayout& record) {
  // The product needs 64 bits: 4096 MiB is 2^32 bytes, which would wrap to 0 in 32. A size of 0
  // leaves the block list empty.
  const uint64_t counted = uint64_t{record.flashSizeMB} * 1024 * 1024 / KernelNand::kBlockBytes;
  const uint64_t top = std::min<uint64_t>(counted, nand.blocks() - 1);
  std::vector<uint32_t> blocks;
  for (uint32_t b = kNandFirstAllocationBlock; b <= top; ++b) {
    if (ListsBlock(record.imageBlocks, kNandLayoutImageBlocks, b) ||
        ListsBlock(record.splashBlocks, kNandLayoutSplashBlocks, b) ||
        ListsBlock(record.extraBlocks, kNandLayoutExtraBlocks, b)) {
      continue;
    }
    blocks.push_back(b);
  }
  return KernelRegistryBlocks(nand, std::move(blocks), kRegistryImageLimit);
}

}  // namespace

std::vector<NandRegistryBlock> FindNandRegistryBlocks(KernelNand& nand, const NandLayout& record) {
  return RegistryArea(nand, record).Find();
}

std::optional<std::string> LoadNandRegistryImage(KernelNand& nand, const NandLayout& record) {
  return RegistryArea(nand, record).Load();
}

bool StoreNandRegistryImage(KernelNand& nand, const NandLayout& record, const std::string& image) {
  return RegistryArea(nand, record).Store(image);
}

NandLayout Imx7NandKernel::Record() {
  NandLayout record{};
  // A failed read may have filled part of the record, so it is reset; its size of 0 then yields no
  // registry blocks.
  if (!data_area_.Read(BSP_DATA_AREA_LAYOUT_RECORD, &record, sizeof record)) record = NandLayout{};
  return record;
}

void Imx7NandKernel::BeforeLayoutRead() {
  const std::optional<uint32_t> size = nand_.WithChip([](NandChip& chip) {
    KernelNand kernel(chip);
    return NandConfigBlockFlashSizeMb(kernel);
  });
  if (!size) return;
  uint8_t bytes[4];
  PutWord(bytes, *size);
  // A data area too short for the record keeps failing the fetch as it is.
  if (data_area_.size() >= BSP_DATA_AREA_LAYOUT_RECORD + sizeof bytes) {
    // Only the first four bytes of the record change. A size of 512 is stored as 00 02 00 00,
    // lowest byte first.
    data_area_.Write(BSP_DATA_AREA_LAYOUT_RECORD, bytes, sizeof bytes);
  }
}

std::optional<std::string> Imx7NandKernel::LoadRegistryImage() {
  const NandLayout record = Record();
  return nand_.WithChip([&record](NandChip& chip) {
    KernelNand kernel(chip);
    return LoadNandRegistryImage(kernel, record);
  });
}

bool Imx7NandKernel::StoreRegistryImage(const std::string& image) {
  const NandLayout record = Record();
  return nand_.WithChip([&record, &image](NandChip& chip) {
    KernelNand kernel(chip);
    return StoreNandRegistryImage(kernel, record, image);
  });
}

}  // namespace nimbrel::sim
