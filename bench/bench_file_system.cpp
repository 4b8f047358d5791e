// File-system backup and restore as whole processes (`nimbrel /sue
// filesystem,raw,FILE` and `nimbrel /ue ...`) against tar doing the same
// work on the same tree in the same run: `tar cf` of the volume's folder,
// and `rm -rf DIR && tar xf` (the restore formats the volume, removing
// the tree it replaces, before it writes the image's). Trees of 70 KiB
// files, 75 to a folder (3000 files are about 205 MiB); each file count
// given on the command line (default 3000) is one module and one tree.
// Runs are interleaved, every other round in the reverse order, so that
// whatever the machine does meanwhile (the writeback of the trees written
// before) falls on both programs alike; the figures are medians. No run
// syncs first:
// on a disk with online discard, removing a tree that has been written
// back makes the kernel discard its blocks before the remove returns,
// seconds of device time that both sides pay and that drown the work
// compared (a tmpfs, see bench_module.h, leaves the device out). Also
// shown: the restore's peak resident memory, and for more than one count
// each count's restore time against the first's, beside the file ratio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_module.h"
#include "bench_timing.h"
#include "sim/module.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFilesPerDirectory = 75;
constexpr size_t kFileBytes = 70 * 1024;

void MakeTree(const fs::path& root, int files) {
  std::string content(kFileBytes, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 17);
  for (int f = 0; f < files; ++f) {
    const fs::path dir = root / ("dir" + std::to_string(f / kFilesPerDirectory));
    if (f % kFilesPerDirectory == 0) fs::create_directories(dir);
    content[0] = static_cast<char>(f);
    std::ofstream(dir / ("file" + std::to_string(f % kFilesPerDirectory) + ".bin"), std::ios::binary) << content;
  }
}

struct Figures {
  int files = 0;
  double backup = 0, tar_create = 0, restore = 0, tar_extract = 0;
  long restore_peak_kib = 0;  // the largest of the timed restores
};

// One tree of `files` files: the medians of `rounds` interleaved rounds.
bool Measure(int files, int rounds, Figures* figures) {
  const nimbrel::bench::BenchModule bench_module;
  const fs::path& module = bench_module.dir();
  const fs::path volume = module / nimbrel::sim::Module::kFilesDir / "Hard Disk";
  MakeTree(volume, files);
  const std::string tar_file = (bench_module.temp() / "tree.tar").string();
  const std::string tar_out = (bench_module.temp() / "tar-out").string();
  const std::vector<std::string> tool = {NIMBREL_BINARY, "--module", module.string(), "--ui", "text", "-q"};
  auto run_tool = [&](const char* command, long* peak_kib = nullptr) {
    std::vector<std::string> argv = tool;
    argv.push_back(command);
    return nimbrel::bench::RunQuiet(argv, peak_kib);
  };
  const std::vector<std::string> tar_create = {"/bin/tar", "-cf", tar_file, "-C", volume.string(), "."};
  const std::vector<std::string> tar_extract = {
      "/bin/sh", "-c", "rm -rf '" + tar_out + "' && mkdir '" + tar_out + "' && exec /bin/tar -xf '" + tar_file +
                           "' -C '" + tar_out + "'"};
  const char* backup = "/sue filesystem,raw,\\USB HD\\IMAGES\\fs.i6f";
  const char* restore = "/ue filesystem,raw,\\USB HD\\IMAGES\\fs.i6f";
  // The image and the archive the timed restores read, and the tree tar's
  // first timed extraction replaces.
  if (run_tool(backup) != 1 || nimbrel::bench::RunQuiet(tar_create) != 0 ||
      nimbrel::bench::RunQuiet(tar_extract) != 0) {
    std::fprintf(stderr, "%d files: the first backup or tar's copy failed\n", files);
    return false;
  }
  int results[4] = {1, 0, 1, 0};
  bool failed = false;
  auto check = [&](int index, int result) { failed = failed || result != results[index]; };
  const std::vector<double> medians = nimbrel::bench::InterleavedMedians(
      rounds,
      {[&] { check(0, run_tool(backup)); }, [&] { check(1, nimbrel::bench::RunQuiet(tar_create)); },
       [&] {
         long peak = 0;
         check(2, run_tool(restore, &peak));
         figures->restore_peak_kib = std::max(figures->restore_peak_kib, peak);
       },
       [&] { check(3, nimbrel::bench::RunQuiet(tar_extract)); }},
      {}, true);
  if (failed) {
    std::fprintf(stderr, "%d files: a timed run failed\n", files);
    return false;
  }
  figures->files = files;
  figures->backup = medians[0];
  figures->tar_create = medians[1];
  figures->restore = medians[2];
  figures->tar_extract = medians[3];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts.push_back(3000);
  std::vector<Figures> all;
  for (const int files : counts) {
    if (files <= 0) {
      std::fprintf(stderr, "usage: bench_file_system [FILES ...]\n");
      return 2;
    }
    // Large trees take long rounds: fewer of them.
    const int rounds = files > 10000 ? 4 : 5;
    Figures figures;
    if (!Measure(files, rounds, &figures)) return 1;
    all.push_back(figures);
    const double mib = static_cast<double>(files) * kFileBytes / (1 << 20);
    std::printf("file system: %d files, %.0f MiB, whole processes, medians of %d interleaved runs\n", files, mib,
                rounds);
    std::printf("  backup  %.3f s, tar cf %.3f s: ratio (tar / backup)  %.2f (aim: 1.1)\n", figures.backup,
                figures.tar_create, figures.tar_create / figures.backup);
    std::printf("  restore %.3f s, rm -rf && tar xf %.3f s: ratio (tar / restore) %.2f (aim: 1.0)\n", figures.restore,
                figures.tar_extract, figures.tar_extract / figures.restore);
    std::printf("  restore peak memory %.1f MiB\n", figures.restore_peak_kib / 1024.0);
    std::fflush(stdout);
  }
  if (all.size() > 1) {
    std::printf("restore against %d files (aim: time ratio at most 1.2 x the file ratio, peak memory constant)\n",
                all[0].files);
    for (const Figures& f : all) {
      std::printf("  %6d files: %.3f s, %.1f x the files, %.2f x the time, peak %.1f MiB\n", f.files, f.restore,
                  static_cast<double>(f.files) / all[0].files, f.restore / all[0].restore,
                  f.restore_peak_kib / 1024.0);
    }
  }
  return 0;
}
