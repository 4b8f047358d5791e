// A 100 MiB BIN image written to the OS image area by the BIN writer and
// the module saved, against pwrite of the same flat image bytes to a plain
// file in 64 KiB requests (the writer's window) in the same run, and
// against a copy of the flat bytes from a file (pread + pwrite), which adds
// the reading that any writer of an image file does; each side ends with
// its bytes durable (the save's flush, an fdatasync). Also reports the peak
// memory of the process after a 10 MiB image and after the 100 MiB one: the
// writer holds one window, so the two must not differ by the image.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "bin_image_file.h"
#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "src/common/lib_cmn_fn.h"
#include "src/update_imx6/imx6_context.h"

namespace {

using nimbrel::bench::PeakKiB;

constexpr DWORD kWindowBytes = 64 * 1024;
constexpr int kRuns = 10;

static_assert(kWindowBytes == nimbrel::bench::kImagePeriodBytes, "the baseline writes one window of image bytes");
using nimbrel::bench::ImageByte;
using nimbrel::bench::WriteBinFile;

bool WriteImage(Imx6Context* context, const std::u16string& name, DWORD imageBytes) {
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const DWORD result = Imx6WriteBinOsImage(context, file);
  CloseHandle(file);
  return result == imageBytes;
}

}  // namespace

int main() {
  nimbrel::testing::ModuleFixture module(nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6));
  if (GetSocId() != kSocIdImx6) {
    std::fprintf(stderr, "the module is not an i.MX6\n");
    return 1;
  }
  Imx6Context context = {};
  context.platform = Platform_Open();
  const auto images = module.dir() / "files" / "USB HD" / "IMAGES";
  constexpr DWORD kSmallBytes = 10u << 20;
  constexpr DWORD kLargeBytes = 100u << 20;
  if (!WriteBinFile((images / "small.bin").string(), kSmallBytes) ||
      !WriteBinFile((images / "large.bin").string(), kLargeBytes)) {
    std::fprintf(stderr, "cannot write the BIN files\n");
    return 1;
  }

  bool ok = WriteImage(&context, u"\\USB HD\\IMAGES\\small.bin", kSmallBytes);
  const long peakSmall = PeakKiB();
  const double binSeconds = nimbrel::bench::MedianSeconds(
      kRuns, [&] {
        std::string error;
        ok = ok && WriteImage(&context, u"\\USB HD\\IMAGES\\large.bin", kLargeBytes) && module.session().Save(&error);
      });
  const long peakLarge = PeakKiB();

  const std::string plain = (module.dir() / "plain.img").string();
  const int fd = open(plain.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  std::vector<BYTE> chunk(kWindowBytes);
  for (DWORD i = 0; i < kWindowBytes; ++i) chunk[i] = ImageByte(i);
  const double pwriteSeconds = nimbrel::bench::MedianSeconds(kRuns, [&] {
    for (DWORD done = 0; done < kLargeBytes; done += kWindowBytes) {
      ok = ok && pwrite(fd, chunk.data(), kWindowBytes, done) == static_cast<ssize_t>(kWindowBytes);
    }
    ok = ok && fdatasync(fd) == 0;
  });
  // The same flat bytes read from a file first, as any writer of an image
  // file must: the cost the BIN writer cannot avoid.
  const std::string flat = (module.dir() / "flat.img").string();
  const int flatFd = open(flat.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  for (DWORD done = 0; done < kLargeBytes; done += kWindowBytes) {
    ok = ok && pwrite(flatFd, chunk.data(), kWindowBytes, done) == static_cast<ssize_t>(kWindowBytes);
  }
  const double copySeconds = nimbrel::bench::MedianSeconds(kRuns, [&] {
    for (DWORD done = 0; done < kLargeBytes; done += kWindowBytes) {
      ok = ok && pread(flatFd, chunk.data(), kWindowBytes, done) == static_cast<ssize_t>(kWindowBytes) &&
           pwrite(fd, chunk.data(), kWindowBytes, done) == static_cast<ssize_t>(kWindowBytes);
    }
    ok = ok && fdatasync(fd) == 0;
  });
  close(flatFd);
  close(fd);
  Platform_Close(context.platform);
  if (!ok) {
    std::fprintf(stderr, "a write failed\n");
    return 1;
  }
  const double mib = kLargeBytes / double(1u << 20);
  std::printf("BIN writer (100 MiB image), save: %.0f MiB/s\n", mib / binSeconds);
  std::printf("pwrite of the flat image, fdatasync: %.0f MiB/s\n", mib / pwriteSeconds);
  std::printf("pread + pwrite of a flat file, fdatasync: %.0f MiB/s\n", mib / copySeconds);
  std::printf("ratio (BIN / pwrite): %.2f (aim: at least 0.80)\n", pwriteSeconds / binSeconds);
  std::printf("ratio (BIN / pread + pwrite): %.2f\n", copySeconds / binSeconds);
  std::printf("peak memory: %ld KiB after a 10 MiB image, %ld KiB after 100 MiB (growth %ld KiB)\n", peakSmall,
              peakLarge, peakLarge - peakSmall);
  return 0;
}
