// The fault knobs of the i.MX7 NAND hardware: each makes one failure of the
// chip, the DMA or the ECC engine happen on demand. Held by NandHardware and
// read by the models on every operation, so a test may change them at any
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace nimbrel::sim {

struct NandBitFlip {
  uint32_t page;  // raw page number
  uint32_t byte;  // 0..2159 within the raw page
  uint8_t bit;    // 0..7
  bool operator==(const NandBitFlip&) const = default;
};

struct NandFaults {
  // Factory-marked bad blocks: byte 2048 of the block's first page reads 0.
  std::vector<uint32_t> bad_blocks;
  // Blocks whose page programs, or whose erase, end with status FAIL and
  // leave the block unchanged.
  std::vector<uint32_t> program_fails;
  std::vector<uint32_t> erase_fails;
  // Bits flipped on every read of that raw byte.
  std::vector<NandBitFlip> flips;
  // On every read of a programmed page (one not all 0xFF), this many
  // distinct random bits flipped in each ECC code word, drawn from a
  // generator seeded with random_seed, so a run repeats.
  uint32_t random_flips_per_chunk = 0;
  uint64_t random_seed = 1;
  // The read-ID answer, when not empty (at most 6 bytes; the rest read 0).
  std::vector<uint8_t> id;
  // A started chain is never walked: it never completes.
  bool dma_stall = false;
  // The chip's ready line never rises.
  bool never_ready = false;
  // The BCH completion flag never rises.
  bool bch_no_complete = false;
  // The soft-reset handshakes of the APBH and GPMI never finish: the clock
  // gate bit never follows the soft-reset bit.
  bool reset_stuck = false;
};

}  // namespace nimbrel::sim
