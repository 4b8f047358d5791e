// Throughput of the chunk ECC code on pages of the NAND layout (a 522-byte
// first chunk of metadata and data, then three 512-byte chunks): encoding,
// decoding clean chunks, and decoding chunks with 8 bit errors each. The
// anchor is a copy of the same bytes in the same run (memcpy), which shows
// how close to the memory speed the code runs; the figures of a table-driven
// software BCH on this machine are about 450, 450 and 87 MB/s.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "bench_timing.h"
#include "sim/nand/bch_code.h"

namespace {

using nimbrel::sim::Bch8Code;

constexpr size_t kChunkBytes[] = {522, 512, 512, 512};
constexpr int kPages = 4096;
constexpr int kRuns = 7;

struct Chunk {
  std::vector<uint8_t> data;
  uint8_t parity[Bch8Code::kParityBytes];
};

void Report(const char* what, double bytes, double seconds, double anchor_seconds) {
  std::printf("%-28s %8.1f MB/s   memcpy/ours %.3f\n", what, bytes / seconds / 1e6, anchor_seconds / seconds);
}

}  // namespace

int main() {
  const Bch8Code& code = Bch8Code::Instance();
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
  std::vector<Chunk> work = chunks;

  std::vector<uint8_t> sink(kChunkBytes[0]);
  const double copy = nimbrel::bench::BestSeconds(kRuns, [&] {
    for (const auto& c : chunks) std::memcpy(sink.data(), c.data.data(), c.data.size());
  });
  uint8_t parity[Bch8Code::kParityBytes];
  const double encode = nimbrel::bench::BestSeconds(kRuns, [&] {
    for (const auto& c : chunks) code.Encode(c.data.data(), c.data.size(), parity);
  });
  int failures = 0;
  const double clean = nimbrel::bench::BestSeconds(kRuns, [&] {
    for (auto& c : work) failures += code.Decode(c.data.data(), c.data.size(), c.parity) != 0;
  });

  // Eight flips per chunk at fixed random places; each run corrects a fresh
  // copy, the copy is made outside the timed part.
  std::vector<std::vector<size_t>> flips;
  for (const auto& c : chunks) {
    std::set<size_t> bits;
    while (bits.size() < 8) bits.insert(random() % (8 * (c.data.size() + Bch8Code::kParityBytes)));
    flips.emplace_back(bits.begin(), bits.end());
  }
  double eight = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    work = chunks;
    for (size_t i = 0; i < work.size(); ++i) {
      for (size_t bit : flips[i]) {
        uint8_t& byte = bit < 8 * work[i].data.size() ? work[i].data[bit / 8]
                                                       : work[i].parity[bit / 8 - work[i].data.size()];
        byte ^= static_cast<uint8_t>(0x80 >> (bit % 8));
      }
    }
    eight = std::min(eight, nimbrel::bench::BestSeconds(1, [&] {
      for (auto& c : work) failures += code.Decode(c.data.data(), c.data.size(), c.parity) != 8;
    }));
  }
  if (failures != 0 || std::memcmp(parity, chunks.back().parity, sizeof parity) != 0) {
    std::printf("decode failures: %d\n", failures);
    return 1;
  }
  std::printf("%d pages of 4 chunks (%.1f MB), best of %d runs\n", kPages, bytes / 1e6, kRuns);
  Report("memcpy (anchor)", bytes, copy, copy);
  Report("encode", bytes, encode, copy);
  Report("decode, clean", bytes, clean, copy);
  Report("decode, 8 errors per chunk", bytes, eight, copy);
  return 0;
}
