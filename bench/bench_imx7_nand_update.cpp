// A 100 MiB BIN OS image written to a simulated i.MX7 NAND module through
// the whole back end (UpdateLib_Update: BIN reader, windows of 40 blocks,
// block lists, the NAND driver on the GPMI, BCH and chip models), against
// encoding the same pages with the model's BCH code alone (four code words a
// page, the first with its 10 metadata bytes) in the same run. Reports the
// medians of interleaved runs, the ratio (encoder time / back-end time;
// above 1 the back end is faster) and the peak resident memory after a
// 10 MiB image and after the 100 MiB runs (the bench holds no image: the
// files are streamed to disk).
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "bin_image_file.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "sim/nand/bch_code.h"
#include "src/updatelib/update_lib.h"

namespace {

using nimbrel::bench::PeakKiB;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kImageMiB = 100;
constexpr uint32_t kPageBytes = 2048;
constexpr int kRounds = 3;

bool Update(UpdateLibHandle handle, const char16_t* file) {
  return UpdateLib_SetParamString(handle, u"sections", u"os") && UpdateLib_SetParamString(handle, u"format", u"bin") &&
         UpdateLib_SetParamString(handle, u"filename", file) && UpdateLib_Update(handle);
}

}  // namespace

int main() {
  using namespace nimbrel;
  testing::ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx7, sim::StorageKind::kNand));
  const auto images = module.dir() / "files" / "USB HD" / "IMAGES";
  std::filesystem::create_directories(images);
  if (!bench::WriteBinFile((images / "small.bin").string(), 10 * kMiB) ||
      !bench::WriteBinFile((images / "nk.bin").string(), kImageMiB * kMiB)) {
    std::fprintf(stderr, "cannot write the image files\n");
    return 1;
  }
  UpdateLibHandle handle = UpdateLib_Open();
  if (handle == nullptr) {
    std::fprintf(stderr, "UpdateLib_Open failed\n");
    return 1;
  }
  bool ok = Update(handle, u"\\USB HD\\IMAGES\\small.bin");
  const long peakSmall = PeakKiB();

  // The image bytes repeat every period, a whole number of pages.
  std::vector<uint8_t> period(bench::kImagePeriodBytes);
  for (uint32_t i = 0; i < bench::kImagePeriodBytes; ++i) period[i] = bench::ImageByte(i);
  const auto& code = sim::Bch8Code::Instance();
  unsigned sink = 0;  // keeps the encoder's results alive
  const uint32_t pages = kImageMiB * kMiB / kPageBytes;
  const std::vector<double> medians = bench::InterleavedMedians(
      kRounds, {[&] { ok = ok && Update(handle, u"\\USB HD\\IMAGES\\nk.bin"); },
                [&] {
                  uint8_t message[522];
                  std::memset(message, 0xFF, 10);
                  uint8_t parity[sim::Bch8Code::kParityBytes];
                  for (uint32_t p = 0; p < pages; ++p) {
                    const uint8_t* page = period.data() + size_t{p} * kPageBytes % period.size();
                    std::memcpy(message + 10, page, 512);
                    code.Encode(message, sizeof message, parity);
                    sink += parity[0];
                    for (int c = 1; c < 4; ++c) {
                      code.Encode(page + 512 * c, 512, parity);
                      sink += parity[0];
                    }
                  }
                }});
  UpdateLib_Close(handle);
  if (!ok) {
    std::fprintf(stderr, "the OS image update failed\n");
    return 1;
  }
  const double backend = medians[0];
  const double encoder = medians[1];
  std::printf("i.MX7 NAND BIN OS image through the back end: %u MiB (%u pages), median of %d rounds\n", kImageMiB,
              pages, kRounds);
  std::printf("  back end on the models  %.3f s  %.1f MiB/s\n", backend, kImageMiB / backend);
  std::printf("  BCH encoder alone       %.3f s  %.1f MiB/s\n", encoder, kImageMiB / encoder);
  std::printf("  ratio (encoder / back end) %.2f  (aim >= 0.45)\n", encoder / backend);
  std::printf("  peak resident memory  after a 10 MiB update: %ld KiB, after the %u MiB updates: %ld KiB (sink %u)\n",
              peakSmall, kImageMiB, PeakKiB(), sink);
  return 0;
}
