/*
 * Prints one already sensed Vybrid page chunk by chunk, then its bad-block mark. The data chunks
 * lie together at the front of the page and their parity lies together in the spare area, so two
 * pointers step through the page in parallel. The page is taken by value, since decoding is handed
 * writable pointers into it.
 */
#include "tools/nand_page_vybrid.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/nand/bch_code.h"

namespace nimbrel::tools {

void PrintVybridPage(const sim::VybridFlashDriver& driver, std::vector<uint8_t> raw, uint64_t page) {
  const sim::FlashGeometry& g = driver.geometry();
  std::printf("page 0x%llx (block %llu, page %llu): flash driver page\n", static_cast<unsigned long long>(page),
              static_cast<unsigned long long>(page / g.pages_per_block),
              static_cast<unsigned long long>(page % g.pages_per_block));
  const sim::Bch8Code& code = sim::Bch8Code::Instance();
  uint8_t* parity = raw.data() + driver.ParityOffset();
  for (uint32_t c = 0; c < driver.chunks(); ++c) {
    uint8_t* data = raw.data() + c * sim::VybridFlashDriver::kChunkBytes;
    uint8_t* word = parity + c * sim::VybridFlashDriver::kParityBytes;
    const auto all_ff = [](const uint8_t* p, size_t n) {
      return std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
    };
    std::string verdict;
    // Data and parity must both be all 0xFF to count as erased; a single cleared bit sends the
    // chunk to the decoder instead.
    if (all_ff(data, sim::VybridFlashDriver::kChunkBytes) && all_ff(word, sim::VybridFlashDriver::kParityBytes)) {
      verdict = "erased";
    } else {
      const int corrected = code.Decode(data, sim::VybridFlashDriver::kChunkBytes, word);
      verdict = corrected < 0    ? "uncorrectable"
                : corrected == 0 ? "clean"
                                 : std::to_string(corrected) + (corrected == 1 ? " bit corrected" : " bits corrected");
    }
    // Spare offsets count from the end of the data: with parity from spare byte 12 and 13 bytes a
    // chunk, chunk 1 is data 512-1023 with parity at spare 25.
    std::printf("chunk %u (data %u-%u, parity at spare %u): %s\n", c, c * sim::VybridFlashDriver::kChunkBytes,
                (c + 1) * sim::VybridFlashDriver::kChunkBytes - 1,
                driver.ParityOffset() - g.data_bytes + c * sim::VybridFlashDriver::kParityBytes, verdict.c_str());
  }
  const uint8_t* mark = raw.data() + g.data_bytes;
  // The mark counts on a block's first page alone; on other pages the bytes are shown without a
  // conclusion.
  std::printf("bad-block mark (spare 0-3): %02x %02x %02x %02x%s\n", mark[0], mark[1], mark[2], mark[3],
              page % g.pages_per_block == 0 && mark[0] != 0xFF ? " (block marked bad)" : "");
}

}  // namespace nimbrel::tools
