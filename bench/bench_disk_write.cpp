// 128 MiB through IOCTL_DISK_WRITE on "DSK1:" in 64 KiB requests and the
// module saved, against pwrite of the same bytes to a plain file and an
// fdatasync, in the same run: each side durable at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "bench_timing.h"
#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/module_config.h"

namespace {

constexpr DWORD kTotalBytes = 128u << 20;
// Divides the total evenly: 128 MiB / 64 KiB = 2048 requests a run, so neither loop overruns the
// total.
constexpr DWORD kRequestBytes = 64u << 10;
constexpr int kRuns = 5;

}  // namespace

int main() {
  nimbrel::sim::ModuleConfig config = nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6);
  nimbrel::testing::ModuleFixture module(config);
  std::vector<BYTE> data(kRequestBytes);
  // 31 is odd, so each 256-byte stretch holds every byte value once; both sides write this same
  // buffer.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 31 + 7);

  HANDLE disk = CreateFileW(u"DSK1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open DSK1:\n");
    return 1;
  }
  // Sticky across both measurements: after one failure the && chains skip all further I/O, and the
  // times are discarded below instead of printed.
  bool ok = true;
  double disk_seconds = nimbrel::bench::MedianSeconds(kRuns, [&] {
    for (DWORD done = 0; done < kTotalBytes; done += kRequestBytes) {
      SG_REQ request = {};
      // The request addresses the disk in sectors, while the loop counts bytes.
      request.sr_start = done / kDiskSectorSize;
      request.sr_num_sec = kRequestBytes / kDiskSectorSize;
      request.sr_num_sg = 1;
      request.sr_sglist[0].sb_buf = data.data();
      request.sr_sglist[0].sb_len = kRequestBytes;
      DWORD returned = 0;
      ok = ok && DeviceIoControl(disk, IOCTL_DISK_WRITE, &request, sizeof(request), nullptr, 0, &returned, nullptr);
    }
    std::string error;
    // Inside the timed work, so the cost of making the data durable counts here as fdatasync does
    // for the plain file.
    ok = ok && module.session().Save(&error);
  });
  CloseHandle(disk);

  std::string plain = (module.dir() / "plain.img").string();
  // Truncated only here: the first run extends the file, later runs overwrite the same range. A
  // failed open shows up as a failed pwrite.
  int fd = open(plain.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  double pwrite_seconds = nimbrel::bench::MedianSeconds(kRuns, [&] {
    for (DWORD done = 0; done < kTotalBytes; done += kRequestBytes) {
      ok = ok && pwrite(fd, data.data(), kRequestBytes, done) == static_cast<ssize_t>(kRequestBytes);
    }
    ok = ok && fdatasync(fd) == 0;
  });
  close(fd);
  if (!ok) {
    std::fprintf(stderr, "a write failed\n");
    return 1;
  }
  double mib = kTotalBytes / double(1u << 20);
  std::printf("IOCTL_DISK_WRITE, save: %.0f MiB/s\n", mib / disk_seconds);
  std::printf("pwrite, fdatasync: %.0f MiB/s\n", mib / pwrite_seconds);
  // Times are inverted to compare speeds: 0.50 s for the disk against 0.40 s for pwrite gives
  // 0.80.
  std::printf("ratio (disk / pwrite): %.2f (aim: at least 0.80)\n", pwrite_seconds / disk_seconds);
  return 0;
}
