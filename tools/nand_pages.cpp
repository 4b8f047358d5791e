/*
 * Gives the lab commands one view of a module's raw NAND, whichever of two boards it is.
 * NandPages::Open picks the implementation: one senses pages through a chip model and decodes the
 * BCH code words itself, the other leaves both to the Vybrid flash driver. The shared helpers for
 * scanning, prefix tests and block lists are built on the virtual Read and BlockBad, so they
 * behave alike on both. The block lists and the registry lookups depend on a layout record read
 * from the BSP data area, while page reads do without it. The module must outlive the object,
 * which keeps references into it.
 */
#include "tools/nand_pages.h"

#include <algorithm>
#include <cstring>

#include "sim/guest_error_log.h"
#include "sim/imx7_nand_kernel.h"
#include "sim/nand/bch_engine.h"
#include "sim/nand/bch_layout.h"
#include "sim/nand/nand_chip.h"
#include "sim/vybrid/boot_rom.h"
#include "sim/vybrid/flash_driver.h"
#include "sim/vybrid/kernel.h"
#include "src/common/nand_layout_record.h"
#include "src/flashlayout/flash_layout.h"
#include "src/imx7/cspnand.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::tools {
namespace {

using Bytes = std::vector<uint8_t>;

// Where the BSP keeps the layout record in its data area, in either form.
constexpr uint64_t kLayoutRecordOffset = 0x10;

// Ends at the first 0 or at `capacity`, so a completely filled list needs no terminator. Entries
// 33, 34, 0, 35 give 33 and 34.
std::vector<uint32_t> Listed(const WORD* list, size_t capacity) {
  std::vector<uint32_t> blocks;
  for (size_t i = 0; i < capacity && list[i] != 0; ++i) blocks.push_back(list[i]);
  return blocks;
}

// The size is widened to 64 bits because 4096 MB no longer fits 32 bits as a byte count. The
// result is capped at the chip's last block: 128 MB in blocks of 131072 bytes gives 1024, which
// becomes 1023 on a chip of 1024 blocks.
uint32_t LastBlock(uint32_t flash_size_mb, uint64_t block_bytes, uint32_t blocks) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{flash_size_mb} * 1048576 / block_bytes, blocks - 1));
}

// Copies the record's bytes as they are stored, so `Record` must be the plain struct of the
// module's own board. The size is tested first, and *error is written on failure alone.
template <typename Record>
bool ReadRecord(sim::Module& module, Record* record, std::string* error) {
  if (module.data_area().size() < kLayoutRecordOffset + sizeof(Record) ||
      !module.data_area().Read(kLayoutRecordOffset, reinterpret_cast<uint8_t*>(record), sizeof(Record))) {
    *error = "the BSP data area holds no layout record";
    return false;
  }
  return true;
}

// The i.MX7 chip's ECC pages as the BCH engine decodes them from what the
// chip's page read senses, in the driver's layout (cspnand.h).
class Imx7Pages : public NandPages {
 public:
  // The block count is the medium's size divided by the raw size of a block, spare bytes included.
  // The medium is dereferenced without a test, so Open must have found it first. chip_ is built
  // from faults_ and log_, and members are initialised in declaration order, so those two must
  // stay declared above it.
  Imx7Pages(sim::Module& module, ReadFaults faults)
      : NandPages(static_cast<uint32_t>(module.medium(sim::MediumKind::kNand)->size() /
                                        (uint64_t{sim::NandChip::kPagesPerBlock} * sim::NandChip::kPageBytes)),
                  sim::NandChip::kPagesPerBlock, sim::BchLayout::Default().PayloadBytes()),
        module_(module),
        log_([](std::string_view) {}),
        faults_(LabReadFaults(module.config(), faults)),
        chip_(*module.medium(sim::MediumKind::kNand), faults_, log_) {}

  uint32_t raw_page_bytes() const override { return sim::NandChip::kPageBytes; }

  // On failure *raw keeps what it held, because the page is sensed into a local buffer first.
  bool RawPage(uint32_t page, Bytes* raw) override {
    uint8_t sensed[sim::NandChip::kPageBytes];
    if (!chip_.SensePage(page, sensed)) return false;
    raw->assign(std::begin(sensed), std::end(sensed));
    return true;
  }

  PageState Read(uint32_t page, Bytes* data) override {
    uint8_t raw[sim::NandChip::kPageBytes];
    return Decode(page, raw, data);
  }

