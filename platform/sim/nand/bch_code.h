// The ECC code of the simulated BCH engine: a binary BCH code over GF(2^13)
// (primitive polynomial x^13 + x^4 + x^3 + x + 1) that corrects up to 8 bit
// errors per chunk with 104 parity bits. A chunk's bits are taken byte by
// byte, most significant bit first; its parity is the remainder of
// m(x) * x^104 modulo the generator (the product of the minimal polynomials of
// alpha^1, alpha^3, ..., alpha^15), stored most significant bit first.
//
// The remainder is found in one of these ways, all with the same bits (the
// dividers): byte tables, 8 bytes a step, on every CPU; or carry-less
// multiplication, where every 64-bit piece of the chunk is multiplied by
// x^e mod g for its distance e from the end of the code word and the sum
// reduced once: 16 bytes an instruction pair (PCLMULQDQ on x86-64, PMULL on
// an ARMv8 build with the crypto extension), or 32 (VPCLMULQDQ with AVX2 on
// x86-64). Instance() takes the widest the CPU has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nimbrel::sim {

class Bch8Code {
 public:
  static constexpr size_t kParityBytes = 13;
  static constexpr int kMaxCorrectable = 8;
  // The longest chunk the code covers: a code word has at most 8191 bits.
  static constexpr size_t kMaxDataBytes = (8191 - 8 * kParityBytes) / 8;

  enum class Divider { kTable, kCarryless, kCarrylessWide };

  // The code with the fastest divider this CPU has. The tables are built on
  // first use; safe to call from any thread.
  static const Bch8Code& Instance();
  // The code with the given divider (tests and benches run each), or null
  // when this CPU or build has no such carry-less multiplication.
  static const Bch8Code* WithDivider(Divider divider);
  Divider divider() const { return divider_; }

  // `length` is at most kMaxDataBytes.
  void Encode(const uint8_t* data, size_t length, uint8_t parity[kParityBytes]) const;

  // Corrects data and parity in place and returns the number of bits
  // corrected (0..8), or -1 when the word is uncorrectable or longer than the
  // code covers (data and parity are then unchanged). A result of 0..8 always
  // leaves a code word.
  int Decode(uint8_t* data, size_t length, uint8_t parity[kParityBytes]) const;

 private:
  // The 104-bit remainder, coefficient of x^103 in bit 63 of `hi`, x^0 in bit
  // 24 of `lo`; the low 24 bits of `lo` stay 0.
  struct Remainder {
    uint64_t hi = 0;
    uint64_t lo = 0;
  };
  static constexpr int kFieldOrder = 8191;  // non-zero elements of GF(2^13)
  static constexpr int kParityBits = 8 * kParityBytes;
  static constexpr int kOddSyndromes = kMaxCorrectable;

  // 64-bit pieces of the longest chunk, rounded up to whole 16-byte blocks.
  static constexpr int kPieces = 2 * ((kMaxDataBytes + 15) / 16);

  explicit Bch8Code(Divider divider);
  Remainder Divide(const uint8_t* data, size_t length) const;
  Remainder DivideByTables(const uint8_t* data, size_t length) const;
  uint16_t Multiply(uint16_t a, uint16_t b) const;
  // Fills `locator` (coefficient i at index i) and returns its degree, or -1
  // when no locator of at most 8 errors fits the syndromes.
  int FindLocator(const uint16_t syndromes[2 * kMaxCorrectable + 1],
                  uint16_t locator[kMaxCorrectable + 1]) const;
  // value <- value^2 modulo sigma (monic, of the given degree).
  void SquareModulo(uint16_t value[kMaxCorrectable], const uint16_t sigma[kMaxCorrectable + 1],
                    int degree) const;
  // Bit offsets (from the first bit of the word) of the locator's roots
  // within a word of `bits` bits; returns how many were found.
  int FindErrorBits(const uint16_t locator[kMaxCorrectable + 1], int degree, int bits,
                    int error_bits[kMaxCorrectable]) const;

  std::array<uint16_t, 2 * kFieldOrder> exp_{};  // alpha^i, twice over so sums of logs need no wrap
  std::array<uint16_t, kFieldOrder + 1> log_{};
  // Byte k (0 = most significant) of an 8-byte step: its contribution to the
  // remainder.
  std::array<std::array<Remainder, 256>, 8> step_tables_{};
  const Divider divider_;
  // For the carry-less divider, in the order its 16-byte loads want them:
  // per block of pieces 2b (the later 8 bytes) and 2b + 1, the low 64 bits
  // of x^(104 + 64 * piece) mod g for both, then their high 40 bits.
  alignas(32) std::array<uint64_t, 2 * kPieces> piece_powers_{};
  // floor(x^167 / g) (64 bits), then g - x^104 as low 64 and high 40 bits:
  // the reduction of a sum of up to 167 bits.
  std::array<uint64_t, 3> reduction_{};
  // alpha^(j * e) for parity exponent e and odd j = 1, 3, ..., 15.
  std::array<std::array<uint16_t, kOddSyndromes>, kParityBits> parity_syndromes_{};
};

}  // namespace nimbrel::sim
