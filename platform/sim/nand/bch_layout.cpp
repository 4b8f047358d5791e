/*
 * Unpacks the two layout registers into byte counts and checks them in a local copy, so a refused
 * layout leaves *layout as it was and puts the reason in *why.
 */
#include "sim/nand/bch_layout.h"

#include <cstdio>

namespace nimbrel::sim {
namespace {

// Fields shared by both layout registers.
constexpr uint32_t kEccShift = 11, kEccMask = 0x1F;  // strength / 2
constexpr uint32_t kGf14Bit = 1u << 10;
constexpr uint32_t kDataSizeMask = 0x3FF;  // in 4-byte units
constexpr uint32_t kEccFor8Bits = 4;

}  // namespace

bool BchLayout::Decode(uint32_t layout0, uint32_t layout1, BchLayout* layout, std::string* why) {
  const uint32_t further = layout0 >> 24;
  // Sizes are in 4-byte units and the count leaves out chunk 0: 0x030A2080 gives 10 metadata
  // bytes, 0x80 * 4 = 512 data bytes and 3 + 1 = 4 chunks.
  BchLayout decoded{(layout0 >> 16) & 0xFF, (layout0 & kDataSizeMask) * 4, (layout1 & kDataSizeMask) * 4,
                    further + 1, layout1 >> 16};
  char text[160];
  const uint32_t ecc0 = (layout0 >> kEccShift) & kEccMask;
  const uint32_t eccn = (layout1 >> kEccShift) & kEccMask;
  if (ecc0 != kEccFor8Bits || eccn != kEccFor8Bits || (layout0 & kGf14Bit) || (layout1 & kGf14Bit)) {
    std::snprintf(text, sizeof text, "layout 0x%08x/0x%08x asks for a code other than 8 bits over GF(2^13)", layout0,
                  layout1);
    *why = text;
    return false;
  }
  // A layout of chunk 0 alone may leave the further chunk size at 0.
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