  // Marked by the factory at raw byte 2048, or by the driver's retirement
  // in the sector info of a first page that decodes.
  bool BlockBad(uint32_t block) override {
    uint8_t raw[sim::NandChip::kPageBytes];
    const uint32_t first = block * sim::NandChip::kPagesPerBlock;
    // The factory marker has to be tested before decoding, which corrects `raw` in place and could
    // change this byte. A page that cannot be sensed makes the block bad.
    if (!chip_.SensePage(first, raw) || raw[sim::NandChip::kMarkerByte] != 0xFF) return true;
    Bytes data;
    // Here the order is the reverse: the driver's mark is read from `raw` after decoding has
    // corrected it. An erased or uncorrectable first page does not make a block bad, and
    // FindConfigBlock relies on that to notice a torn one.
    return DecodeSensed(raw, &data) == PageState::kData && raw[sim::NandChip::kDriverMarkByte] != 0xFF;
  }

  std::vector<BootloaderCopy> BootloaderCopies() const override {
    return {{"first copy", kNandFirstBootloaderBlock, kNandFirstBootloaderLastBlock},
            {"second copy", kNandSecondBootloaderBlock, kNandSecondBootloaderLastBlock}};
  }

  std::optional<std::string> RegistryImage(std::string* why) override {
    NandLayout record = {};
    if (!ReadRecord(module_, &record, why)) return std::nullopt;
    sim::KernelNand kernel(chip_);
    auto image = sim::LoadNandRegistryImage(kernel, record);
    if (!image) *why = "no whole registry image in the registry blocks";
    return image;
  }

  // A missing layout record and a registry area without blocks both come back as an empty list;
  // the error text is dropped.
  std::vector<sim::NandRegistryBlock> RegistryBlocks() override {
    NandLayout record = {};
    std::string error;
    if (!ReadRecord(module_, &record, &error)) return {};
    sim::KernelNand kernel(chip_);
    return sim::FindNandRegistryBlocks(kernel, record);
  }

  // The writer's search stops at a first page that does not decode; the
  // block it takes holds the marker and the rest of the record behind it.
  ConfigSearch FindConfigBlock() override {
    constexpr uint32_t kRecordBytes = kNandConfigMarkerBytes + kNandConfigDataBytes;
    Bytes page;
    for (uint32_t block = kNandConfigFirstBlock; block <= kNandConfigLastBlock; ++block) {
      // A bad block is passed over and does not end the search, unlike a first page that fails to
      // decode.
      if (BlockBad(block)) continue;
      const uint32_t first = block * pages_per_block();
      const PageState state = Read(first, &page);
      const std::string where = "block " + std::to_string(block);
      if (state == PageState::kUncorrectable || state == PageState::kUnreadable) {
        return {0, true, where + ": first page does not decode (a torn config block), the search ends there"};
      }
      // An erased first page, or a decoded one without the marker, moves the search on to the next
      // block.
      if (state != PageState::kData || std::memcmp(page.data(), kNandConfigMarker, kNandConfigMarkerBytes) != 0) continue;
      // Starts at 1 because page 0 has just been read, and runs while the page's start lies inside
      // the record. With 2048-byte pages a record of 5000 bytes would need pages 1 and 2, since
      // page 3 would start at 6144. The reads reuse `page`, whose marker is no longer needed.
      for (uint32_t p = 1; p * data_bytes() < kRecordBytes; ++p) {
        const PageState rest = Read(first + p, &page);
        if (rest != PageState::kData) {
          return {0, true,
                  where + ": torn, the marker but page " + std::to_string(p) + " of its " + std::to_string(kRecordBytes) +
                      "-byte record " + (rest == PageState::kErased ? "erased" : "does not decode")};
        }
      }
      return {block, false, {}};
    }
    return {0, false, BlockRange(kNandConfigFirstBlock, kNandConfigLastBlock) + ": no block with the marker"};
  }

  // *lists is touched only once the record has been read, and `bad` is left alone because it is
  // not taken from this form of the record.
  bool Lists(NandLists* lists, std::string* error) override {
    NandLayout record = {};
    if (!ReadRecord(module_, &record, error)) return false;
    lists->flash_size_mb = record.flashSizeMB;
    lists->last_block = LastBlock(record.flashSizeMB, block_bytes(), blocks());
    lists->image = Listed(record.imageBlocks, kNandLayoutImageBlocks);
    lists->splash = Listed(record.splashBlocks, kNandLayoutSplashBlocks);
    lists->extra = Listed(record.extraBlocks, kNandLayoutExtraBlocks);
    return true;
  }

