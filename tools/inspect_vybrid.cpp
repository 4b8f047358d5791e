#include "tools/inspect_vybrid.h"

#include <algorithm>
#include <cstring>

#include "sim/vybrid/flash_driver.h"
#include "src/flashlayout/flash_layout.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::tools {
namespace {

constexpr uint32_t kLayoutRecordOffset = 0x10;

struct VybridFlash {
  sim::VybridFlashDriver& driver;
  const sim::FlashGeometry& g;

  // The first page of `block` corrected, or empty when it does not decode.
  std::vector<uint8_t> FirstPage(uint32_t block) { return Page(block * g.pages_per_block); }
  std::vector<uint8_t> Page(uint32_t page) {
    std::vector<uint8_t> raw(g.page_bytes());
    if (!driver.LoadPage(page, raw.data()) || !driver.DecodePage(raw.data())) return {};
    return raw;
  }
  bool Bad(uint32_t block) {
    std::vector<uint8_t> raw(g.page_bytes());
    return !driver.LoadPage(block * g.pages_per_block, raw.data()) || raw[g.data_bytes] != 0xFF;
  }
  bool Marked(uint32_t block) {
    const std::vector<uint8_t> page = FirstPage(block);
    return !page.empty() && std::memcmp(page.data(), kNandConfigMarker, kNandConfigMarkerBytes) == 0;
  }
  // Pages of the block that decode, up to the first that does not.
  uint32_t DecodingPages(uint32_t block) {
    uint32_t p = 0;
    while (p < g.pages_per_block && !Page(block * g.pages_per_block + p).empty()) ++p;
    return p;
  }
  // Every page of the block either erased or decoding.
  bool Decodes(uint32_t block) {
    std::vector<uint8_t> raw(g.page_bytes());
    for (uint32_t p = 0; p < g.pages_per_block; ++p) {
      const uint32_t page = block * g.pages_per_block + p;
      if (!driver.LoadPage(page, raw.data())) return false;
      if (std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0xFF; })) continue;
      if (!driver.DecodePage(raw.data())) return false;
    }
    return true;
  }
};

std::string BlockList(const std::vector<uint32_t>& blocks) {
  if (blocks.empty()) return "none";
  std::string text;
  for (uint32_t b : blocks) text += (text.empty() ? "" : " ") + std::to_string(b);
  return text;
}

std::vector<uint32_t> Listed(const WORD* list, DWORD capacity) {
  std::vector<uint32_t> blocks;
  for (DWORD i = 0; i < capacity && list[i] != 0; ++i) blocks.push_back(list[i]);
  return blocks;
}

Line ListLine(VybridFlash& flash, const char* name, const char* label, const WORD* list, DWORD capacity, bool check) {
  const std::vector<uint32_t> blocks = Listed(list, capacity);
  std::string text = std::to_string(blocks.size()) + " of " + std::to_string(capacity) + ": " + BlockList(blocks);
  uint32_t whole = 0;
  if (check) {
    for (uint32_t b : blocks) whole += flash.Decodes(b) ? 1 : 0;
    text += blocks.empty() ? "" : ", " + std::to_string(whole) + " decode";
  }
  return {"regions",
          label,
          text,
          {Text("region", name), Number("listed", blocks.size()), Text("blocks", BlockList(blocks)),
           Number("decoding", whole)}};
}

}  // namespace

bool DescribeVybridLayout(sim::Module& module, std::vector<Line>* lines, std::string* error) {
  sim::VybridFlashDriver* driver = module.flash_driver();
  if (driver == nullptr) {
    *error = "the module has no flash driver";
    return false;
  }
  VybridNandLayout record{};
  if (!module.data_area().Read(kLayoutRecordOffset, &record, sizeof record)) {
    *error = "cannot read the layout record from the BSP data area";
    return false;
  }
  VybridFlash flash{*driver, driver->geometry()};
  const uint64_t block_bytes = uint64_t{flash.g.pages_per_block} * flash.g.data_bytes;
  const uint32_t last = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{record.flashSizeMB} * 1048576 / block_bytes, flash.g.blocks - 1));
  lines->push_back(
      {"regions",
       "record:",
       "flashSizeMB " + std::to_string(record.flashSizeMB) + ", raw region blocks 0.." + std::to_string(last) +
           ", blocks above are the flash driver's",
       {Text("region", "record"), Number("flash_size_mb", record.flashSizeMB), Number("last_block", last)}});

  std::vector<uint32_t> boot;
  std::vector<uint32_t> bad;
  for (uint32_t b = kVybridFirstBootloaderBlock; b <= kVybridLastBootloaderBlock; ++b) {
    if (flash.Bad(b)) {
      bad.push_back(b);
    } else if (!flash.Marked(b) && !flash.FirstPage(b).empty()) {
      boot.push_back(b);
    }
  }
  lines->push_back({"regions",
                    "bootloader:",
                    "blocks with data in 1-9 " + BlockList(boot) + "; bad " + BlockList(bad),
                    {Text("region", "bootloader"), Text("blocks", BlockList(boot)), Text("bad", BlockList(bad))}});

  uint32_t config = 0;
  for (uint32_t b = kVybridConfigFirstBlock; b <= kVybridConfigLastBlock && config == 0; ++b) {
    if (!flash.Bad(b) && flash.Marked(b)) config = b;
  }
  lines->push_back({"regions",
                    "config block:",
                    config != 0 ? "block " + std::to_string(config) + " (marker KAVOLINCONFIGBLK), " +
                                      std::to_string(flash.DecodingPages(config)) + " pages decode"
                                : std::string("none in blocks 5-9"),
                    {Text("region", "config block"), Number("block", config)}});

  lines->push_back(ListLine(flash, "image", "image blocks:", record.imageBlocks, kVybridImageBlocks, true));
  lines->push_back(ListLine(flash, "splash", "splash blocks:", record.splashBlocks, kVybridSplashBlocks, true));
  lines->push_back(ListLine(flash, "bad", "bad blocks:", record.badBlocks, kVybridBadBlocks, false));
  lines->push_back(ListLine(flash, "extra", "extra blocks:", record.extraBlocks, kVybridExtraBlocks, false));

  std::vector<uint32_t> registry;
  for (uint32_t b = last; b >= kVybridRegistryLowestBlock; --b) {
    const std::vector<uint8_t> page = flash.FirstPage(b);
    if (!page.empty() && std::memcmp(page.data(), kRegistryMagic, sizeof kRegistryMagic) == 0) registry.push_back(b);
  }
  lines->push_back({"regions",
                    "registry blocks:",
                    BlockList(registry) + " (first page KAVOLINREGISTRY1)",
                    {Text("region", "registry"), Text("blocks", BlockList(registry))}});
  return true;
}

}  // namespace nimbrel::tools
