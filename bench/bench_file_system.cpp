// File-system backup and restore of about 200 MiB in 3000 files as whole
// processes (`nimbrel /sue filesystem,raw,FILE` and `nimbrel /ue ...`),
// against tar creating and extracting the same tree in the same run. The
// restores compared replace a tree: the tool formats the volume first, and
// tar extracts over its own earlier extraction, removing each file it
// replaces; tar's extraction into an empty folder (emptied untimed) is
// shown beside them. Every timed run starts after a sync, so no run pays
// for the writeback of the one before. Runs are interleaved; the figures
// are medians.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_module.h"
#include "bench_timing.h"
#include "sim/module.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 40;
constexpr int kFilesPerDirectory = 75;    // 3000 files
constexpr size_t kFileBytes = 70 * 1024;  // about 205 MiB in all
constexpr int kRounds = 5;

void MakeTree(const fs::path& root) {
  std::string content(kFileBytes, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 17);
  for (int d = 0; d < kDirectories; ++d) {
    const fs::path dir = root / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      content[0] = static_cast<char>(f);
      std::ofstream(dir / ("file" + std::to_string(f) + ".bin"), std::ios::binary) << content;
    }
  }
}

}  // namespace

int main() {
  const nimbrel::bench::BenchModule bench_module;
  const fs::path& module = bench_module.dir();
  const fs::path volume = module / nimbrel::sim::Module::kFilesDir / "Hard Disk";
  MakeTree(volume);
  const std::string tar_file = (bench_module.temp() / "tree.tar").string();
  const fs::path tar_out = bench_module.temp() / "tar-out";
  const fs::path tar_empty = bench_module.temp() / "tar-empty";
  const std::vector<std::string> nimbrel = {NIMBREL_BINARY, "--module", module.string(), "--ui", "text"};
  auto tool = [&](const char* command) {
    std::vector<std::string> argv = nimbrel;
    argv.push_back(command);
    return nimbrel::bench::RunQuiet(argv);
  };

  // The tree tar's timed runs replace.
  fs::create_directories(tar_out);
  if (nimbrel::bench::RunQuiet({"/bin/tar", "-cf", tar_file, "-C", volume.string(), "."}) != 0 ||
      nimbrel::bench::RunQuiet({"/bin/tar", "-xf", tar_file, "-C", tar_out.string()}) != 0) {
    std::fprintf(stderr, "tar cannot copy the tree\n");
    return 1;
  }

  int backup = -1, tar_create = -1, restore = -1, tar_extract = -1, tar_fresh = -1;
  const std::vector<double> medians = nimbrel::bench::InterleavedMedians(
      kRounds,
      {[&] { backup = tool("/sue filesystem,raw,\\USB HD\\IMAGES\\fs.i6f"); },
       [&] { tar_create = nimbrel::bench::RunQuiet({"/bin/tar", "-cf", tar_file, "-C", volume.string(), "."}); },
       [&] { restore = tool("/ue filesystem,raw,\\USB HD\\IMAGES\\fs.i6f"); },
       [&] { tar_extract = nimbrel::bench::RunQuiet({"/bin/tar", "-xf", tar_file, "-C", tar_out.string()}); },
       [&] { tar_fresh = nimbrel::bench::RunQuiet({"/bin/tar", "-xf", tar_file, "-C", tar_empty.string()}); }},
      [&](size_t next) {
        if (next == 4) {
          std::error_code ignored;
          fs::remove_all(tar_empty, ignored);
          fs::create_directories(tar_empty, ignored);
        }
        sync();
      });
  if (backup != 1 || tar_create != 0 || restore != 1 || tar_extract != 0 || tar_fresh != 0) {
    std::fprintf(stderr, "a run failed (backup %d, tar c %d, restore %d, tar x %d and %d)\n", backup, tar_create,
                 restore, tar_extract, tar_fresh);
    return 1;
  }
  const double mib = static_cast<double>(kDirectories * kFilesPerDirectory) * kFileBytes / (1 << 20);
  std::printf("file system: %.0f MiB in %d files, whole processes, medians of %d interleaved runs\n", mib,
              kDirectories * kFilesPerDirectory, kRounds);
  std::printf("backup  %.3f s, tar c %.3f s, ratio (tar / backup)  %.2f (aim: 1.0)\n", medians[0], medians[1],
              medians[1] / medians[0]);
  std::printf("restore %.3f s, tar x %.3f s, ratio (tar / restore) %.2f (aim: 0.8)\n", medians[2], medians[3],
              medians[3] / medians[2]);
  std::printf("        tar x into an empty folder %.3f s, ratio %.2f\n", medians[4], medians[4] / medians[2]);
  return 0;
}