 private:
  // Reads and decodes the page into *data; `raw` is left corrected.
  PageState Decode(uint32_t page, uint8_t (&raw)[sim::NandChip::kPageBytes], Bytes* data) {
    if (!chip_.SensePage(page, raw)) return PageState::kUnreadable;
    return DecodeSensed(raw, data);
  }
  // Expects a freshly sensed page. It decodes each code word in place and appends the payloads to
  // *data in chunk order, leaving out metadata and parity, so *data ends up as one continuous run
  // of data bytes.
  PageState DecodeSensed(uint8_t (&raw)[sim::NandChip::kPageBytes], Bytes* data) {
    data->clear();
    bool all_erased = true, uncorrectable = false;
    for (uint32_t k = 0; k < layout_.chunks; ++k) {
      uint8_t* word = raw + layout_.CodeWordStart(k);
      const uint8_t chunk = sim::BchEngine::DecodeCodeWord(word, layout_.MessageBytes(k), word + layout_.MessageBytes(k));
      uncorrectable = uncorrectable || chunk == sim::BchEngine::kChunkUncorrectable;
      all_erased = all_erased && chunk == sim::BchEngine::kChunkErased;
      // Only the first code word carries metadata in front of its payload.
      const uint8_t* payload = word + (k == 0 ? layout_.metadata_bytes : 0);
      data->insert(data->end(), payload, payload + (k == 0 ? layout_.chunk0_bytes : layout_.chunkn_bytes));
    }
    // The driver keeps this data byte in metadata byte 0, away from the
    // factory marker's raw byte.
    (*data)[BBM_SWAP_OFFSET] = raw[0];
    // One uncorrectable chunk condemns the page, whereas erased needs all chunks erased. Three
    // erased chunks and one that decodes make the page kData.
    return uncorrectable ? PageState::kUncorrectable : all_erased ? PageState::kErased : PageState::kData;
  }

  sim::Module& module_;
  sim::GuestErrorLog log_;
  const sim::NandFaults faults_;
  sim::NandChip chip_;
  const sim::BchLayout layout_ = sim::BchLayout::Default();
};

// The Vybrid part's pages as its flash driver reads and decodes them: the
// module's own driver when the read faults apply (its random flips start at
// the seed when the module opens), else one over the same medium without
// them.
class VybridPages : public NandPages {
 public:
  // driver_ is bound to *stored_ when that exists, so stored_ must stay declared before it. The
  // base class is built before either, which is why the geometry comes from the module's own
  // driver; the second driver is given the same geometry.
  VybridPages(sim::Module& module, ReadFaults faults)
      : NandPages(module.flash_driver()->geometry().blocks, module.flash_driver()->geometry().pages_per_block,
                  module.flash_driver()->geometry().data_bytes),
        module_(module),
        stored_(faults == ReadFaults::kApplied ? nullptr : StoredDriver(module)),
        driver_(stored_ ? *stored_ : *module.flash_driver()) {}

  uint32_t raw_page_bytes() const override { return driver_.geometry().page_bytes(); }

  bool RawPage(uint32_t page, Bytes* raw) override {
    // Sized first because ReadRaw writes through a bare pointer.
    raw->resize(driver_.geometry().page_bytes());
    return driver_.ReadRaw(page, raw->data());
  }

  PageState Read(uint32_t page, Bytes* data) override {
    switch (sim::DecodeFlashPage(driver_, page, data)) {
      case sim::FlashPageState::kData:
        return PageState::kData;
      case sim::FlashPageState::kErased:
        return PageState::kErased;
      case sim::FlashPageState::kUncorrectable:
        return PageState::kUncorrectable;
      case sim::FlashPageState::kUnreadable:
        break;
    }
    return PageState::kUnreadable;
  }

  bool BlockBad(uint32_t block) override { return driver_.MarkedBad(block); }

  // Gives the driver the pages are really read through, which is the second one when the read
  // faults are left out.
  sim::VybridFlashDriver* flash_driver() override { return &driver_; }

  std::vector<BootloaderCopy> BootloaderCopies() const override {
    return {{"bootloader", kVybridFirstBootloaderBlock, kVybridLastBootloaderBlock}};
  }

  std::optional<std::string> RegistryImage(std::string* why) override {
    VybridNandLayout record{};
    if (!ReadRecord(module_, &record, why)) return std::nullopt;
    auto image = sim::LoadVybridRegistryImage(driver_, record);
    if (!image) *why = "no whole registry image in the registry blocks";
    return image;
  }

