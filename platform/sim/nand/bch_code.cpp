#include "sim/nand/bch_code.h"

#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define BCH_CARRYLESS 1
#define BCH_CARRYLESS_WIDE 1
#elif defined(__aarch64__) && defined(__ARM_FEATURE_AES) && !defined(__ARM_BIG_ENDIAN)
#include <arm_neon.h>
#define BCH_CARRYLESS 1
#endif

namespace nimbrel::sim {
namespace {

constexpr uint32_t kPrimitivePolynomial = 0x201B;  // x^13 + x^4 + x^3 + x + 1
constexpr uint32_t kFieldSize = 8192;
constexpr int kSyndromes = 2 * Bch8Code::kMaxCorrectable;

uint64_t LoadBigEndian64(const uint8_t* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

int HighestBit(uint16_t value) { return 31 - __builtin_clz(value); }

// A polynomial of degree below 128, bit i the coefficient of x^i.
struct Words {
  uint64_t low = 0;
  uint64_t high = 0;
};

#ifdef BCH_CARRYLESS
// Two 64-bit lanes and their carry-less products, over the instructions of
// the host. Only the functions marked with the target run them.
#if defined(__x86_64__)
#define BCH_CARRYLESS_TARGET __attribute__((target("pclmul,ssse3")))
using Lanes = __m128i;

bool CpuMultipliesCarryless() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3"); }

// 16 message bytes: lane 1 the first 8 as a big-endian word, lane 0 the last 8.
BCH_CARRYLESS_TARGET inline Lanes LoadPieces(const uint8_t* bytes) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), reverse);
}
BCH_CARRYLESS_TARGET inline Lanes LoadLanes(const uint64_t* two) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(two));
}
BCH_CARRYLESS_TARGET inline Lanes MakeLanes(uint64_t lane0, uint64_t lane1) {
  return _mm_set_epi64x(static_cast<long long>(lane1), static_cast<long long>(lane0));
}
BCH_CARRYLESS_TARGET inline Lanes MultiplyLow(Lanes a, Lanes b) { return _mm_clmulepi64_si128(a, b, 0x00); }
BCH_CARRYLESS_TARGET inline Lanes MultiplyHigh(Lanes a, Lanes b) { return _mm_clmulepi64_si128(a, b, 0x11); }
BCH_CARRYLESS_TARGET inline Lanes Xor(Lanes a, Lanes b) { return _mm_xor_si128(a, b); }
BCH_CARRYLESS_TARGET inline Words ToWords(Lanes a) {
  return {static_cast<uint64_t>(_mm_cvtsi128_si64(a)),
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a)))};
}
#else
// Built for ARMv8 with the crypto extension: every CPU it runs on has PMULL.
#define BCH_CARRYLESS_TARGET
using Lanes = uint64x2_t;

bool CpuMultipliesCarryless() { return true; }

