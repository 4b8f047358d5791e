/*
 * Turns the NAND of one module into report lines, appended in a fixed order: layout record,
 * bootloader blocks, config block, the four block lists, registry blocks. One NandPages reader
 * serves every step, so the caller's choice of read faults applies to all of them. Opening it and
 * reading the lists are the only steps that can fail the call, and both come before the first
 * append, so a false return leaves the lines untouched. Later trouble with a block shows up in the
 * report's text and counts instead.
 */
#include "tools/inspect_vybrid.h"

#include <memory>

#include "src/flashlayout/flash_layout.h"
#include "src/nandlayout/nand_layout.h"
#include "tools/nand_pages.h"

namespace nimbrel::tools {
namespace {

// Pages of the block that decode, up to the first that does not.
uint32_t DecodingPages(NandPages& nand, uint32_t block) {
  std::vector<uint8_t> data;
  // An erased page ends the count too: with pages 0 to 3 holding data and page 4 erased, the
  // result is 4.
  uint32_t p = 0;
  while (p < nand.pages_per_block() && nand.Read(block * nand.pages_per_block() + p, &data) == PageState::kData) ++p;
  return p;
}

// Every page of the block either erased or decoding.
bool Decodes(NandPages& nand, uint32_t block) {
  std::vector<uint8_t> data;
  for (uint32_t p = 0; p < nand.pages_per_block(); ++p) {
    const PageState state = nand.Read(block * nand.pages_per_block() + p, &data);
    // One failing page settles the answer, while a wholly erased block passes.
    if (state != PageState::kData && state != PageState::kErased) return false;
  }
  return true;
}

// Without `check` no page is read and the "decoding" fact stays 0, so that 0 means not examined.
// With it, three listed blocks of which one has a failing page end the text in ", 2 decode".
Line ListLine(NandPages& nand, const char* name, const char* label, const std::vector<uint32_t>& blocks,
              DWORD capacity, bool check) {
  std::string text = std::to_string(blocks.size()) + " of " + std::to_string(capacity) + ": " + BlockNames(blocks);
  uint32_t whole = 0;
  if (check) {
    for (uint32_t b : blocks) whole += Decodes(nand, b) ? 1 : 0;
    text += blocks.empty() ? "" : ", " + std::to_string(whole) + " decode";
  }
  return {"regions",
          label,
          text,
          {Text("region", name), Number("listed", blocks.size()), Text("blocks", BlockNames(blocks)),
           Number("decoding", whole)}};
}

}  // namespace

bool DescribeVybridLayout(sim::Module& module, ReadFaults faults, std::vector<Line>* lines, std::string* error) {
  std::unique_ptr<NandPages> nand = NandPages::Open(module, error, faults);
  NandLists lists;
  if (!nand || !nand->Lists(&lists, error)) return false;
  const uint32_t last = lists.last_block;
  lines->push_back(
      {"regions",
       "record:",
       "flashSizeMB " + std::to_string(lists.flash_size_mb) + ", raw region blocks 0.." + std::to_string(last) +
           ", blocks above are the flash driver's",
       {Text("region", "record"), Number("flash_size_mb", lists.flash_size_mb), Number("last_block", last)}});

  std::vector<uint32_t> boot;
  std::vector<uint32_t> bad;
  for (uint32_t b = kVybridFirstBootloaderBlock; b <= kVybridLastBootloaderBlock; ++b) {
    // The bad test comes first, so a bad block is never searched for the marker. A block that
    // starts with the marker is left out here because the config search below reports it.
    if (nand->BlockBad(b)) {
      bad.push_back(b);
    } else if (!nand->StartsWith(b, kNandConfigMarker, kNandConfigMarkerBytes) && nand->FirstPage(b)) {
      boot.push_back(b);
    }
  }
  lines->push_back({"regions",
                    "bootloader:",
                    "blocks with data in 1-9 " + BlockNames(boot) + "; bad " + BlockNames(bad),
                    {Text("region", "bootloader"), Text("blocks", BlockNames(boot)), Text("bad", BlockNames(bad))}});

  // 0 stands for not found, in the JSON as well; the first match ends the loop, so the lowest
  // matching block wins.
  uint32_t config = 0;
  for (uint32_t b = kVybridConfigFirstBlock; b <= kVybridConfigLastBlock && config == 0; ++b) {
    if (!nand->BlockBad(b) && nand->StartsWith(b, kNandConfigMarker, kNandConfigMarkerBytes)) config = b;
  }
  lines->push_back({"regions",
                    "config block:",
                    config != 0 ? "block " + std::to_string(config) + " (marker KAVOLINCONFIGBLK), " +
                                      std::to_string(DecodingPages(*nand, config)) + " pages decode"
                                : std::string("none in blocks 5-9"),
                    {Text("region", "config block"), Number("block", config)}});

  lines->push_back(ListLine(*nand, "image", "image blocks:", lists.image, kVybridImageBlocks, true));
  lines->push_back(ListLine(*nand, "splash", "splash blocks:", lists.splash, kVybridSplashBlocks, true));
  lines->push_back(ListLine(*nand, "bad", "bad blocks:", lists.bad, kVybridBadBlocks, false));
  lines->push_back(ListLine(*nand, "extra", "extra blocks:", lists.extra, kVybridExtraBlocks, false));

  const std::vector<sim::NandRegistryBlock> registry = nand->RegistryBlocks();
  // The JSON carries only the block numbers, while the text is built from the full entries.
  std::vector<uint32_t> registry_blocks;
  for (const sim::NandRegistryBlock& r : registry) registry_blocks.push_back(r.block);
  lines->push_back({"regions",
                    "registry blocks:",
                    RegistryBlocksText(registry),
                    {Text("region", "registry"), Text("blocks", BlockNames(registry_blocks))}});
  return true;
}

}  // namespace nimbrel::tools
