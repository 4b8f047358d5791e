// The simulated kernel's own access to the i.MX7 NAND: the pages it keeps
// (the factory's config block, the persistent registry) are ECC pages in
// the form the driver reads -- the BCH code words of the module's layout
// (bch_layout.h), data byte 1999 swapped with metadata byte 0, SectorInfo
// of 0xFF bytes in metadata bytes 2-9 -- driven through the chip's bus
// cycles, so its faults and its power cut apply to the kernel as to the
// driver.
#pragma once

#include <cstdint>

#include "sim/nand/kernel_registry.h"
#include "sim/nand/nand_chip.h"

namespace nimbrel::sim {

class KernelNand : public KernelPages {
 public:
  static constexpr uint32_t kBlockBytes = NandChip::kPagesPerBlock * NandChip::kDataBytes;

  explicit KernelNand(NandChip& chip) : chip_(chip) {}

  uint32_t pages_per_block() const override { return NandChip::kPagesPerBlock; }
  uint32_t data_bytes() const override { return NandChip::kDataBytes; }
  // Erase and program (NandChip::kDataBytes bytes); false when the chip
  // reports FAIL.
  bool EraseBlock(uint32_t block) override;
  bool ProgramPage(uint32_t page, const uint8_t* data) override;
  // The page's data, corrected. An erased page reads as 0xFF bytes; false
  // when a code word cannot be corrected or the page is beyond the chip.
  bool ReadPage(uint32_t page, uint8_t* data) override;
  // Whether the block's first page carries the factory bad-block marker
  // (anything but 0xFF at raw byte 2048).
  bool FactoryBad(uint32_t block);
  bool MarkedBad(uint32_t block) override { return FactoryBad(block); }

  uint32_t blocks() const { return chip_.pages() / NandChip::kPagesPerBlock; }

 private:
  bool Status();
  void PageAddress(uint32_t page, uint32_t column = 0);

  NandChip& chip_;
};

}  // namespace nimbrel::sim