inline Lanes LoadPieces(const uint8_t* bytes) {
  const uint64x2_t swapped = vreinterpretq_u64_u8(vrev64q_u8(vld1q_u8(bytes)));
  return vextq_u64(swapped, swapped, 1);
}
inline Lanes LoadLanes(const uint64_t* two) { return vld1q_u64(two); }
inline Lanes MakeLanes(uint64_t lane0, uint64_t lane1) { return vcombine_u64(vcreate_u64(lane0), vcreate_u64(lane1)); }
inline Lanes MultiplyLow(Lanes a, Lanes b) {
  return vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(a, 0), vgetq_lane_u64(b, 0)));
}
inline Lanes MultiplyHigh(Lanes a, Lanes b) {
  return vreinterpretq_u64_p128(vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
}
inline Lanes Xor(Lanes a, Lanes b) { return veorq_u64(a, b); }
inline Words ToWords(Lanes a) { return {vgetq_lane_u64(a, 0), vgetq_lane_u64(a, 1)}; }
#endif

struct Sums {
  Lanes low;
  Lanes high;
};

// Adds a block's two pieces times their powers (low 64 bits, then high 40).
BCH_CARRYLESS_TARGET inline void AddBlock(Lanes pieces, const uint64_t* powers, Sums* sums) {
  const Lanes power_low = LoadLanes(powers);
  const Lanes power_high = LoadLanes(powers + 2);
  sums->low = Xor(sums->low, Xor(MultiplyLow(pieces, power_low), MultiplyHigh(pieces, power_low)));
  sums->high = Xor(sums->high, Xor(MultiplyLow(pieces, power_high), MultiplyHigh(pieces, power_high)));
}

// The remainder of m(x) * x^104 modulo g, bit i the coefficient of x^i:
// piece k (the k-th 8 bytes from the end) times x^(104 + 64k) mod g, summed
// as low products (up to x^126) and high ones (from x^64 up to x^166), then
// reduced by Barrett's method. `length` is at most Bch8Code::kMaxDataBytes.
// This adds the 16-byte blocks (counted from the end) from `first` on to
// `sums`, then the head, and reduces.
BCH_CARRYLESS_TARGET inline Words FinishRemainder(const uint8_t* data, size_t length, size_t first, Sums sums,
                                                  const uint64_t* piece_powers, const uint64_t* reduction) {
  const size_t blocks = length / 16;
  const uint8_t* end = data + length;
  for (size_t b = first; b < blocks; ++b) AddBlock(LoadPieces(end - 16 * (b + 1)), piece_powers + 4 * b, &sums);
  const size_t head = length % 16;
  if (head != 0) {
    // Leading zeros leave the remainder as it is.
    alignas(16) uint8_t padded[16] = {};
    std::memcpy(padded + 16 - head, data, head);
    AddBlock(LoadPieces(padded), piece_powers + 4 * blocks, &sums);
  }

  // The sum v = low + high * x^64, of degree below 167.
  const Words l = ToWords(sums.low);
  const Words h = ToWords(sums.high);
  const uint64_t v0 = l.low;
  const uint64_t v1 = l.high ^ h.low;
  const uint64_t v2 = h.high;
  // The quotient q = floor(floor(v / x^104) * floor(x^167 / g) / x^63) is
  // exact for polynomials; v - q * g keeps only bits below x^104.
  const uint64_t top = (v1 >> 40) | (v2 << 24);
  const Words estimate = ToWords(MultiplyLow(MakeLanes(top, 0), MakeLanes(reduction[0], 0)));
  const uint64_t quotient = (estimate.high << 1) | (estimate.low >> 63);
  const Lanes q = MakeLanes(quotient, 0);
  const Words times_low = ToWords(MultiplyLow(q, MakeLanes(reduction[1], 0)));
  const Words times_high = ToWords(MultiplyLow(q, MakeLanes(reduction[2], 0)));
  return {v0 ^ times_low.low, (v1 ^ times_low.high ^ times_high.low) & ((uint64_t{1} << 40) - 1)};
}

BCH_CARRYLESS_TARGET Words CarrylessRemainder(const uint8_t* data, size_t length, const uint64_t* piece_powers,
                                              const uint64_t* reduction) {
  return FinishRemainder(data, length, 0, Sums{MakeLanes(0, 0), MakeLanes(0, 0)}, piece_powers, reduction);
}
#else
bool CpuMultipliesCarryless() { return false; }
#endif

#ifdef BCH_CARRYLESS_WIDE
#define BCH_CARRYLESS_WIDE_TARGET __attribute__((target("pclmul,ssse3,avx2,vpclmulqdq")))

bool CpuMultipliesWide() {
  return CpuMultipliesCarryless() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

// The same sum two blocks an instruction: 32 bytes hold blocks 2p + 1 (the
// low 16 bytes) and 2p; each block's powers are loaded as they lie (low
// pair, high pair) and regrouped.
BCH_CARRYLESS_WIDE_TARGET Words WideCarrylessRemainder(const uint8_t* data, size_t length,
                                                       const uint64_t* piece_powers, const uint64_t* reduction) {
  const __m256i reverse = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  //
                                          0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i low = _mm256_setzero_si256();
  __m256i high = low;
  const size_t pairs = length / 32;
  const uint8_t* end = data + length;
  for (size_t p = 0; p < pairs; ++p) {
    const __m256i pieces =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 32 * (p + 1))), reverse);
    const __m256i later = _mm256_load_si256(reinterpret_cast<const __m256i*>(piece_powers + 8 * p));
    const __m256i earlier = _mm256_load_si256(reinterpret_cast<const __m256i*>(piece_powers + 8 * p + 4));
    const __m256i power_low = _mm256_permute2x128_si256(earlier, later, 0x20);
    const __m256i power_high = _mm256_permute2x128_si256(earlier, later, 0x31);
    low = _mm256_xor_si256(low, _mm256_xor_si256(_mm256_clmulepi64_epi128(pieces, power_low, 0x00),
                                                 _mm256_clmulepi64_epi128(pieces, power_low, 0x11)));
    high = _mm256_xor_si256(high, _mm256_xor_si256(_mm256_clmulepi64_epi128(pieces, power_high, 0x00),
                                                   _mm256_clmulepi64_epi128(pieces, power_high, 0x11)));
  }
  const Sums sums{_mm_xor_si128(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1)),
                  _mm_xor_si128(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1))};
  return FinishRemainder(data, length, 2 * pairs, sums, piece_powers, reduction);
}
#else
bool CpuMultipliesWide() { return false; }
#endif

