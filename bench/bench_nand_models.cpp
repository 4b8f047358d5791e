// The simulated NAND hardware's program path against the ECC alone: 110 MiB
// programmed page by page through one short APBH chain (command and address,
// the page through the BCH engine, confirm) on the models, into pages never
// written, and the same pages only encoded with the chunk code (four code
// words a page), in interleaved rounds. Reports medians and the ECC's share
// of the path (encoder time / model time; at 0.5 the whole path costs twice
// the ECC): the whole update against an anchor doing the same work is
// bench_nand_update's.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "sim/file_medium.h"
#include "sim/guest_error_log.h"
#include "sim/nand/bch_code.h"
#include "sim/nand/bch_layout.h"
#include "sim/nand/nand_hardware.h"
#include "sim/physical_memory.h"
#include "test_files.h"

namespace {

using namespace nimbrel::sim;

constexpr uint32_t kRamBase = 0x80000000;
constexpr uint32_t kChain = kRamBase + 0x1000;
constexpr uint32_t kParams = kRamBase + 0x2000;
constexpr uint32_t kData = kRamBase + 0x4000;
constexpr uint32_t kAux = kData + 2048;
constexpr uint32_t kPages = 110u * 1024 * 1024 / 2048;
// Fresh pages in every round: four rounds of 110 MiB fit the chip's 512 MiB.
constexpr int kRounds = 4;

}  // namespace

int main() {
  nimbrel::testing::TempDir dir;
  std::string error;
  auto medium = FileMedium::Create(dir / "nand.img", NandChip::kMediumBytes, &error);
  auto memory = PhysicalMemory::Create(kRamBase, 0x100000);
  if (!medium || !memory) {
    std::fprintf(stderr, "bench_nand_models: %s\n", error.c_str());
    return 1;
  }
  GuestErrorLog log;
  NandHardware hw(*medium, *memory, NandFaults{}, log);
  const auto apbh = [&](uint32_t offset, uint32_t value) { hw.WriteRegister(NandHardware::kApbhBase + offset, value); };
  apbh(0x008, 0xC0000001);
  hw.WriteRegister(NandHardware::kGpmiBase + 0x008, 0xC0000000);
  hw.WriteRegister(NandHardware::kBchBase + 0x008, 0xC0000000);
  hw.WriteRegister(NandHardware::kBchBase + 0x080, 0x030A2080);
  hw.WriteRegister(NandHardware::kBchBase + 0x090, 0x08702080);

  // P1 command + 5 address bytes, P2 the page through the BCH engine, P3
  // confirm, then the terminator.
  const uint32_t chain[] = {
      kChain + 24, 6 << 16 | 0x3196, kParams, 0x08830006, 0, 0,
      kChain + 60, 0x6194, kData, 0x08800000, 0, 0x31FF, 2160, kData, kAux,
      kChain + 84, 0x13196, kParams + 8, 0x08820001, 0, 0,
      0, 0x48, 1,
  };
  memory->WritePhys(kChain, chain, sizeof chain);
  std::vector<uint8_t> page(2048 + 10);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 31 + 7);
  memory->WritePhys(kData, page.data(), 2048);
  memory->WritePhys(kAux, page.data() + 2048, 10);

  const auto program = [&](uint32_t first_row) {
    for (uint32_t p = 0; p < kPages; ++p) {
      const uint32_t row = (first_row + p) % NandChip::kPages;
      const uint8_t params[9] = {0x80, 0, 0, static_cast<uint8_t>(row), static_cast<uint8_t>(row >> 8),
                                 static_cast<uint8_t>(row >> 16), 0, 0, 0x10};
      memory->WritePhys(kParams, params, sizeof params);
      apbh(0x018, 1);
      apbh(0x110, kChain);
      apbh(0x140, 1);
    }
  };
  // Round by round, so that a change in the machine's load falls on both
  // alike. Each round programs fresh pages of the chip (the image grows by
  // 110 MiB of new blocks): a page is programmed once between erases.
  const BchLayout layout = BchLayout::Default();
  std::vector<uint8_t> raw(2160, 0xFF);
  uint32_t fresh_runs = 0;
  const std::vector<double> medians = nimbrel::bench::InterleavedMedians(
      kRounds, {[&] { program(fresh_runs++ * kPages); },
                [&] {
                  for (uint32_t p = 0; p < kPages; ++p) {
                    raw[0] = static_cast<uint8_t>(p);
                    for (uint32_t k = 0; k < layout.chunks; ++k) {
                      uint8_t* word = raw.data() + layout.CodeWordStart(k);
                      Bch8Code::Instance().Encode(word, layout.MessageBytes(k), word + layout.MessageBytes(k));
                    }
                  }
                }});
  const double fresh = medians[0];
  const double encoder = medians[1];
  const double mib = kPages * 2048.0 / (1024 * 1024);
  std::printf("pages programmed through the models: %u (%.0f MiB)\n", kPages, mib);
  std::printf("models, fresh pages:    median %.3f s, %.0f MiB/s, ECC share %.2f\n", fresh, mib / fresh, encoder / fresh);
  std::printf("encoder alone:          median %.3f s, %.0f MiB/s\n", encoder, mib / encoder);
  return 0;
}
