// An encoder of the chunk ECC code written apart from the simulator's, so the
// two cannot share a mistake: field products by shift and add, the generator
// multiplied out from all its roots (alpha^1 .. alpha^16 closed under
// squaring) over GF(2^13), and division one message bit at a time.
#pragma once

#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace nimbrel::testing {

// The number of bits in which two byte strings of `length` bytes differ.
inline int BitDistance(const uint8_t* a, const uint8_t* b, size_t length) {
  int distance = 0;
  for (size_t i = 0; i < length; ++i) distance += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return distance;
}

class BchReference {
 public:
  static constexpr int kParityBits = 104;

  BchReference() {
    std::set<int> roots;
    for (int j = 1; j <= 16; ++j) {
      for (int e = j; roots.insert(e).second; e = 2 * e % kFieldOrder) {}
    }
    std::vector<uint16_t> product = {1};
    for (int e : roots) {
      const uint16_t root = Power(e);
      product.push_back(0);
      for (size_t i = product.size() - 1; i > 0; --i) {
        product[i] = static_cast<uint16_t>(product[i - 1] ^ FieldMultiply(product[i], root));
      }
      product[0] = FieldMultiply(product[0], root);
    }
    binary_ = product.size() == kParityBits + 1;
    for (size_t k = 0; k < product.size() && k <= kParityBits; ++k) {
      if (product[k] > 1) binary_ = false;
      generator_[k] = product[k] == 1;
      if (k < kParityBits) feedback_taps_[k] = generator_[k];
    }
  }

  // Whether the product of (x + r) came out with coefficients 0 and 1 only
  // and degree 104, as a generator over GF(2) must.
  bool generator_is_binary() const { return binary_; }
  const std::bitset<kParityBits + 1>& generator() const { return generator_; }

  std::vector<uint8_t> Parity(const uint8_t* data, size_t length) const {
    std::bitset<kParityBits> reg;
    for (size_t i = 0; i < length; ++i) {
      for (int b = 7; b >= 0; --b) {
        const bool feedback = reg[kParityBits - 1] ^ ((data[i] >> b) & 1);
        reg <<= 1;
        if (feedback) reg ^= feedback_taps_;
      }
    }
    std::vector<uint8_t> parity(kParityBits / 8, 0);
    for (int q = 0; q < kParityBits; ++q) {
      if (reg[kParityBits - 1 - q]) parity[q / 8] |= static_cast<uint8_t>(0x80 >> (q % 8));
    }
    return parity;
  }

  bool IsCodeWord(const uint8_t* data, size_t length, const uint8_t* parity) const {
    return Parity(data, length) == std::vector<uint8_t>(parity, parity + kParityBits / 8);
  }

 private:
  static constexpr int kFieldOrder = 8191;

  static uint16_t FieldMultiply(uint16_t a, uint16_t b) {
    uint32_t p = 0;
    for (int i = 12; i >= 0; --i) {
      p <<= 1;
      if (p & 0x2000) p ^= 0x201B;
      if ((b >> i) & 1) p ^= a;
    }
    return static_cast<uint16_t>(p);
  }

  static uint16_t Power(int e) {
    uint16_t result = 1;
    for (int i = 0; i < e; ++i) result = FieldMultiply(result, 2);
    return result;
  }

  std::bitset<kParityBits + 1> generator_;
  std::bitset<kParityBits> feedback_taps_;  // g(x) - x^104
  bool binary_ = false;
};

}  // namespace nimbrel::testing
