// Where the BCH engine puts each ECC code word in a raw NAND page, decoded
// from its FLASH0LAYOUT0/1 registers.
//
// Design note: the page of the one part of the module (2048 + 112 bytes)
// with the layout the driver programs (0x030A2080, 0x08702080):
//
//   raw byte   0       10          522      535         1047     1060 ...
//              | meta  | data 0-511 | par 0  | data 512.. | par 1  | ...
//              +-------+------------+--------+------------+--------+
//   code word 0 = metadata + chunk 0 (522 bytes) + 13 parity bytes;
//   code words 1-3 = one 512-byte chunk + 13 parity bytes each;
//   bytes 2110-2159 carry no code word and are written as 0xFF.
//
// Parity is 8 x 13 = 104 bits per code word (t = 8 over GF(2^13)).
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel::sim {

struct BchLayout {
  static constexpr uint32_t kParityBytes = 13;
  static constexpr uint32_t kMaxChunks = 16;

  uint32_t metadata_bytes;
  uint32_t chunk0_bytes;  // data bytes of chunk 0
  uint32_t chunkn_bytes;  // data bytes of each further chunk
  uint32_t chunks;        // chunk 0 included
  uint32_t page_bytes;

  // Code word k: its first raw byte, its message length (metadata + data
  // for k = 0) and where its data lies in the payload.
  uint32_t CodeWordStart(uint32_t k) const {
    return k == 0 ? 0 : metadata_bytes + chunk0_bytes + kParityBytes + (k - 1) * (chunkn_bytes + kParityBytes);
  }
  uint32_t MessageBytes(uint32_t k) const { return k == 0 ? metadata_bytes + chunk0_bytes : chunkn_bytes; }
  // Chunk k's data bytes, and where they lie in the raw page.
  uint32_t DataBytes(uint32_t k) const { return k == 0 ? chunk0_bytes : chunkn_bytes; }
  uint32_t DataStart(uint32_t k) const { return CodeWordStart(k) + (k == 0 ? metadata_bytes : 0); }
  uint32_t PayloadOffset(uint32_t k) const { return k == 0 ? 0 : chunk0_bytes + (k - 1) * chunkn_bytes; }
  uint32_t PayloadBytes() const { return chunk0_bytes + (chunks - 1) * chunkn_bytes; }
  uint32_t CodedBytes() const { return CodeWordStart(chunks); }

  // The layout of the module's part.
  static BchLayout Default() { return {10, 512, 512, 4, 2160}; }

  // Decodes the two layout registers. False, with *why, for what the model
  // cannot run: another strength than 8 bits, the 14-bit field, a chunk of
  // no bytes, no chunk or more than 16, or code words that do not fit the
  // page.
  static bool Decode(uint32_t layout0, uint32_t layout1, BchLayout* layout, std::string* why);
};

}  // namespace nimbrel::sim
