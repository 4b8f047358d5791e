/*
 * Drives the chip through command, address and data cycles to erase, program and read whole pages,
 * with the BCH code words computed here instead of by the controller model. Writing swaps one data
 * byte with metadata byte 0 before encoding, and reading undoes the swap after correction. Page
 * and block numbers are checked before the first bus cycle.
 */
#include "sim/nand/kernel_nand.h"

#include <cstring>

#include "sim/nand/bch_engine.h"
#include "sim/nand/bch_layout.h"
#include "src/imx7/cspnand.h"

namespace nimbrel::sim {
namespace {

constexpr uint8_t kCommandRead = 0x00;
constexpr uint8_t kCommandReadStart = 0x30;
constexpr uint8_t kCommandProgram = 0x80;
constexpr uint8_t kCommandProgramStart = 0x10;
constexpr uint8_t kCommandErase = 0x60;
constexpr uint8_t kCommandEraseStart = 0xD0;
constexpr uint8_t kCommandStatus = 0x70;

}  // namespace

// Sends five cycles, low byte first: two of column, three of page. Column 2048 (0x0800) goes out
// as 0x00, 0x08.
void KernelNand::PageAddress(uint32_t page, uint32_t column) {
  const uint8_t address[] = {static_cast<uint8_t>(column), static_cast<uint8_t>(column >> 8), static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8),
                             static_cast<uint8_t>(page >> 16)};
  for (uint8_t byte : address) chip_.Address(byte);
}

bool KernelNand::Status() {
  uint8_t status = 0;
  chip_.Command(kCommandStatus);
  chip_.ReadData(&status, 1);
  return (status & NandChip::kStatusFail) == 0;
}

bool KernelNand::EraseBlock(uint32_t block) {
  if (block >= blocks()) return false;
  const uint32_t row = block * NandChip::kPagesPerBlock;
  chip_.Command(kCommandErase);
  for (int shift = 0; shift < 24; shift += 8) chip_.Address(static_cast<uint8_t>(row >> shift));
  chip_.Command(kCommandEraseStart);
  return Status();
}

bool KernelNand::ProgramPage(uint32_t page, const uint8_t* data) {
  if (page >= chip_.pages()) return false;
  const BchLayout layout = BchLayout::Default();
  uint8_t payload[NandChip::kDataBytes];
  std::memcpy(payload, data, sizeof payload);
  uint8_t metadata[kNandMetadataBytes];
  std::memset(metadata, 0xFF, sizeof metadata);
  // Data byte 1999 is byte 463 of chunk 3, which starts at raw byte 1585, so it lands on raw byte
  // 2048, where FactoryBad looks for the marker. The swap puts 0xFF there; without it ordinary
  // data could make a block look bad. The copy above leaves the caller's buffer unchanged.
  std::swap(payload[BBM_SWAP_OFFSET], metadata[0]);
  uint8_t raw[NandChip::kPageBytes];
  BchEngine::EncodeCodeWords(layout, payload, metadata, raw);
  chip_.Command(kCommandProgram);
  PageAddress(page);
  chip_.WriteData(raw, sizeof raw);
  chip_.Command(kCommandProgramStart);
  return Status();
}

bool KernelNand::ReadPage(uint32_t page, uint8_t* data) {
  if (page >= chip_.pages()) return false;
  uint8_t raw[NandChip::kPageBytes];
  chip_.Command(kCommandRead);
  PageAddress(page);
  chip_.Command(kCommandReadStart);
  chip_.ReadData(raw, sizeof raw);
  const BchLayout layout = BchLayout::Default();
  for (uint32_t k = 0; k < layout.chunks; ++k) {
    uint8_t* word = raw + layout.CodeWordStart(k);
    const uint8_t status = BchEngine::DecodeCodeWord(word, layout.MessageBytes(k), word + layout.MessageBytes(k));
    // Chunks before the failing one have already been copied, so on false `data` may be partly
    // filled.
    if (status == BchEngine::kChunkUncorrectable) return false;
    const uint32_t data_bytes = k == 0 ? layout.chunk0_bytes : layout.chunkn_bytes;
    std::memcpy(data + layout.PayloadOffset(k), word + (k == 0 ? layout.metadata_bytes : 0), data_bytes);
  }
  data[BBM_SWAP_OFFSET] = raw[0];
  return true;
}

bool KernelNand::FactoryBad(uint32_t block) {
  // A block beyond the chip counts as bad, so a caller does not try to use it.
  if (block >= blocks()) return true;
  uint8_t marker = 0xFF;
  chip_.Command(kCommandRead);
  PageAddress(block * NandChip::kPagesPerBlock, NandChip::kMarkerByte);
  chip_.Command(kCommandReadStart);
  chip_.ReadData(&marker, 1);
  return marker != 0xFF;
}

}  // namespace nimbrel::sim
