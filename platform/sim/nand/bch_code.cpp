#include "sim/nand/bch_code.h"

#include <cstring>
#include <vector>

namespace nimbrel::sim {
namespace {

constexpr uint32_t kPrimitivePolynomial = 0x201B;  // x^13 + x^4 + x^3 + x + 1
constexpr uint32_t kFieldSize = 8192;
constexpr int kSyndromes = 2 * Bch8Code::kMaxCorrectable;

uint64_t LoadBigEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

const Bch8Code& Bch8Code::Instance() {
  static const Bch8Code code;
  return code;
}

Bch8Code::Bch8Code() {
  uint32_t element = 1;
  for (int i = 0; i < kFieldOrder; ++i) {
    exp_[i] = exp_[i + kFieldOrder] = static_cast<uint16_t>(element);
    log_[element] = static_cast<uint16_t>(i);
    element <<= 1;
    if (element & kFieldSize) element ^= kPrimitivePolynomial;
  }

  // The generator over GF(2), coefficient k at index k: the product of the
  // minimal polynomials of alpha^j, each the product of (x + alpha^c) over the
  // cyclotomic coset of j.
  std::vector<uint8_t> generator = {1};
  for (int j = 1; j < kSyndromes; j += 2) {
    std::vector<uint16_t> minimal = {1};
    int c = j;
    do {
      minimal.push_back(0);
      for (size_t i = minimal.size() - 1; i > 0; --i) {
        minimal[i] = minimal[i - 1] ^ Multiply(minimal[i], exp_[c]);
      }
      minimal[0] = Multiply(minimal[0], exp_[c]);
      c = 2 * c % kFieldOrder;
    } while (c != j);
    std::vector<uint8_t> product(generator.size() + minimal.size() - 1, 0);
    for (size_t a = 0; a < generator.size(); ++a) {
      for (size_t b = 0; b < minimal.size(); ++b) {
        product[a + b] ^= static_cast<uint8_t>(generator[a] & minimal[b]);
      }
    }
    generator = product;
  }

  // x^k mod g for k up to the highest power an 8-byte step reaches.
  constexpr int kHighestPower = kParityBits + 63;
  std::vector<Remainder> powers(kHighestPower + 1);
  for (int k = 0; k < kParityBits; ++k) {
    const int bit = 24 + k;
    if (bit >= 64) powers[k].hi = uint64_t{1} << (bit - 64);
    else powers[k].lo = uint64_t{1} << bit;
  }
  Remainder reduction;  // g(x) - x^104
  for (int k = 0; k < kParityBits; ++k) {
    if (generator[k]) {
      const int bit = 24 + k;
      if (bit >= 64) reduction.hi |= uint64_t{1} << (bit - 64);
      else reduction.lo |= uint64_t{1} << bit;
    }
  }
  for (int k = kParityBits; k <= kHighestPower; ++k) {
    const Remainder& previous = powers[k - 1];
    Remainder next{(previous.hi << 1) | (previous.lo >> 63), previous.lo << 1};
    if (previous.hi >> 63) {
      next.hi ^= reduction.hi;
      next.lo ^= reduction.lo;
    }
    powers[k] = next;
  }
  for (int byte = 0; byte < 8; ++byte) {
    const int shift = 8 * (7 - byte);
    for (int value = 0; value < 256; ++value) {
      Remainder sum;
      for (int p = 0; p < 8; ++p) {
        if (value & (1 << p)) {
          sum.hi ^= powers[kParityBits + shift + p].hi;
          sum.lo ^= powers[kParityBits + shift + p].lo;
        }
      }
      step_tables_[byte][value] = sum;
    }
  }

  for (int e = 0; e < kParityBits; ++e) {
    for (int s = 0; s < kOddSyndromes; ++s) {
      parity_syndromes_[e][s] = exp_[(2 * s + 1) * e % kFieldOrder];
    }
  }
}

uint16_t Bch8Code::Multiply(uint16_t a, uint16_t b) const {
  if (a == 0 || b == 0) return 0;
  return exp_[log_[a] + log_[b]];
}

Bch8Code::Remainder Bch8Code::Divide(const uint8_t* data, size_t length) const {
  Remainder r;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint64_t word = r.hi ^ LoadBigEndian64(data + i);
    Remainder next{r.lo, 0};
    for (int byte = 0; byte < 8; ++byte) {
      const Remainder& part = step_tables_[byte][(word >> (56 - 8 * byte)) & 0xFF];
      next.hi ^= part.hi;
      next.lo ^= part.lo;
    }
    r = next;
  }
  for (; i < length; ++i) {
    const Remainder& part = step_tables_[7][(r.hi >> 56) ^ data[i]];
    r = {((r.hi << 8) | (r.lo >> 56)) ^ part.hi, (r.lo << 8) ^ part.lo};
  }
  return r;
}

void Bch8Code::Encode(const uint8_t* data, size_t length, uint8_t parity[kParityBytes]) const {
  const Remainder r = Divide(data, length);
  for (int i = 0; i < 8; ++i) parity[i] = static_cast<uint8_t>(r.hi >> (56 - 8 * i));
  for (int i = 0; i < 5; ++i) parity[8 + i] = static_cast<uint8_t>(r.lo >> (56 - 8 * i));
}

int Bch8Code::FindLocator(const uint16_t syndromes[kSyndromes + 1],
                          uint16_t locator[kMaxCorrectable + 1]) const {
  // Berlekamp-Massey over S1..S16. For a binary code every second
  // discrepancy is zero, so only the odd syndromes' steps are computed.
  constexpr int kTerms = 2 * kSyndromes + 1;
  uint16_t c[kTerms] = {1};
  uint16_t b[kTerms] = {1};
  int degree = 0;
  int gap = 1;
  uint16_t last_discrepancy = 1;
  for (int r = 0; r < kSyndromes; ++r) {
    uint16_t discrepancy = 0;
    if (r % 2 == 0) {
      discrepancy = syndromes[r + 1];
      for (int i = 1; i <= degree; ++i) discrepancy ^= Multiply(c[i], syndromes[r + 1 - i]);
    }
    if (discrepancy == 0) {
      ++gap;
      continue;
    }
    const uint16_t scale = exp_[log_[discrepancy] + kFieldOrder - log_[last_discrepancy]];
    uint16_t previous[kTerms];
    std::memcpy(previous, c, sizeof c);
    for (int i = 0; i + gap < kTerms; ++i) c[i + gap] ^= Multiply(scale, b[i]);
    if (2 * degree <= r) {
      degree = r + 1 - degree;
      std::memcpy(b, previous, sizeof b);
      last_discrepancy = discrepancy;
      gap = 1;
    } else {
      ++gap;
    }
  }
  if (degree > kMaxCorrectable) return -1;
  for (int i = degree + 1; i < kTerms; ++i) {
    if (c[i] != 0) return -1;
  }
  if (c[degree] == 0) return -1;
  for (int i = 0; i <= degree; ++i) locator[i] = c[i];
  return degree;
}

int Bch8Code::FindErrorBits(const uint16_t locator[kMaxCorrectable + 1], int degree, int bits,
                            int error_bits[kMaxCorrectable]) const {
  // Chien search: bit e from the end of the word is in error when
  // locator(alpha^-e) = 0. Each term's logarithm steps down by its power.
  int powers[kMaxCorrectable];
  int logs[kMaxCorrectable];
  int terms = 0;
  for (int i = 1; i <= degree; ++i) {
    if (locator[i] != 0) {
      powers[terms] = i;
      logs[terms] = log_[locator[i]];
      ++terms;
    }
  }
  int found = 0;
  for (int e = 0; e < bits; ++e) {
    uint16_t sum = 1;
    for (int k = 0; k < terms; ++k) {
      sum ^= exp_[logs[k]];
      logs[k] -= powers[k];
      if (logs[k] < 0) logs[k] += kFieldOrder;
    }
    if (sum == 0) {
      error_bits[found++] = bits - 1 - e;
      if (found == degree) break;
    }
  }
  return found;
}

int Bch8Code::Decode(uint8_t* data, size_t length, uint8_t parity[kParityBytes]) const {
  if (length > kMaxDataBytes) return -1;
  uint8_t expected[kParityBytes];
  Encode(data, length, expected);
  uint8_t difference[kParityBytes];
  bool clean = true;
  for (size_t i = 0; i < kParityBytes; ++i) {
    difference[i] = static_cast<uint8_t>(expected[i] ^ parity[i]);
    if (difference[i] != 0) clean = false;
  }
  if (clean) return 0;

  // The received word and its remainder modulo g have the same syndromes, and
  // the remainder is the difference of the two parities.
  uint16_t syndromes[kSyndromes + 1] = {};
  for (int q = 0; q < kParityBits; ++q) {
    if (difference[q / 8] & (0x80 >> (q % 8))) {
      const auto& row = parity_syndromes_[kParityBits - 1 - q];
      for (int s = 0; s < kOddSyndromes; ++s) syndromes[2 * s + 1] ^= row[s];
    }
  }
  for (int j = 2; j <= kSyndromes; j += 2) syndromes[j] = Multiply(syndromes[j / 2], syndromes[j / 2]);

  uint16_t locator[kMaxCorrectable + 1];
  const int degree = FindLocator(syndromes, locator);
  if (degree <= 0) return -1;
  const int bits = static_cast<int>(8 * length) + kParityBits;
  int error_bits[kMaxCorrectable];
  if (FindErrorBits(locator, degree, bits, error_bits) != degree) return -1;

  const int data_bits = static_cast<int>(8 * length);
  auto flip = [&](int bit) {
    if (bit < data_bits) data[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    else parity[(bit - data_bits) / 8] ^= static_cast<uint8_t>(0x80 >> ((bit - data_bits) % 8));
  };
  for (int k = 0; k < degree; ++k) flip(error_bits[k]);
  // A locator that splits into roots inside the word can still name a wrong
  // pattern when there were more than 8 errors: only a code word is returned.
  Encode(data, length, expected);
  if (std::memcmp(expected, parity, kParityBytes) != 0) {
    for (int k = 0; k < degree; ++k) flip(error_bits[k]);
    return -1;
  }
  return degree;
}

}  // namespace nimbrel::sim
