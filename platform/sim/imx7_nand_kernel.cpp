#include "sim/imx7_nand_kernel.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "sim/factory_content.h"
#include "sim/registry.h"
#include "src/common/kernel_codes.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::sim {
namespace {

uint32_t Word(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

void PutWord(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool Listed(uint32_t block, const uint16_t* list, size_t count) {
  for (size_t i = 0; i < count && list[i] != 0; ++i) {
    if (list[i] == block) return true;
  }
  return false;
}

// The allocation area's blocks, bottom up, that no list of the record names.
std::vector<uint32_t> UnlistedBlocks(KernelNand& nand, const NandLayout& record) {
  const uint64_t counted = uint64_t{record.flashSizeMB} * 1024 * 1024 / KernelNand::kBlockBytes;
  const uint64_t top = std::min<uint64_t>(counted, nand.blocks() - 1);
  std::vector<uint32_t> blocks;
  for (uint32_t b = kNandFirstAllocationBlock; b <= top; ++b) {
    if (Listed(b, record.imageBlocks, kNandLayoutImageBlocks) || Listed(b, record.splashBlocks, kNandLayoutSplashBlocks) ||
        Listed(b, record.extraBlocks, kNandLayoutExtraBlocks)) {
      continue;
    }
    blocks.push_back(b);
  }
  return blocks;
}

bool StartsWithMagic(const uint8_t* page) {
  for (int i = 0; i < 4; ++i) {
    if (Word(page + 4 * i) != kRegistryMagic[i]) return false;
  }
  return true;
}

// Writes one block of the image: the header, then image bytes from `from`.
bool WriteRegistryBlock(KernelNand& nand, uint32_t block, const uint8_t (&header)[kRegistryBlockHeaderBytes],
                        const std::string& image, size_t from) {
  if (!nand.EraseBlock(block)) return false;
  for (uint32_t p = 0; p < NandChip::kPagesPerBlock; ++p) {
    uint8_t page[NandChip::kDataBytes];
    std::memset(page, 0xFF, sizeof page);
    size_t at = 0;
    if (p == 0) {
      std::memcpy(page, header, sizeof header);
      at = sizeof header;
    }
    const size_t count = std::min(sizeof page - at, image.size() - std::min(from, image.size()));
    if (count != 0) std::memcpy(page + at, image.data() + from, count);
    from += count;
    if (!nand.ProgramPage(block * NandChip::kPagesPerBlock + p, page)) return false;
  }
  return true;
}

}  // namespace

std::vector<NandRegistryBlock> FindNandRegistryBlocks(KernelNand& nand, const NandLayout& record) {
  std::vector<NandRegistryBlock> found;
  for (uint32_t b : UnlistedBlocks(nand, record)) {
    uint8_t page[NandChip::kDataBytes];
    if (!nand.ReadPage(b * NandChip::kPagesPerBlock, page) || !StartsWithMagic(page)) continue;
    found.push_back({b, Word(page + 16), Word(page + 20), Word(page + 24), Word(page + 28)});
  }
  return found;
}

std::optional<std::string> LoadNandRegistryImage(KernelNand& nand, const NandLayout& record) {
  const std::vector<NandRegistryBlock> found = FindNandRegistryBlocks(nand, record);
  std::map<uint32_t, std::vector<NandRegistryBlock>, std::greater<>> by_generation;
  for (const NandRegistryBlock& b : found) by_generation[b.generation].push_back(b);
  for (auto& [generation, blocks] : by_generation) {
    const NandRegistryBlock& first = blocks.front();
    if (first.length > kRegistryImageLimit || blocks.size() != first.count) continue;
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    std::string image;
    bool whole = true;
    for (uint32_t i = 0; i < blocks.size() && whole; ++i) {
      whole = blocks[i].index == i && blocks[i].count == first.count && blocks[i].length == first.length;
      for (uint32_t p = 0; p < NandChip::kPagesPerBlock && whole && image.size() < first.length; ++p) {
        uint8_t page[NandChip::kDataBytes];
        whole = nand.ReadPage(blocks[i].block * NandChip::kPagesPerBlock + p, page);
        const size_t at = p == 0 ? kRegistryBlockHeaderBytes : 0;
        const size_t count = std::min<size_t>(sizeof page - at, first.length - image.size());
        image.append(reinterpret_cast<const char*>(page) + at, count);
      }
    }
    if (!whole || image.size() != first.length) continue;
    uint8_t header[NandChip::kDataBytes];
    if (!nand.ReadPage(first.block * NandChip::kPagesPerBlock, header)) continue;
    if (RegistryCrc32(reinterpret_cast<const uint8_t*>(image.data()), image.size()) != Word(header + 32)) continue;
    return image;
  }
  return std::nullopt;
}

bool StoreNandRegistryImage(KernelNand& nand, const NandLayout& record, const std::string& image) {
  if (image.size() > kRegistryImageLimit) return false;
  const std::vector<NandRegistryBlock> old = FindNandRegistryBlocks(nand, record);
  uint32_t generation = 0;
  for (const NandRegistryBlock& b : old) generation = std::max(generation, b.generation + 1);
  constexpr size_t kFirstBlockBytes = KernelNand::kBlockBytes - kRegistryBlockHeaderBytes;
  const uint32_t count = static_cast<uint32_t>(
      image.size() <= kFirstBlockBytes ? 1 : 1 + (image.size() - kFirstBlockBytes + KernelNand::kBlockBytes - 1) /
                                                     KernelNand::kBlockBytes);
  uint8_t header[kRegistryBlockHeaderBytes];
  for (int i = 0; i < 4; ++i) PutWord(header + 4 * i, kRegistryMagic[i]);
  PutWord(header + 16, generation);
  PutWord(header + 24, count);
  PutWord(header + 28, static_cast<uint32_t>(image.size()));
  PutWord(header + 32, RegistryCrc32(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
  uint32_t index = 0;
  size_t from = 0;
  for (uint32_t b : UnlistedBlocks(nand, record)) {
    if (index == count) break;
    const bool in_use = std::any_of(old.begin(), old.end(), [b](const NandRegistryBlock& r) { return r.block == b; });
    if (in_use || nand.FactoryBad(b)) continue;
    PutWord(header + 20, index);
    if (!WriteRegistryBlock(nand, b, header, image, from)) continue;  // passed over; left as the cut left it
    from += index == 0 ? kFirstBlockBytes : KernelNand::kBlockBytes;
    ++index;
  }
  if (index != count) return false;
  for (const NandRegistryBlock& b : old) nand.EraseBlock(b.block);
  return true;
}

NandLayout Imx7NandKernel::Record() {
  NandLayout record{};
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
