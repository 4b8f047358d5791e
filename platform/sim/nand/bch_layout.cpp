/*
 * Turns the two layout register values into a BchLayout, or into an error text when the engine
 * cannot run them.
 */
#include "sim/nand/bch_layout.h"

#include <cstdio>

#include "src/imx7/bch_registers.h"

namespace nimbrel::sim {

bool BchLayout::Decode(uint32_t layout0, uint32_t layout1, BchLayout* layout, std::string* why) {
  const uint32_t further = BF_BCH_FLASH0LAYOUT0_NBLOCKS.Get(layout0);
  // NBLOCKS counts the chunks after chunk 0, and data sizes are in 4-byte units: 3 gives 4 chunks,
  // 128 gives 512 bytes.
  BchLayout decoded{BF_BCH_FLASH0LAYOUT0_META_SIZE.Get(layout0), BF_BCH_FLASH0LAYOUT0_DATA0_SIZE.Get(layout0) * 4,
                    BF_BCH_FLASH0LAYOUT1_DATAN_SIZE.Get(layout1) * 4, further + 1,
                    BF_BCH_FLASH0LAYOUT1_PAGE_SIZE.Get(layout1)};
  char text[160];
  const uint32_t ecc0 = BF_BCH_FLASH0LAYOUT0_ECC0.Get(layout0);
  const uint32_t eccn = BF_BCH_FLASH0LAYOUT1_ECCN.Get(layout1);
  if (ecc0 != BV_BCH_ECC_8_BITS || eccn != BV_BCH_ECC_8_BITS || (layout0 & BM_BCH_FLASH0LAYOUT0_GF13_0_GF14_1) ||
      (layout1 & BM_BCH_FLASH0LAYOUT1_GF13_0_GF14_1)) {
    std::snprintf(text, sizeof text, "layout 0x%08x/0x%08x asks for a code other than 8 bits over GF(2^13)", layout0,
                  layout1);
    *why = text;
    return false;
  }
  // chunkn_bytes matters only with further chunks. The default layout codes 535 + 3 * 525 = 2110
  // bytes, which fits 2160.
  if (decoded.chunks > kMaxChunks || decoded.chunk0_bytes == 0 || (further != 0 && decoded.chunkn_bytes == 0) ||
      decoded.CodedBytes() > decoded.page_bytes) {
    std::snprintf(text, sizeof text, "layout 0x%08x/0x%08x does not fit its %u-byte page", layout0, layout1,
                  decoded.page_bytes);
    *why = text;
    return false;
  }
  *layout = decoded;
  return true;
}

}  // namespace nimbrel::sim
