// A 40 MiB BIN OS image written to a simulated Vybrid module through the
// whole back end (UpdateLib_Update: BIN reader, block lists, the flash
// driver's private codes, the model's ECC), against encoding the same pages
// with the model's BCH code alone (four 512-byte chunks a page) in the same
// run. Reports the medians of the runs, the ratio (encoder time / back-end
// time; above 1 the back end is faster) and the peak resident memory after a
// 10 MiB image, and before and after the 40 MiB runs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "sim/nand/bch_code.h"
#include "src/updatelib/update_lib.h"
#include "test_files.h"

namespace {

constexpr auto& Seconds = nimbrel::bench::SecondsOf;
using nimbrel::bench::Median;
using nimbrel::bench::PeakKiB;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kImageStart = 0x80200000;
constexpr uint32_t kPageBytes = 2048;
constexpr int kRuns = 5;

void Le32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// One record of varied bytes covering the image, and the end record.
std::string BinImage(uint32_t bytes) {
  std::string out = "B000FF\n";
  Le32(&out, kImageStart);
  Le32(&out, bytes);
  Le32(&out, kImageStart);
  Le32(&out, bytes);
  Le32(&out, 0);
  const size_t data = out.size();
  out.resize(data + bytes);
  for (uint32_t i = 0; i < bytes; ++i) out[data + i] = static_cast<char>(i * 31 + (i >> 11) * 7);
  Le32(&out, 0);
  Le32(&out, 0x80001000);
  Le32(&out, 0);
  return out;
}

bool Update(UpdateLibHandle handle, const char16_t* file) {
  return UpdateLib_SetParamString(handle, u"sections", u"os") && UpdateLib_SetParamString(handle, u"format", u"bin") &&
         UpdateLib_SetParamString(handle, u"filename", file) && UpdateLib_Update(handle);
}

}  // namespace

int main() {
  nimbrel::testing::ModuleFixture module(
      nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kVybrid, nimbrel::sim::StorageKind::kNand));
  const auto images = module.dir() / "files" / "USB HD" / "IMAGES";
  nimbrel::testing::WriteHostFile(images / "small.bin", BinImage(10 * kMiB));
  UpdateLibHandle handle = UpdateLib_Open();
  if (handle == nullptr) {
    std::fprintf(stderr, "UpdateLib_Open failed\n");
    return 1;
  }
  bool ok = Update(handle, u"\\USB HD\\IMAGES\\small.bin");
  const long peakSmall = PeakKiB();
  // The bench keeps the 40 MiB image for the encoder's pages: the peak
  // before the first 40 MiB update counts it.
  const std::string big = BinImage(40 * kMiB);
  nimbrel::testing::WriteHostFile(images / "nk.bin", big);
  const long peakWithImage = PeakKiB();
  std::vector<double> backend;
  std::vector<double> encoder;
  const auto& code = nimbrel::sim::Bch8Code::Instance();
  unsigned sink = 0;
  const uint32_t pages = 40 * kMiB / kPageBytes;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(big.data()) + 27;
  for (int run = 0; run < kRuns && ok; ++run) {
    backend.push_back(Seconds([&] { ok = Update(handle, u"\\USB HD\\IMAGES\\nk.bin"); }));
    encoder.push_back(Seconds([&] {
      uint8_t parity[nimbrel::sim::Bch8Code::kParityBytes];
      for (uint32_t p = 0; p < pages; ++p) {
        for (int c = 0; c < 4; ++c) {
          code.Encode(data + size_t{p} * kPageBytes + 512 * c, 512, parity);
          sink += parity[0];
        }
      }
    }));
  }
  UpdateLib_Close(handle);
  if (!ok) {
    std::fprintf(stderr, "the OS image update failed\n");
    return 1;
  }
  const double backendMedian = Median(backend);
  const double encoderMedian = Median(encoder);
  std::printf("Vybrid BIN OS image through the back end: 40 MiB (%u pages), median of %d runs\n", pages, kRuns);
  std::printf("  back end on the models  %.3f s  %.1f MiB/s\n", backendMedian, 40 / backendMedian);
  std::printf("  BCH encoder alone       %.3f s  %.1f MiB/s\n", encoderMedian, 40 / encoderMedian);
  std::printf("  ratio (encoder / back end) %.2f  (aim >= 0.45)\n", encoderMedian / backendMedian);
  std::printf(
      "  peak resident memory  after a 10 MiB update: %ld KiB; with the bench's 40 MiB copy: %ld KiB, "
      "after the 40 MiB updates: %ld KiB (sink %u)\n",
      peakSmall, peakWithImage, PeakKiB(), sink);
  return 0;
}
