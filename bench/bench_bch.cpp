// Throughput of the chunk ECC code on pages of the NAND layout (a 522-byte
// first chunk of metadata and data, then three 512-byte chunks): encoding,
// decoding clean chunks, and decoding chunks with 8 bit errors each. The
// anchor, in the same run, is the classic table-driven encoder of such a code:
// one 256-entry table, one byte per step. A clean decode costs an encode and
// a compare, so the same anchor serves it. Figures of a table-driven software
// BCH of this code on this machine: about 450, 450 and 87 MB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "sim/nand/bch_code.h"

namespace {

using nimbrel::sim::Bch8Code;

constexpr size_t kChunkBytes[] = {522, 512, 512, 512};
constexpr int kPages = 4096;
constexpr int kRuns = 11;
// 0x115f914e07b0c138741c5c4fb23 without its x^104 term, as two words of a
// 128-bit register whose top 104 bits hold the remainder.
constexpr uint64_t kGeneratorHigh = 0x15f914e07b0c1387ull;
constexpr uint64_t kGeneratorLow = 0x41c5c4fb23ull << 24;

struct Chunk {
  std::vector<uint8_t> data;
  uint8_t parity[Bch8Code::kParityBytes];
};

class ByteTableEncoder {
 public:
  ByteTableEncoder() {
    for (int value = 0; value < 256; ++value) {
      uint64_t hi = uint64_t(value) << 56;
      uint64_t lo = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const bool carry = hi >> 63;
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        if (carry) {
          hi ^= kGeneratorHigh;
          lo ^= kGeneratorLow;
        }
      }
      high_[value] = hi;
      low_[value] = lo;
    }
  }
  void Encode(const uint8_t* data, size_t length, uint8_t parity[Bch8Code::kParityBytes]) const {
    uint64_t hi = 0;
    uint64_t lo = 0;
    for (size_t i = 0; i < length; ++i) {
      const uint8_t top = static_cast<uint8_t>((hi >> 56) ^ data[i]);
      hi = ((hi << 8) | (lo >> 56)) ^ high_[top];
      lo = (lo << 8) ^ low_[top];
    }
    for (int i = 0; i < 8; ++i) parity[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    for (int i = 0; i < 5; ++i) parity[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }

 private:
  uint64_t high_[256];
  uint64_t low_[256];
};

// Seconds of each of kRuns runs of `work`, after `prepare` (untimed).
template <typename Prepare, typename Work>
std::vector<double> Time(Prepare prepare, Work work) {
  std::vector<double> seconds;
  for (int run = 0; run < kRuns; ++run) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    work();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds;
}

double Median(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }

void Report(const char* what, double bytes, const std::vector<double>& ours, const std::vector<double>* anchor) {
  std::printf("%-30s median %7.1f MB/s  best %7.1f MB/s", what, bytes / Median(ours) / 1e6,
              bytes / ours.front() / 1e6);
  if (anchor != nullptr) std::printf("  ratio to the byte-table encoder %.2f", Median(*anchor) / Median(ours));
  std::printf("\n");
}

}  // namespace

int main() {
  const Bch8Code& code = Bch8Code::Instance();
  const ByteTableEncoder anchor_encoder;
  std::mt19937_64 random(1);
  std::vector<Chunk> chunks;
  double bytes = 0;
  for (int page = 0; page < kPages; ++page) {
    for (size_t length : kChunkBytes) {
      Chunk chunk{std::vector<uint8_t>(length), {}};
      for (auto& b : chunk.data) b = static_cast<uint8_t>(random());
      code.Encode(chunk.data.data(), length, chunk.parity);
      chunks.push_back(std::move(chunk));
      bytes += static_cast<double>(length);
    }
  }
  std::vector<std::vector<size_t>> flips;
  for (const auto& c : chunks) {
    std::set<size_t> bits;
    while (bits.size() < 8) bits.insert(random() % (8 * (c.data.size() + Bch8Code::kParityBytes)));
    flips.emplace_back(bits.begin(), bits.end());
  }

  uint8_t parity[Bch8Code::kParityBytes];
  int failures = 0;
  const auto nothing = [] {};
  const auto anchor = Time(nothing, [&] {
    for (const auto& c : chunks) {
      anchor_encoder.Encode(c.data.data(), c.data.size(), parity);
      failures += std::memcmp(parity, c.parity, sizeof parity) != 0;
    }
  });
  const auto encode = Time(nothing, [&] {
    for (const auto& c : chunks) {
      code.Encode(c.data.data(), c.data.size(), parity);
      failures += parity[0] != c.parity[0];
    }
  });
  std::vector<Chunk> work = chunks;
  const auto clean = Time(nothing, [&] {
    for (auto& c : work) failures += code.Decode(c.data.data(), c.data.size(), c.parity) != 0;
  });
  const auto eight = Time(
      [&] {
        work = chunks;
        for (size_t i = 0; i < work.size(); ++i) {
          for (size_t bit : flips[i]) {
            Chunk& c = work[i];
            uint8_t& byte = bit < 8 * c.data.size() ? c.data[bit / 8] : c.parity[bit / 8 - c.data.size()];
            byte ^= static_cast<uint8_t>(0x80 >> (bit % 8));
          }
        }
      },
      [&] {
        for (auto& c : work) failures += code.Decode(c.data.data(), c.data.size(), c.parity) != 8;
      });
  if (failures != 0) {
    std::printf("wrong results: %d\n", failures);
    return 1;
  }
  std::printf("%d pages of 4 chunks (%.1f MB), %d runs\n", kPages, bytes / 1e6, kRuns);
  Report("byte-table encoder (anchor)", bytes, anchor, &anchor);
  Report("encode", bytes, encode, &anchor);
  Report("decode, clean", bytes, clean, &anchor);
  Report("decode, 8 errors per chunk", bytes, eight, nullptr);
  return 0;
}