  std::vector<sim::NandRegistryBlock> RegistryBlocks() override {
    VybridNandLayout record{};
    std::string error;
    if (!ReadRecord(module_, &record, &error)) return {};
    return sim::FindVybridRegistryBlocks(driver_, record);
  }

  ConfigSearch FindConfigBlock() override {
    const sim::VybridConfigFind find = sim::FindVybridConfigBlock(driver_);
    // A torn block is no config block, as on the i.MX7.
    ConfigSearch search;
    // The block number is passed on for a taken block alone, so that callers can treat 0 as "none"
    // even when the driver found a torn or damaged block.
    search.block = find.state == sim::BootFind::kTaken ? find.block : 0;
    search.damaged = find.state == sim::BootFind::kDamaged || find.state == sim::BootFind::kTorn;
    search.why = find.detail;
    return search;
  }

  bool Lists(NandLists* lists, std::string* error) override {
    VybridNandLayout record{};
    if (!ReadRecord(module_, &record, error)) return false;
    lists->flash_size_mb = record.flashSizeMB;
    lists->last_block = LastBlock(record.flashSizeMB, block_bytes(), blocks());
    lists->image = Listed(record.imageBlocks, kVybridImageBlocks);
    lists->splash = Listed(record.splashBlocks, kVybridSplashBlocks);
    lists->extra = Listed(record.extraBlocks, kVybridExtraBlocks);
    lists->bad = Listed(record.badBlocks, kVybridBadBlocks);
    return true;
  }

 private:
  // The module's driver has written back what it held, so a second driver
  // over the medium reads the same stored bytes.
  static std::unique_ptr<sim::VybridFlashDriver> StoredDriver(sim::Module& module) {
    sim::VybridFlashDriver& own = *module.flash_driver();
    // Has to come before the second driver is built, or that one could read a medium that lacks
    // the bytes still held by the first.
    own.Flush();
    // Apart from the NAND knobs set below, the second driver's faults keep their defaults.
    sim::FlashDriverFaults faults;
    faults.nand = LabReadFaults(module.config(), ReadFaults::kLeftOut);
    return std::make_unique<sim::VybridFlashDriver>(*module.medium(sim::MediumKind::kNand), own.geometry(), faults);
  }

  sim::Module& module_;
  std::unique_ptr<sim::VybridFlashDriver> stored_;  // without the read faults
  sim::VybridFlashDriver& driver_;
};

}  // namespace

// Starts from default faults and copies the chosen knobs, so a knob not named here keeps its
// default even when the faults are applied.
sim::NandFaults LabReadFaults(const sim::ModuleConfig& config, ReadFaults faults) {
  sim::NandFaults read;
  read.bad_blocks = config.nand_faults.bad_blocks;
  if (faults == ReadFaults::kApplied) {
    read.flips = config.nand_faults.flips;
    read.random_flips_per_chunk = config.nand_faults.random_flips_per_chunk;
    read.random_seed = config.nand_faults.random_seed;
  }
  return read;
}

// The constructors dereference the medium or the driver at once, so these tests are their
// precondition. A NAND board whose medium or driver is absent ends in the same error as a board of
// another kind.
std::unique_ptr<NandPages> NandPages::Open(sim::Module& module, std::string* error, ReadFaults faults) {
  const sim::BoardLayout layout = module.board().layout;
  if (layout == sim::BoardLayout::kImx7Nand && module.medium(sim::MediumKind::kNand) != nullptr) {
    return std::make_unique<Imx7Pages>(module, faults);
  }
  if (layout == sim::BoardLayout::kVybridNand && module.flash_driver() != nullptr) {
    return std::make_unique<VybridPages>(module, faults);
  }
  *error = std::string("the ") + module.board().name + " board keeps no raw NAND";
  return nullptr;
}

std::optional<Bytes> NandPages::FirstPage(uint32_t block) {
  Bytes data;
  // The range is tested before the page number is computed and read. An erased first page gives
  // nullopt too, as it holds no data.
  if (block >= blocks() || Read(block * pages_per_block(), &data) != PageState::kData) return std::nullopt;
  return data;
}

bool NandPages::StartsWith(uint32_t block, const void* prefix, size_t length) {
  const auto page = FirstPage(block);
  // The length is compared first, so a prefix longer than a page gives false and memcmp does not
  // run past the data.
  return page && page->size() >= length && std::memcmp(page->data(), prefix, length) == 0;
}

