// Speed of the chunk ECC code on 512-byte chunks: encoding, decoding clean
// chunks, and decoding chunks with 8 bit errors each.
//
//   ours:        Bch8Code with the carry-less multiplication divider (what
//                Bch8Code::Instance() takes on this CPU);
//   anchor:      Bch8Code with the table divider, the code as it stood
//                before (8-byte steps through byte tables), in the same run;
//   correctness: the textbook implementation in tests/support/bch_reference.h
//                (bit-serial LFSR encoder, Berlekamp-Massey, Chien search),
//                untimed: every parity both give is checked against it, and
//                every 64th decode.
//
// One interleaved run of rounds (each round runs every measurement once);
// medians, and ratios anchor time / ours (above 1 ours is faster).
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
constexpr size_t kChunks = 16384;  // 8 MiB
constexpr size_t kWordBytes = kChunkBytes + Bch8Code::kParityBytes;
constexpr int kRounds = 11;
constexpr size_t kReferenceDecodeEvery = 64;

// Chunks as words: data then parity, one after another.
using Words = std::vector<uint8_t>;

uint8_t* Word(Words& words, size_t i) { return words.data() + i * kWordBytes; }

}  // namespace

int main() {
  const Bch8Code* ours = Bch8Code::WithDivider(Bch8Code::Divider::kCarryless);
  const Bch8Code& anchor = *Bch8Code::WithDivider(Bch8Code::Divider::kTable);
  if (ours == nullptr) {
    std::printf("bench_bch: this CPU has no carry-less multiplication; nothing to compare\n");
    return 1;
  }
  const nimbrel::testing::BchReference reference;

  std::mt19937_64 random(1);
  Words sent(kChunks * kWordBytes);
  Words flipped;
  for (auto& b : sent) b = static_cast<uint8_t>(random());
  int failures = 0;
  for (size_t i = 0; i < kChunks; ++i) {
    uint8_t* word = Word(sent, i);
    const std::vector<uint8_t> parity = reference.Parity(word, kChunkBytes);
    std::memcpy(word + kChunkBytes, parity.data(), parity.size());
  }
  flipped = sent;
  for (size_t i = 0; i < kChunks; ++i) {
    std::set<size_t> bits;
    while (bits.size() < 8) bits.insert(random() % (8 * kWordBytes));
    for (size_t bit : bits) Word(flipped, i)[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  }

  // Each decoding run starts from the same words; the copy is not timed.
  Words work;
  std::vector<uint8_t> anchor_parities(kChunks * Bch8Code::kParityBytes);
  std::vector<uint8_t> our_parities(anchor_parities.size());
  const auto encode = [&sent](const Bch8Code* code, std::vector<uint8_t>* parities) {
    return [&sent, code, parities] {
      for (size_t i = 0; i < kChunks; ++i) {
        code->Encode(Word(sent, i), kChunkBytes, &(*parities)[i * Bch8Code::kParityBytes]);
      }
    };
  };
  const auto decode = [&work, &failures](const Bch8Code* code, int expected) {
    return [&work, &failures, code, expected] {
      for (size_t i = 0; i < kChunks; ++i) {
        uint8_t* word = Word(work, i);
        failures += code->Decode(word, kChunkBytes, word + kChunkBytes) != expected;
      }
    };
  };
  const std::vector<std::function<void()>> works = {
      encode(&anchor, &anchor_parities), encode(ours, &our_parities),
      decode(&anchor, 0),                decode(ours, 0),
      decode(&anchor, 8),                decode(ours, 8),
  };
  const std::vector<double> medians = nimbrel::bench::InterleavedMedians(kRounds, works, [&](size_t w) {
    work = w < 4 ? sent : flipped;
  });

  for (const auto* parities : {&anchor_parities, &our_parities}) {
    for (size_t i = 0; i < kChunks; ++i) {
      failures += std::memcmp(&(*parities)[i * Bch8Code::kParityBytes], Word(sent, i) + kChunkBytes,
                              Bch8Code::kParityBytes) != 0;
    }
  }
  // The textbook decoder on a sample, and both decoders' output against it.
  for (const Bch8Code* code : {&anchor, ours}) {
    work = flipped;
    for (size_t i = 0; i < kChunks; i += kReferenceDecodeEvery) {
      Words textbook(Word(flipped, i), Word(flipped, i) + kWordBytes);
      uint8_t* word = Word(work, i);
      failures += code->Decode(word, kChunkBytes, word + kChunkBytes) !=
                  reference.Decode(textbook.data(), kChunkBytes, textbook.data() + kChunkBytes);
      failures += std::memcmp(word, textbook.data(), kWordBytes) != 0;
      failures += std::memcmp(word, Word(sent, i), kWordBytes) != 0;
    }
  }
  if (failures != 0) {
    std::printf("bench_bch: wrong results: %d\n", failures);
    return 1;
  }

  const double mib = kChunks * kChunkBytes / (1024.0 * 1024.0);
  std::printf("%zu chunks of %zu bytes (%.0f MiB), %d interleaved rounds, medians\n", kChunks, kChunkBytes, mib,
              kRounds);
  std::printf("ours: carry-less multiplication; anchor: table divider; correctness: textbook (all parities, "
              "every %zuth decode)\n",
              kReferenceDecodeEvery);
  const char* names[] = {"encode", "decode, clean", "decode, 8 errors per chunk"};
  for (int m = 0; m < 3; ++m) {
    const double anchor_seconds = medians[2 * m];
    const double our_seconds = medians[2 * m + 1];
    std::printf("%-27s anchor %8.3f ms %7.0f MiB/s   ours %8.3f ms %7.0f MiB/s   ratio %.2f\n", names[m],
                anchor_seconds * 1e3, mib / anchor_seconds, our_seconds * 1e3, mib / our_seconds,
                anchor_seconds / our_seconds);
  }
  return 0;
}