using CarrylessFunction = Words (*)(const uint8_t* data, size_t length, const uint64_t* piece_powers,
                                    const uint64_t* reduction);

// Null for the table divider (and for one this build lacks).
CarrylessFunction CarrylessFunctionOf([[maybe_unused]] Bch8Code::Divider divider) {
#ifdef BCH_CARRYLESS_WIDE
  if (divider == Bch8Code::Divider::kCarrylessWide) return WideCarrylessRemainder;
#endif
#ifdef BCH_CARRYLESS
  if (divider == Bch8Code::Divider::kCarryless) return CarrylessRemainder;
#endif
  return nullptr;
}

}  // namespace

const Bch8Code* Bch8Code::WithDivider(Divider divider) {
  switch (divider) {
    case Divider::kTable: {
      static const Bch8Code table_code(Divider::kTable);
      return &table_code;
    }
    case Divider::kCarryless: {
      if (!CpuMultipliesCarryless()) return nullptr;
      static const Bch8Code carryless_code(Divider::kCarryless);
      return &carryless_code;
    }
    case Divider::kCarrylessWide: {
      if (!CpuMultipliesWide()) return nullptr;
      static const Bch8Code wide_code(Divider::kCarrylessWide);
      return &wide_code;
    }
  }
  return nullptr;
}

const Bch8Code& Bch8Code::Instance() {
  static const Bch8Code* const code = [] {
    for (Divider divider : {Divider::kCarrylessWide, Divider::kCarryless}) {
      if (const Bch8Code* carryless = WithDivider(divider)) return carryless;
    }
    return WithDivider(Divider::kTable);
  }();
  return *code;
}