BlockScan NandPages::Scan(uint32_t first_block, uint32_t last_block) {
  BlockScan scan;
  Bytes data;
  // A range reaching past the chip is cut at its last block, without an error.
  for (uint32_t block = first_block; block <= last_block && block < blocks(); ++block) {
    // On the i.MX7 a first page that cannot be sensed already makes BlockBad true, so such a block
    // is counted as bad and does not set `unreadable`.
    if (BlockBad(block)) {
      ++scan.bad_blocks;
      continue;
    }
    for (uint32_t p = 0; p < pages_per_block(); ++p) {
      const uint32_t page = block * pages_per_block() + p;
      const PageState state = Read(page, &data);
      // Ends the whole scan at once; the counts then cover just the pages before this one.
      if (state == PageState::kUnreadable) {
        scan.unreadable = true;
        return scan;
      }
      // Keeps the first such page, numbered from the start of the chip and not of the block. The
      // page also counts as written below, since it is not erased.
      if (state == PageState::kUncorrectable && !scan.uncorrectable_page) scan.uncorrectable_page = page;
      if (state != PageState::kErased) ++scan.written_pages;
    }
  }
  return scan;
}

std::vector<uint32_t> NandPages::GoodBlocks(uint32_t first, uint32_t last) {
  std::vector<uint32_t> good;
  for (uint32_t block = first; block <= last && block < blocks(); ++block) {
    if (BlockBad(block)) continue;
    good.push_back(block);
  }
  return good;
}

std::optional<Bytes> NandPages::ListBytes(const std::vector<uint32_t>& blocks, uint64_t length, std::string* problem) {
  // This test also keeps the list index in the loop within bounds, as `at` stays below `length`.
  if (length > blocks.size() * block_bytes()) {
    *problem = "the list's " + std::to_string(blocks.size()) + " blocks hold fewer than " + std::to_string(length) +
               " bytes";
    return std::nullopt;
  }
  Bytes out;
  out.reserve(length);
  Bytes data;
  for (uint64_t at = 0; at < length; at += data_bytes()) {
    // `at` advances a page at a time and splits into list entry and page. With 64 pages of 2048
    // bytes, offset 133120 is entry 1 (131072 bytes a block) with 2048 left over, which is page 1
    // of that block.
    const uint32_t block = blocks[at / block_bytes()];
    const uint32_t page = block * pages_per_block() + static_cast<uint32_t>(at % block_bytes() / data_bytes());
    // A list entry beyond the chip is reported as unreadable without being read. `this->` is
    // needed because the parameter hides the method of the same name.
    const PageState state = block < this->blocks() ? Read(page, &data) : PageState::kUnreadable;
    // Read leaves the buffer unspecified for an erased page, so the 0xFF bytes are filled in here.
    if (state == PageState::kErased) data.assign(data_bytes(), 0xFF);
    if (state == PageState::kUncorrectable || state == PageState::kUnreadable) {
      *problem = "page " + std::to_string(page) + " (block " + std::to_string(block) + ") " +
                 (state == PageState::kUncorrectable ? "does not decode" : "is unreadable");
      return std::nullopt;
    }
    // The last page is cut to what is still wanted: 5000 bytes from 2048-byte pages are taken as
    // 2048, 2048 and 904.
    out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(data_bytes(), length - at)));
  }
  return out;
}

std::string BlockRange(uint32_t first, uint32_t last) {
  return first == last ? "block " + std::to_string(first) : "blocks " + std::to_string(first) + "-" + std::to_string(last);
}

std::string BlockNames(const std::vector<uint32_t>& blocks) {
  if (blocks.empty()) return "none";
  std::string text;
  for (uint32_t b : blocks) text += (text.empty() ? "" : " ") + std::to_string(b);
  return text;
}

std::string RegistryBlocksText(const std::vector<sim::NandRegistryBlock>& blocks) {
  if (blocks.empty()) return "none";
  std::string text;
  for (const sim::NandRegistryBlock& r : blocks) {
    // The index counts from 0 and is printed from 1, so index 0 with a count of 1 reads "1 of 1".
    text += (text.empty() ? "" : "; ") + std::to_string(r.block) + " (generation " + std::to_string(r.generation) +
            ", " + std::to_string(r.index + 1) + " of " + std::to_string(r.count) + ", " + std::to_string(r.length) +
            " bytes)";
  }
  return text;
}

}  // namespace nimbrel::tools
