// The i.MX7 kernel's registry blocks on a small chip: an image of several
// blocks goes bottom up through the allocation area, passing over listed
// blocks, every block beginning with its header, and loads back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/guest_error_log.h"
#include "sim/imx7_nand_kernel.h"
#include "sim/memory_medium.h"

namespace nimbrel::sim {
namespace {

constexpr uint32_t kChipBlocks = 64;
constexpr size_t kImagePerBlock = KernelNand::kBlockBytes - 36;

uint32_t LoadLe(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

TEST(Imx7KernelRegistryTest, AnImageOfThreeBlocksGoesBottomUpAndLoadsBackWhole) {
  MemoryMedium medium(uint64_t{kChipBlocks} * NandChip::kPagesPerBlock * NandChip::kPageBytes);
  const NandFaults faults;
  GuestErrorLog log([](std::string_view) {});
  NandChip chip(medium, faults, log);
  KernelNand nand(chip);
  NandLayout record{};
  record.flashSizeMB = 8;  // N = 64, beyond the chip: its last block 63
  record.splashBlocks[0] = 34;
  std::string image(2 * kImagePerBlock + 700, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 251);

  ASSERT_TRUE(StoreNandRegistryImage(nand, record, image));
  const uint32_t blocks[] = {33, 35, 36};
  for (uint32_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    uint8_t page[NandChip::kDataBytes];
    ASSERT_TRUE(nand.ReadPage(blocks[index] * NandChip::kPagesPerBlock, page));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(page), 16), "OVAKRNILSIGE1YRT");
    EXPECT_EQ(LoadLe(page + 16), 0u);  // generation
    EXPECT_EQ(LoadLe(page + 20), index);
    EXPECT_EQ(LoadLe(page + 24), 3u);
    EXPECT_EQ(LoadLe(page + 28), image.size());
    const size_t n = std::min(sizeof page - 36, image.size() - index * kImagePerBlock);
    EXPECT_EQ(std::memcmp(page + 36, image.data() + index * kImagePerBlock, n), 0);
    EXPECT_TRUE(std::all_of(page + 36 + n, page + sizeof page, [](uint8_t b) { return b == 0xFF; }));
  }
  std::vector<uint32_t> found;
  for (const NandRegistryBlock& b : FindNandRegistryBlocks(nand, record)) found.push_back(b.block);
  EXPECT_EQ(found, std::vector<uint32_t>(std::begin(blocks), std::end(blocks)));
  EXPECT_TRUE(LoadNandRegistryImage(nand, record) == image);
}

}  // namespace
}  // namespace nimbrel::sim