Bch8Code::Bch8Code(Divider divider) : divider_(divider) {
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

  // x^k mod g for k up to the highest power an 8-byte step or a piece of
  // the longest chunk reaches.
  constexpr int kHighestPower = kParityBits + 64 * (kPieces - 1);
  std::vector<Remainder> powers(kHighestPower + 1);
  Remainder reduction;  // g(x) - x^104
  for (int k = 0; k < kParityBits; ++k) {
    const int bit = 24 + k;
    if (bit >= 64) powers[k].hi = uint64_t{1} << (bit - 64);
    else powers[k].lo = uint64_t{1} << bit;
    if (generator[k]) {
      reduction.hi ^= powers[k].hi;
      reduction.lo ^= powers[k].lo;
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

  // The same powers as polynomials, bit i the coefficient of x^i.
  const auto as_words = [](const Remainder& r) { return Words{(r.hi << 40) | (r.lo >> 24), r.hi >> 24}; };
  for (int piece = 0; piece < kPieces; ++piece) {
    const Words power = as_words(powers[kParityBits + 64 * piece]);
    uint64_t* block = &piece_powers_[4 * (piece / 2)];
    block[piece % 2] = power.low;
    block[2 + piece % 2] = power.high;
  }
  // floor(x^167 / g) by long division, the dividend's bits from the top.
  constexpr int kDividendDegree = kParityBits + 63;
  std::vector<uint8_t> dividend(kDividendDegree + 1, 0);
  dividend[kDividendDegree] = 1;
  for (int k = kDividendDegree; k >= kParityBits; --k) {
    if (!dividend[k]) continue;
    reduction_[0] |= uint64_t{1} << (k - kParityBits);
    for (int i = 0; i <= kParityBits; ++i) dividend[k - kParityBits + i] ^= generator[i];
  }
  const Words generator_low = as_words(reduction);
  reduction_[1] = generator_low.low;
  reduction_[2] = generator_low.high;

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
  // A longer chunk than the code covers is still divided, by the tables.
  const CarrylessFunction carryless = CarrylessFunctionOf(divider_);
  if (carryless == nullptr || length > kMaxDataBytes) return DivideByTables(data, length);
  const Words r = carryless(data, length, piece_powers_.data(), reduction_.data());
  return {(r.high << 24) | (r.low >> 40), r.low << 24};
}

Bch8Code::Remainder Bch8Code::DivideByTables(const uint8_t* data, size_t length) const {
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
    // b is an earlier c, so of degree at most 8 (the degree only grows).
    for (int i = 0; i <= kMaxCorrectable; ++i) c[i + gap] ^= Multiply(scale, b[i]);
    if (2 * degree <= r) {
      degree = r + 1 - degree;
      if (degree > kMaxCorrectable) return -1;
      std::memcpy(b, previous, sizeof b);
      last_discrepancy = discrepancy;
      gap = 1;
    } else {
      ++gap;
    }
  }
  for (int i = degree + 1; i < kTerms; ++i) {
    if (c[i] != 0) return -1;
  }
  if (c[degree] == 0) return -1;
  for (int i = 0; i <= degree; ++i) locator[i] = c[i];
  return degree;
}

void Bch8Code::SquareModulo(uint16_t value[kMaxCorrectable], const uint16_t sigma[kMaxCorrectable + 1],
                            int degree) const {
  uint16_t square[2 * kMaxCorrectable] = {};
  for (int j = 0; j < degree; ++j) square[2 * j] = Multiply(value[j], value[j]);
  for (int k = 2 * degree - 2; k >= degree; --k) {
    const uint16_t top = square[k];
    if (top == 0) continue;
    for (int j = 0; j < degree; ++j) square[k - degree + j] ^= Multiply(top, sigma[j]);
  }
  for (int j = 0; j < degree; ++j) value[j] = square[j];
}

int Bch8Code::FindErrorBits(const uint16_t locator[kMaxCorrectable + 1], int degree, int bits,
                            int error_bits[kMaxCorrectable]) const {
  // The roots of sigma(x) = x^degree * locator(1/x) are alpha^e for the bits
  // in error, e counted from the end of the word. sigma divides an affine
  // polynomial c + sum of c_i x^(2^i), found as a linear dependency among 1,
  // x, x^2, x^4, ... modulo sigma. Its roots solve a linear system over GF(2)
  // and form a small affine subspace, which is searched instead of the word.
  uint16_t sigma[kMaxCorrectable + 1];  // monic: the locator starts with 1
  for (int j = 0; j <= degree; ++j) sigma[j] = locator[degree - j];

  // Elimination over GF(2^13): each row is a polynomial modulo sigma and the
  // combination of 1 (term 0) and x^(2^i) (term i + 1) it stands for.
  struct Row {
    uint16_t value[kMaxCorrectable] = {};
    uint16_t combination[kMaxCorrectable + 1] = {};
    int pivot = 0;
  };
  Row basis[kMaxCorrectable];
  int rank = 0;
  uint16_t power[kMaxCorrectable] = {};  // x^(2^i) modulo sigma
  if (degree == 1) power[0] = sigma[0];
  else power[1] = 1;
  const uint16_t* affine = nullptr;
  Row row;
  // degree + 1 terms in a space of degree dimensions: a dependency comes.
  for (int term = 0; term <= degree; ++term) {
    row = Row{};
    if (term == 0) {
      row.value[0] = 1;
    } else {
      if (term > 1) SquareModulo(power, sigma, degree);
      std::memcpy(row.value, power, sizeof power);
    }
    row.combination[term] = 1;
    for (int r = 0; r < rank; ++r) {
      const uint16_t factor = row.value[basis[r].pivot];
      if (factor == 0) continue;
      for (int j = 0; j < degree; ++j) row.value[j] ^= Multiply(factor, basis[r].value[j]);
      for (int k = 0; k <= term; ++k) row.combination[k] ^= Multiply(factor, basis[r].combination[k]);
    }
    int pivot = 0;
    while (pivot < degree && row.value[pivot] == 0) ++pivot;
    if (pivot == degree) {
      affine = row.combination;
      break;
    }
    const uint16_t inverse = exp_[kFieldOrder - log_[row.value[pivot]]];
    for (int j = 0; j < degree; ++j) row.value[j] = Multiply(inverse, row.value[j]);
    for (int k = 0; k <= term; ++k) row.combination[k] = Multiply(inverse, row.combination[k]);
    row.pivot = pivot;
    basis[rank++] = row;
  }
  if (affine == nullptr) return 0;  // not reached

  // The linear part L(y) = sum of c_i y^(2^i) as 13 columns L(alpha^b); the
  // roots solve L(y) = c. Gaussian elimination over GF(2) gives one solution
  // and the kernel.
  constexpr int kFieldBits = 13;
  uint16_t pivot_value[kFieldBits] = {};
  uint16_t pivot_solution[kFieldBits] = {};
  uint16_t kernel[kFieldBits];
  int kernel_size = 0;
  for (int b = 0; b < kFieldBits; ++b) {
    uint16_t column = 0;
    for (int i = 0; i < degree; ++i) {
      const uint16_t c = affine[i + 1];
      if (c != 0) column ^= exp_[log_[c] + (b << i)];
    }
    uint16_t solution = static_cast<uint16_t>(1 << b);
    while (column != 0) {
      const int bit = HighestBit(column);
      if (pivot_value[bit] == 0) {
        pivot_value[bit] = column;
        pivot_solution[bit] = solution;
        solution = 0;
        break;
      }
      column ^= pivot_value[bit];
      solution ^= pivot_solution[bit];
    }
    if (solution != 0) kernel[kernel_size++] = solution;
  }
  uint16_t target = affine[0];
  uint16_t particular = 0;
  while (target != 0) {
    const int bit = HighestBit(target);
    if (pivot_value[bit] == 0) return 0;
    target ^= pivot_value[bit];
    particular ^= pivot_solution[bit];
  }

  // The solutions inside the word, in Gray-code order. L has at most
  // 2^(degree - 1) roots, so the kernel has at most degree - 1 dimensions.
  if (kernel_size >= kMaxCorrectable) return 0;
  uint16_t solution_logs[1 << (kMaxCorrectable - 1)];
  int solutions = 0;
  uint16_t candidate = particular;
  for (uint32_t step = 1;; ++step) {
    const uint16_t log_candidate = log_[candidate];
    solution_logs[solutions] = log_candidate;
    solutions += candidate != 0 && log_candidate < bits;
    if (step == (uint32_t{1} << kernel_size)) break;
    candidate ^= kernel[__builtin_ctz(step)];
  }

  // Each is a root of sigma or not. sigma(y) is summed term by term from
  // logarithms, so the lookups of one candidate do not wait on each other.
  int term_powers[kMaxCorrectable + 1];
  int term_logs[kMaxCorrectable + 1];
  int terms = 0;
  for (int j = 0; j <= degree; ++j) {
    if (sigma[j] != 0) {
      term_powers[terms] = j;
      term_logs[terms] = log_[sigma[j]];
      ++terms;
    }
  }
  int found = 0;
  for (int i = 0; i < solutions && found < degree; ++i) {
    const int log_candidate = solution_logs[i];
    uint16_t sum = 0;
    for (int t = 0; t < terms; ++t) {
      // j * log mod 8191 = 2^13 - 1: fold the high bits onto the low ones.
      const int product = term_powers[t] * log_candidate;
      int folded = (product & kFieldOrder) + (product >> 13);
      if (folded >= kFieldOrder) folded -= kFieldOrder;
      sum ^= exp_[term_logs[t] + folded];
    }
    if (sum == 0) error_bits[found++] = bits - 1 - log_candidate;
  }
  return found;
}

int Bch8Code::Decode(uint8_t* data, size_t length, uint8_t parity[kParityBytes]) const {
  if (length > kMaxDataBytes) return -1;
  // The received word and its remainder modulo g have the same syndromes, and
  // the remainder is the difference of the computed and the read parity.
  Remainder difference = Divide(data, length);
  for (int i = 0; i < 8; ++i) difference.hi ^= uint64_t{parity[i]} << (56 - 8 * i);
  for (int i = 0; i < 5; ++i) difference.lo ^= uint64_t{parity[8 + i]} << (56 - 8 * i);
  if (difference.hi == 0 && difference.lo == 0) return 0;

  uint16_t syndromes[kSyndromes + 1] = {};
  auto add_exponent = [&](int e) {
    const auto& row = parity_syndromes_[e];
    for (int s = 0; s < kOddSyndromes; ++s) syndromes[2 * s + 1] ^= row[s];
  };
  for (uint64_t bits = difference.hi; bits != 0; bits &= bits - 1) add_exponent(40 + __builtin_ctzll(bits));
  for (uint64_t bits = difference.lo; bits != 0; bits &= bits - 1) add_exponent(__builtin_ctzll(bits) - 24);
  for (int j = 2; j <= kSyndromes; j += 2) syndromes[j] = Multiply(syndromes[j / 2], syndromes[j / 2]);

  uint16_t locator[kMaxCorrectable + 1];
  const int degree = FindLocator(syndromes, locator);
  if (degree <= 0) return -1;
  const int bits = static_cast<int>(8 * length) + kParityBits;
  int error_bits[kMaxCorrectable];
  if (FindErrorBits(locator, degree, bits, error_bits) != degree) return -1;

  // A locator that splits into roots inside the word can still name a wrong
  // pattern when there were more than 8 errors. Only a pattern with the
  // word's own syndromes leaves a code word (zero syndromes: divisible by g).
  uint16_t check[kOddSyndromes] = {};
  for (int k = 0; k < degree; ++k) {
    const int e = bits - 1 - error_bits[k];
    const int twice = 2 * e % kFieldOrder;
    int power = e;  // (2s + 1) * e mod the field order
    for (int s = 0; s < kOddSyndromes; ++s) {
      check[s] ^= exp_[power];
      power += twice;
      if (power >= kFieldOrder) power -= kFieldOrder;
    }
  }
  for (int s = 0; s < kOddSyndromes; ++s) {
    if (check[s] != syndromes[2 * s + 1]) return -1;
  }

  const int data_bits = static_cast<int>(8 * length);
  for (int k = 0; k < degree; ++k) {
    const int bit = error_bits[k];
    uint8_t* byte = bit < data_bits ? &data[bit / 8] : &parity[(bit - data_bits) / 8];
    *byte ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  return degree;
}

}  // namespace nimbrel::sim
