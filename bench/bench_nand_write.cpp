// 110 MiB programmed page by page through FMD_WriteSector on the simulated
// i.MX7 NAND hardware, against encoding the same pages with the BCH code
// alone (four code words per page) in the same rounds. Reports the median of
// the runs, the ECC's share of the driver's time (encoder time / driver
// time; the whole update against an anchor doing the same work is
// bench_nand_update's) and the peak resident memory after a tenth and after
// all of the pages.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_timing.h"
#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "sim/nand/bch_code.h"
#include "src/common/nand_layout_record.h"
#include "src/imx7/fmd.h"

namespace {

constexpr auto& Seconds = nimbrel::bench::SecondsOf;
using nimbrel::bench::Median;
using nimbrel::bench::PeakKiB;

constexpr DWORD kTotalBytes = 110u << 20;
constexpr DWORD kPageBytes = 2048;
constexpr DWORD kPages = kTotalBytes / kPageBytes;
constexpr DWORD kPagesPerBlock = 64;
constexpr DWORD kFirstBlock = 8;
constexpr int kRuns = 5;

}  // namespace

int main() {
  nimbrel::testing::ModuleFixture module(
      nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx7, nimbrel::sim::StorageKind::kNand));
  NandLayout layout{};
  void* handle = FMD_Init(&layout);
  if (handle == nullptr) {
    std::fprintf(stderr, "FMD_Init failed\n");
    return 1;
  }
  // A page of varied bytes; the page number goes into its first word so no two pages are alike.
  std::vector<BYTE> page(kPageBytes);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<BYTE>(i * 31 + 7);
  SectorInfo info{0xFFFFFFFF, 0xFF, 0xFF, 0xFFFF};

  bool ok = true;
  long peakAfterTenth = 0;
  std::vector<double> driver;
  std::vector<double> encoder;
  const auto& code = nimbrel::sim::Bch8Code::Instance();
  unsigned sink = 0;  // keeps the encoder's results alive
  for (int run = 0; run < kRuns; ++run) {
    for (DWORD b = 0; b < kPages / kPagesPerBlock && ok; ++b) ok = FMD_EraseBlock(kFirstBlock + b) != FALSE;
    driver.push_back(Seconds([&] {
      for (DWORD p = 0; p < kPages && ok; ++p) {
        std::memcpy(page.data(), &p, sizeof p);
        ok = FMD_WriteSector(kFirstBlock * kPagesPerBlock + p, page.data(), &info, 1) != FALSE;
        if (run == 0 && p == kPages / 10) peakAfterTenth = PeakKiB();
      }
    }));
    encoder.push_back(Seconds([&] {
      BYTE message[522];
      std::memset(message, 0xFF, 10);
      BYTE parity[nimbrel::sim::Bch8Code::kParityBytes];
      for (DWORD p = 0; p < kPages; ++p) {
        std::memcpy(page.data(), &p, sizeof p);
        std::memcpy(message + 10, page.data(), 512);
        code.Encode(message, sizeof message, parity);
        sink += parity[0];
        for (int c = 1; c < 4; ++c) {
          code.Encode(page.data() + 512 * c, 512, parity);
          sink += parity[0];
        }
      }
    }));
  }
  FMD_Deinit(handle);
  if (!ok) {
    std::fprintf(stderr, "a write or erase failed\n");
    return 1;
  }
  const double driverMedian = Median(driver);
  const double encoderMedian = Median(encoder);
  std::printf("NAND write through FMD_WriteSector: %u pages (%u MiB), median of %d runs\n", kPages, kTotalBytes >> 20,
              kRuns);
  std::printf("  driver on the models  %.3f s  %.1f MiB/s\n", driverMedian, (kTotalBytes >> 20) / driverMedian);
  std::printf("  BCH encoder alone     %.3f s  %.1f MiB/s\n", encoderMedian, (kTotalBytes >> 20) / encoderMedian);
  std::printf("  ECC share of the driver's time (encoder / driver) %.2f\n", encoderMedian / driverMedian);
  std::printf("  peak resident memory  after %u pages: %ld KiB, after all runs: %ld KiB (sink %u)\n", kPages / 10,
              peakAfterTenth, PeakKiB(), sink);
  return 0;
}
