/*
 * Keeps one image spread over erase blocks, each opening with a header that gives its generation
 * and its place. Find scans the first page of each block in the area. Load groups the result by
 * generation and tries the highest number first, while Store uses the same scan to pick the next
 * number and the blocks it must leave alone. Store erases the old blocks only after the new ones
 * are written, so an interrupted write still leaves Load an older image.
 */
#include "sim/nand/kernel_registry.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "sim/registry.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::sim {
namespace {

constexpr uint32_t kGenerationOffset = 16;
constexpr uint32_t kIndexOffset = 20;
constexpr uint32_t kCountOffset = 24;
constexpr uint32_t kLengthOffset = 28;
constexpr uint32_t kCrcOffset = 32;

// Each byte is widened before its shift, as a promoted int would overflow for a top byte of 0x80
// or more.
uint32_t Word(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

void PutWord(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool StartsWithMagic(const uint8_t* page) {
  for (int i = 0; i < 4; ++i) {
    if (Word(page + 4 * i) != kRegistryMagic[i]) return false;
  }
  return true;
}

// Covers the image only, so Load has to check the header fields on their own.
uint32_t Crc(const std::string& image) {
  return RegistryCrc32(reinterpret_cast<const uint8_t*>(image.data()), image.size());
}

}  // namespace

// A 0 entry ends the list, so block 0 can never be named. In {5, 9, 0, 7} block 9 is found and
// block 7 is not.
bool ListsBlock(const uint16_t* list, size_t count, uint32_t block) {
  for (size_t i = 0; i < count && list[i] != 0; ++i) {
    if (list[i] == block) return true;
  }
  return false;
}

std::vector<NandRegistryBlock> KernelRegistryBlocks::Find() {
  std::vector<NandRegistryBlock> found;
  std::vector<uint8_t> page(pages_.data_bytes());
  for (uint32_t b : area_) {
    if (!pages_.ReadPage(b * pages_.pages_per_block(), page.data()) || !StartsWithMagic(page.data())) continue;
    found.push_back({b, Word(&page[kGenerationOffset]), Word(&page[kIndexOffset]), Word(&page[kCountOffset]),
                     Word(&page[kLengthOffset])});
  }
  return found;
}

std::optional<std::string> KernelRegistryBlocks::Load() {
  std::map<uint32_t, std::vector<NandRegistryBlock>, std::greater<>> by_generation;
  for (const NandRegistryBlock& b : Find()) by_generation[b.generation].push_back(b);
  const uint32_t per_block = pages_.pages_per_block();
  std::vector<uint8_t> page(pages_.data_bytes());
  for (auto& [generation, blocks] : by_generation) {
    const NandRegistryBlock& first = blocks.front();
    // The length comes from flash, so it is held to the limit before it governs how much is read
    // into memory.
    if (first.length > image_limit_ || blocks.size() != first.count) continue;
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    std::string image;
    uint32_t crc = 0;
    bool whole = true;
    for (uint32_t i = 0; i < blocks.size() && whole; ++i) {
      // After sorting, position and index must agree, which rejects gaps and repeats: indices 0,
      // 1, 1 fail at position 2.
      whole = blocks[i].index == i && blocks[i].count == first.count && blocks[i].length == first.length;
      // Page 0 is read even for an empty image, because the CRC is in its header.
      for (uint32_t p = 0; p < per_block && whole && (p == 0 || image.size() < first.length); ++p) {
        whole = pages_.ReadPage(blocks[i].block * per_block + p, page.data());
        if (whole && i == 0 && p == 0) crc = Word(&page[kCrcOffset]);
        const size_t at = p == 0 ? kRegistryBlockHeaderBytes : 0;
        const size_t count = std::min<size_t>(page.size() - at, first.length - image.size());
        image.append(reinterpret_cast<const char*>(page.data()) + at, count);
      }
    }
    if (!whole || image.size() != first.length || Crc(image) != crc) continue;
    return image;
  }
  return std::nullopt;
}

bool KernelRegistryBlocks::WriteBlock(uint32_t block, const uint8_t (&header)[kRegistryBlockHeaderBytes],
                                      const std::string& image, size_t from) {
  if (!pages_.EraseBlock(block)) return false;
  std::vector<uint8_t> page(pages_.data_bytes());
  // Pages past the image stay erased.
  for (uint32_t p = 0; p < pages_.pages_per_block() && (p == 0 || from < image.size()); ++p) {
    std::fill(page.begin(), page.end(), 0xFF);
    size_t at = 0;
    if (p == 0) {
      std::memcpy(page.data(), header, sizeof header);
      at = sizeof header;
    }
    // Page 0 has 36 bytes less room: with 2048-byte pages a 5000-byte image takes 2012, 2048 and
    // 940 bytes. The inner min keeps the unsigned subtraction from wrapping.
    const size_t count = std::min(page.size() - at, image.size() - std::min(from, image.size()));
    if (count != 0) std::memcpy(page.data() + at, image.data() + from, count);
    from += count;
    if (!pages_.ProgramPage(block * pages_.pages_per_block() + p, page.data())) return false;
  }
  return true;
}

bool KernelRegistryBlocks::Store(const std::string& image) {
  if (image.size() > image_limit_) return false;
  const std::vector<NandRegistryBlock> old = Find();
  uint32_t generation = 0;
  for (const NandRegistryBlock& b : old) generation = std::max(generation, b.generation + 1);
  // Every block begins with the header, so each holds that much less image.
  const size_t image_bytes = BlockBytes() - kRegistryBlockHeaderBytes;
  // Rounds up, and an empty image still gets one block to hold its header. With blocks of 131072
  // bytes each holds 131036 of image, so 131037 bytes need two.
  const uint32_t count = static_cast<uint32_t>(std::max<size_t>(1, (image.size() + image_bytes - 1) / image_bytes));
  uint8_t header[kRegistryBlockHeaderBytes];
  for (int i = 0; i < 4; ++i) PutWord(header + 4 * i, kRegistryMagic[i]);
  PutWord(header + kGenerationOffset, generation);
  PutWord(header + kCountOffset, count);
  PutWord(header + kLengthOffset, static_cast<uint32_t>(image.size()));
  PutWord(header + kCrcOffset, Crc(image));
  uint32_t index = 0;
  size_t from = 0;
  for (uint32_t b : area_) {
    if (index == count) break;
    // Includes blocks of generations that Load would reject, since Find asks only for a readable
    // first page with the magic.
    const bool in_use = std::any_of(old.begin(), old.end(), [b](const NandRegistryBlock& r) { return r.block == b; });
    if (in_use || pages_.MarkedBad(b)) continue;
    PutWord(header + kIndexOffset, index);
    if (!WriteBlock(b, header, image, from)) continue;  // passed over; left as the failure left it
    from += image_bytes;
    ++index;
  }
  if (index != count) return false;
  // The erase results are not checked: a block that survives carries a lower generation, which
  // Load tries after the new one.
  for (const NandRegistryBlock& b : old) pages_.EraseBlock(b.block);
  return true;
}

}  // namespace nimbrel::sim
