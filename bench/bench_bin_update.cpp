// A BIN update of an image of the i.MX6 limit (0x7FFFE00 bytes) as a whole
// process, `nimbrel /ue os,bin,FILE`, against two plain writers of the same
// flat image bytes into the same medium file, each a whole process that
// makes its data durable before it exits, as the tool does:
//   - dd bs=64k conv=fdatasync,notrunc;
//   - this program run as `--copy SOURCE TARGET OFFSET`: pread + pwrite in
//     64 KiB pieces, then one fdatasync.
// Runs are interleaved; the figures are medians.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_module.h"
#include "bench_timing.h"
#include "bin_image_file.h"
#include "ce/disk_io.h"
#include "sim/board.h"
#include "sim/module.h"
#include "src/update_imx6/imx6_layout.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kImageBytes = 0x7FFFE00;
constexpr size_t kPieceBytes = 64 * 1024;
constexpr int kRounds = 7;

int Copy(const char* source, const char* target, uint64_t offset) {
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  const int out = open(target, O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) return 1;
  std::vector<char> piece(kPieceBytes);
  for (uint64_t done = 0;;) {
    const ssize_t n = pread(in, piece.data(), piece.size(), static_cast<off_t>(done));
    if (n < 0) return 1;
    if (n == 0) break;
    if (pwrite(out, piece.data(), static_cast<size_t>(n), static_cast<off_t>(offset + done)) != n) return 1;
    done += static_cast<uint64_t>(n);
  }
  const bool synced = fdatasync(out) == 0;
  close(in);
  close(out);
  return synced ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--copy") return Copy(argv[2], argv[3], std::strtoull(argv[4], nullptr, 0));

  const nimbrel::bench::BenchModule bench_module;
  const fs::path& module = bench_module.dir();
  const fs::path bin = module / nimbrel::sim::Module::kFilesDir / "USB HD" / "IMAGES" / "nk.bin";
  const std::string flat = (bench_module.temp() / "flat.img").string();
  if (!nimbrel::bench::WriteBinFile(bin.string(), kImageBytes) || !nimbrel::bench::WriteFlatFile(flat, kImageBytes)) {
    std::fprintf(stderr, "cannot write the image files\n");
    return 1;
  }
  const std::string medium = (module / nimbrel::sim::DescribeMedium(nimbrel::sim::MediumKind::kUserArea).file).string();
  // Where the writer puts the image: the OS area of the user area.
  const uint64_t offset = uint64_t{kImx6RegionBaseUserArea + kImx6OsOffset} * kDiskSectorSize;
  static_assert((uint64_t{kImx6RegionBaseUserArea + kImx6OsOffset} * kDiskSectorSize) % kPieceBytes == 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  int tool = -1, dd = -1, copy = -1;
  const std::vector<double> medians = nimbrel::bench::InterleavedMedians(
      kRounds,
      {[&] {
         tool = nimbrel::bench::RunQuiet(
             {NIMBREL_BINARY, "--module", module.string(), "--ui", "text", "/ue os,bin,\\USB HD\\IMAGES\\nk.bin"});
       },
       [&] {
         dd = nimbrel::bench::RunQuiet({"/bin/dd", "if=" + flat, "of=" + medium, "bs=64k",
                                        "seek=" + std::to_string(offset / kPieceBytes), "conv=fdatasync,notrunc"});
       },
       [&] { copy = nimbrel::bench::RunQuiet({self, "--copy", flat, medium, std::to_string(offset)}); }});
  if (tool != 1 || dd != 0 || copy != 0) {
    std::fprintf(stderr, "a run failed (nimbrel exit %d, dd %d, copy %d)\n", tool, dd, copy);
    return 1;
  }
  std::printf("BIN update of 0x%X bytes, whole processes, medians of %d interleaved runs:\n", kImageBytes, kRounds);
  std::printf("  nimbrel /ue os,bin:              %.3f s\n", medians[0]);
  std::printf("  dd bs=64k conv=fdatasync:        %.3f s   ratio (dd / nimbrel)   %.2f (aim: 1.5 or more)\n",
              medians[1], medians[1] / medians[0]);
  std::printf("  pread+pwrite 64 KiB, fdatasync:  %.3f s   ratio (copy / nimbrel) %.2f (aim: 1.2 or more)\n",
              medians[2], medians[2] / medians[0]);
  return 0;
}
