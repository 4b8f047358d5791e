// Speed of the chunk ECC code on 512-byte chunks: encoding, decoding clean
// chunks, and decoding chunks with 8 bit errors each.
//
//   ours:        Bch8Code with each carry-less multiplication divider the
//                CPU has (16 bytes an instruction pair; 32 with VPCLMULQDQ,
//                the one Bch8Code::Instance() takes where present);
//   anchor:      Bch8Code with the table divider, the code as it stood
//                before (8-byte steps through byte tables), in the same run;
//   correctness: the textbook implementation in tests/support/bch_reference.h
//                (bit-serial LFSR encoder, Berlekamp-Massey, Chien search),
//                untimed: every parity each divider gives is checked against
//                it, and every 64th decode.
//
// The chunks (1 MiB) stay in the cache as a page being programmed or read
// does; a run goes over them 8 times. One interleaved run of rounds (each
// round runs every measurement once); medians, and ratios anchor time / ours
// (above 1 ours is faster).
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "bch_reference.h"
#include "bench_timing.h"
#include "sim/nand/bch_code.h"

namespace {

using nimbrel::sim::Bch8Code;

constexpr size_t kChunkBytes = 512;
constexpr size_t kChunks = 2048;  // 1 MiB
constexpr int kPasses = 8;
constexpr size_t kWordBytes = kChunkBytes + Bch8Code::kParityBytes;
constexpr int kRounds = 21;
constexpr size_t kReferenceDecodeEvery = 64;

// Chunks as words: data then parity, one after another.
using Words = std::vector<uint8_t>;

uint8_t* Word(Words& words, size_t i) { return words.data() + i * kWordBytes; }

struct Contender {
  const char* name;
  const Bch8Code* code;
  std::vector<uint8_t> parities;
};

}  // namespace

int main() {
  // The anchor first, then ours.
  std::vector<Contender> contenders = {{"table (anchor)", Bch8Code::WithDivider(Bch8Code::Divider::kTable), {}}};
  if (const Bch8Code* code = Bch8Code::WithDivider(Bch8Code::Divider::kCarryless)) {
    contenders.push_back({"carry-less, 16 bytes", code, {}});
  }
  if (const Bch8Code* code = Bch8Code::WithDivider(Bch8Code::Divider::kCarrylessWide)) {
    contenders.push_back({"carry-less, 32 bytes", code, {}});
  }
  if (contenders.size() == 1) {
    std::printf("bench_bch: this CPU has no carry-less multiplication; nothing to compare\n");
    return 1;
  }
  const nimbrel::testing::BchReference reference;

  std::mt19937_64 random(1);
  Words sent(kChunks * kWordBytes);
  for (auto& b : sent) b = static_cast<uint8_t>(random());
  for (size_t i = 0; i < kChunks; ++i) {
    uint8_t* word = Word(sent, i);
    const std::vector<uint8_t> parity = reference.Parity(word, kChunkBytes);
    std::memcpy(word + kChunkBytes, parity.data(), parity.size());
  }
  Words flipped = sent;
  for (size_t i = 0; i < kChunks; ++i) {
    std::set<size_t> bits;
    while (bits.size() < 8) bits.insert(random() % (8 * kWordBytes));
    for (size_t bit : bits) Word(flipped, i)[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  }

  // Measurement m of contender c is work m * contenders + c. A clean word
  // decodes in place unchanged; one with errors is copied to a scratch word
  // first, in both the anchor's runs and ours.
  int failures = 0;
  std::vector<std::function<void()>> works;
  for (Contender& c : contenders) {
    c.parities.resize(kChunks * Bch8Code::kParityBytes);
    works.push_back([&sent, &c] {
      for (int pass = 0; pass < kPasses; ++pass) {
        for (size_t i = 0; i < kChunks; ++i) {
          c.code->Encode(Word(sent, i), kChunkBytes, &c.parities[i * Bch8Code::kParityBytes]);
        }
      }
    });
  }
  for (const Contender& c : contenders) {
    works.push_back([&sent, &failures, code = c.code] {
      for (int pass = 0; pass < kPasses; ++pass) {
        for (size_t i = 0; i < kChunks; ++i) {
          uint8_t* word = Word(sent, i);
          failures += code->Decode(word, kChunkBytes, word + kChunkBytes) != 0;
        }
      }
    });
  }
  for (const Contender& c : contenders) {
    works.push_back([&flipped, &failures, code = c.code] {
      uint8_t word[kWordBytes];
      for (int pass = 0; pass < kPasses; ++pass) {
        for (size_t i = 0; i < kChunks; ++i) {
          std::memcpy(word, Word(flipped, i), kWordBytes);
          failures += code->Decode(word, kChunkBytes, word + kChunkBytes) != 8;
        }
      }
    });
  }
  const size_t n = contenders.size();
  const std::vector<double> medians = nimbrel::bench::InterleavedMedians(kRounds, works);

  for (const Contender& c : contenders) {
    for (size_t i = 0; i < kChunks; ++i) {
      failures += std::memcmp(&c.parities[i * Bch8Code::kParityBytes], Word(sent, i) + kChunkBytes,
                              Bch8Code::kParityBytes) != 0;
    }
    // The textbook decoder on a sample: the same verdict and the same bytes.
    for (size_t i = 0; i < kChunks; i += kReferenceDecodeEvery) {
      Words word(Word(flipped, i), Word(flipped, i) + kWordBytes);
      Words textbook = word;
      failures += c.code->Decode(word.data(), kChunkBytes, word.data() + kChunkBytes) !=
                  reference.Decode(textbook.data(), kChunkBytes, textbook.data() + kChunkBytes);
      failures += word != textbook;
      failures += std::memcmp(word.data(), Word(sent, i), kWordBytes) != 0;
    }
  }
  if (failures != 0) {
    std::printf("bench_bch: wrong results: %d\n", failures);
    return 1;
  }

  const double mib = kPasses * kChunks * kChunkBytes / (1024.0 * 1024.0);
  std::printf("%d passes over %zu chunks of %zu bytes (%.0f MiB a run), %d interleaved rounds, medians; "
              "ratio = anchor time / ours\n",
              kPasses, kChunks, kChunkBytes, mib, kRounds);
  std::printf("correctness: the textbook encoder on every parity, its decoder on every %zuth chunk\n",
              kReferenceDecodeEvery);
  const char* measurements[] = {"encode", "decode, clean", "decode, 8 errors per chunk"};
  for (size_t m = 0; m < 3; ++m) {
    std::printf("%s\n", measurements[m]);
    const double anchor_seconds = medians[m * n];
    for (size_t c = 0; c < n; ++c) {
      const double seconds = medians[m * n + c];
      std::printf("  %-22s %8.3f ms %7.0f MiB/s", contenders[c].name, seconds * 1e3, mib / seconds);
      if (c > 0) std::printf("   ratio %.2f", anchor_seconds / seconds);
      std::printf("\n");
    }
  }
  return 0;
}
