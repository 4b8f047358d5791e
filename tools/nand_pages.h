// The raw NAND of a module as its reader would find it, for the lab
// commands: pages read through the chip model's own read path (the i.MX7
// chip, the Vybrid flash driver) with the module's read faults, so a page
// reads to the lab as it would to the module's loader, and decoded as the
// i.MX7 BCH engine or the Vybrid flash driver decodes them; the bad-block
// marks; and the block lists of the layout record in the board's form.
// Nothing on the module changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/module.h"
#include "sim/nand/kernel_registry.h"
#include "sim/nand/nand_faults.h"
#include "sim/vybrid/flash_driver.h"

namespace nimbrel::tools {

enum class PageState { kData, kErased, kUncorrectable, kUnreadable };

// What the pages of some blocks hold.
struct BlockScan {
  uint32_t written_pages = 0;  // pages not wholly erased
  uint32_t bad_blocks = 0;     // skipped: marked bad
  std::optional<uint32_t> uncorrectable_page;
  bool unreadable = false;
};

// The layout record's lists (each up to its first 0) and its raw region:
// blocks above `last_block` are not the layout's.
struct NandLists {
  uint32_t flash_size_mb = 0;
  uint32_t last_block = 0;
  std::vector<uint32_t> image;
  std::vector<uint32_t> splash;
  std::vector<uint32_t> extra;
  std::vector<uint32_t> bad;  // Vybrid only
};

// Whether a reading meets the module's read faults (bit flips, random
// flips) or leaves them out and gives the stored bytes. The factory's
// bad-block marks are what the chip stores: every reading has them.
enum class ReadFaults { kApplied, kLeftOut };

// The module's NAND fault knobs a reading of its chip meets.
sim::NandFaults LabReadFaults(const sim::ModuleConfig& config, ReadFaults faults);

class NandPages {
 public:
  // The pages of a module on raw NAND; null with *error for another board.
  // With the faults applied the random flips start at the module's seed,
  // as they do on the module at power-on, so a run repeats.
  static std::unique_ptr<NandPages> Open(sim::Module& module, std::string* error,
                                         ReadFaults faults = ReadFaults::kApplied);
  virtual ~NandPages() = default;

  uint32_t blocks() const { return blocks_; }
  uint32_t pages_per_block() const { return pages_per_block_; }
  uint32_t data_bytes() const { return data_bytes_; }
  uint64_t block_bytes() const { return uint64_t{pages_per_block_} * data_bytes_; }
  // Data and spare bytes of a raw page.
  virtual uint32_t raw_page_bytes() const = 0;

  // The raw page as a read senses it (data and spare bytes in the chip's
  // order); false when it cannot be read.
  virtual bool RawPage(uint32_t page, std::vector<uint8_t>* raw) = 0;

  // The page's data bytes when it decodes (kData); erased, uncorrectable or
  // unreadable otherwise (then *data is unspecified).
  virtual PageState Read(uint32_t page, std::vector<uint8_t>* data) = 0;
  // Marked bad in its first page's spare bytes (or unreadable).
  virtual bool BlockBad(uint32_t block) = 0;
  // The layout record in the BSP data area; false with *error when there is
  // none.
  virtual bool Lists(NandLists* lists, std::string* error) = 0;

  // The block's first page when it decodes.
  std::optional<std::vector<uint8_t>> FirstPage(uint32_t block);
  // Whether the first page decodes and starts with `prefix`.
  bool StartsWith(uint32_t block, const void* prefix, size_t length);
  // Blocks first..last, bad ones counted and passed over.
  BlockScan Scan(uint32_t first_block, uint32_t last_block);
  // The good blocks of first..last, in order: the blocks a bootloader
  // writer fills.
  std::vector<uint32_t> GoodBlocks(uint32_t first, uint32_t last);
  // The config block as the board's reader searches for it: the first good
  // block of its area whose first page starts with the marker (on the
  // Vybrid a first page that does not read ends the search). On the i.MX7
  // the record's pages, programmed in page order into the one block, must
  // all be there: a cut leaves none or a torn one, which is no config block.
  struct ConfigSearch {
    uint32_t block = 0;    // 0 when none
    bool damaged = false;  // the search met a page that does not decode, or a torn block
    std::string why;       // when none
  };
  virtual ConfigSearch FindConfigBlock() = 0;
  // The regions the bootloader writer fills, each copy from the first good
  // block of its region on.
  struct BootloaderCopy {
    const char* name;
    uint32_t first, last;
  };
  virtual std::vector<BootloaderCopy> BootloaderCopies() const = 0;
  // The registry image the kernel would load at its start; nullopt with
  // *why when there is none.
  virtual std::optional<std::string> RegistryImage(std::string* why) = 0;
  // The blocks of the kernel's registry area that begin with RegistryMagic,
  // with their headers, as the kernel finds them.
  virtual std::vector<sim::NandRegistryBlock> RegistryBlocks() = 0;
  // The Vybrid flash driver the pages are read through (its boot ROM model
  // reads through it too); null on the i.MX7.
  virtual sim::VybridFlashDriver* flash_driver() { return nullptr; }
  // `length` bytes laid down flat in `blocks` in list order, as the
  // block-list writers lay them; nullopt with *problem naming the first
  // page that does not decode (an erased page reads as 0xFF).
  std::optional<std::vector<uint8_t>> ListBytes(const std::vector<uint32_t>& blocks, uint64_t length,
                                                std::string* problem);

 protected:
  NandPages(uint32_t blocks, uint32_t pages_per_block, uint32_t data_bytes)
      : blocks_(blocks), pages_per_block_(pages_per_block), data_bytes_(data_bytes) {}

 private:
  uint32_t blocks_;
  uint32_t pages_per_block_;
  uint32_t data_bytes_;
};

// "blocks 4-15", "block 7", and a list as "33 34 35" (or "none").
std::string BlockRange(uint32_t first, uint32_t last);
std::string BlockNames(const std::vector<uint32_t>& blocks);
// "33 (generation 0, 1 of 1, 712 bytes); 34 (...)", or "none".
std::string RegistryBlocksText(const std::vector<sim::NandRegistryBlock>& blocks);

}  // namespace nimbrel::tools
