// The chunk ECC code done the textbook way, written apart from the
// simulator's so the two cannot share a mistake: field products by shift and
// add, the generator multiplied out from all its roots (alpha^1 .. alpha^16
// closed under squaring) over GF(2^13), and division one message bit at a
// time (a bit-serial LFSR). The decoder evaluates the 16 syndromes bit by
// bit, finds the error locator by Berlekamp-Massey and its roots by a Chien
// search over every bit of the word.
#pragma once

#include <algorithm>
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

  // Corrects data and parity in place and returns the number of bits
  // corrected (0..8), or -1 (nothing changed) when no code word lies within
  // 8 bits or the word is longer than the code.
  int Decode(uint8_t* data, size_t length, uint8_t* parity) const {
    const size_t bits = 8 * length + kParityBits;
    if (bits > kFieldOrder) return -1;
    // Bit b of the word (from its first) is the coefficient of x^(bits-1-b).
    const auto bit_at = [&](size_t b) {
      const uint8_t byte = b < 8 * length ? data[b / 8] : parity[b / 8 - length];
      return (byte >> (7 - b % 8)) & 1;
    };
    uint16_t syndromes[2 * kT + 1] = {};
    bool clean = true;
    for (int j = 1; j <= 2 * kT; ++j) {
      const uint16_t root = Power(j);
      uint16_t s = 0;
      for (size_t b = 0; b < bits; ++b) s = static_cast<uint16_t>(FieldMultiply(s, root) ^ bit_at(b));
      syndromes[j] = s;
      clean &= s == 0;
    }
    if (clean) return 0;

    // Berlekamp-Massey: the shortest LFSR (connection polynomial lambda)
    // that generates S1..S16.
    std::vector<uint16_t> lambda = {1}, previous = {1};
    int length_lfsr = 0, shift = 1;
    uint16_t previous_discrepancy = 1;
    for (int n = 0; n < 2 * kT; ++n) {
      uint16_t d = syndromes[n + 1];
      for (int i = 1; i <= length_lfsr && i < static_cast<int>(lambda.size()); ++i) {
        d ^= FieldMultiply(lambda[i], syndromes[n + 1 - i]);
      }
      if (d == 0) {
        ++shift;
        continue;
      }
      const uint16_t scale = FieldMultiply(d, Inverse(previous_discrepancy));
      std::vector<uint16_t> next = lambda;
      if (next.size() < previous.size() + shift) next.resize(previous.size() + shift, 0);
      for (size_t i = 0; i < previous.size(); ++i) next[i + shift] ^= FieldMultiply(scale, previous[i]);
      if (2 * length_lfsr <= n) {
        previous = lambda;
        length_lfsr = n + 1 - length_lfsr;
        previous_discrepancy = d;
        shift = 1;
      } else {
        ++shift;
      }
      lambda = next;
    }
    while (lambda.size() > 1 && lambda.back() == 0) lambda.pop_back();
    const int degree = static_cast<int>(lambda.size()) - 1;
    if (degree != length_lfsr || degree > kT) return -1;

    // Chien search: an error at exponent e (bit bits-1-e) makes
    // lambda(alpha^-e) zero.
    std::vector<size_t> errors;
    const uint16_t step = Inverse(2);
    uint16_t x = 1;  // alpha^-e
    for (size_t e = 0; e < bits; ++e, x = FieldMultiply(x, step)) {
      uint16_t sum = 0, term = 1;
      for (int i = 0; i <= degree; ++i) {
        sum ^= FieldMultiply(lambda[i], term);
        term = FieldMultiply(term, x);
      }
      if (sum == 0) errors.push_back(bits - 1 - e);
    }
    if (static_cast<int>(errors.size()) != degree) return -1;
    std::vector<uint8_t> fixed_data(data, data + length), fixed_parity(parity, parity + kParityBits / 8);
    for (size_t b : errors) {
      uint8_t& byte = b < 8 * length ? fixed_data[b / 8] : fixed_parity[b / 8 - length];
      byte ^= static_cast<uint8_t>(0x80 >> (b % 8));
    }
    // More than 8 errors can still give a locator that splits; only a code
    // word is a correction.
    if (!IsCodeWord(fixed_data.data(), length, fixed_parity.data())) return -1;
    std::copy(fixed_data.begin(), fixed_data.end(), data);
    std::copy(fixed_parity.begin(), fixed_parity.end(), parity);
    return degree;
  }

 private:
  static constexpr int kFieldOrder = 8191;
  static constexpr int kT = 8;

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

  // a^(2^13 - 2) = a^-1 for non-zero a, by square and multiply.
  static uint16_t Inverse(uint16_t a) {
    uint16_t result = 1;
    for (int bit = 12; bit >= 0; --bit) {
      result = FieldMultiply(result, result);
      if (((kFieldOrder - 1) >> bit) & 1) result = FieldMultiply(result, a);
    }
    return result;
  }

  std::bitset<kParityBits + 1> generator_;
  std::bitset<kParityBits> feedback_taps_;  // g(x) - x^104
  bool binary_ = false;
};

}  // namespace nimbrel::testing
