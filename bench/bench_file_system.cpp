// File-system backup and restore of about 200 MiB in a few thousand files,
// against tar creating and extracting the same tree in the same run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "src/common/file_system_image.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 40;
constexpr int kFilesPerDirectory = 75;       // 3000 files
constexpr size_t kFileBytes = 70 * 1024;     // about 205 MiB in all
constexpr int kRuns = 3;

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

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main() {
  nimbrel::testing::ModuleFixture module(nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6));
  const fs::path volume = module.dir() / "files" / "Hard Disk";
  MakeTree(volume);
  const fs::path tar_file = module.dir() / "tree.tar";
  const fs::path tar_out = module.dir() / "tar-out";
  bool ok = true;

  const double backup = nimbrel::bench::BestSeconds(kRuns, [&] {
    HANDLE file = CreateFileW(u"\\USB HD\\IMAGES\\fs.img", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ok = ok && file != INVALID_HANDLE_VALUE && BackupFileSystem(file, u"DSK1:", u"BootMMC");
    CloseHandle(file);
  });
  const double tar_create = nimbrel::bench::BestSeconds(kRuns, [&] {
    ok = ok && Run("tar -cf '" + tar_file.string() + "' -C '" + volume.string() + "' .");
  });
  const double restore = nimbrel::bench::BestSeconds(kRuns, [&] {
    HANDLE file = CreateFileW(u"\\USB HD\\IMAGES\\fs.img", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ok = ok && file != INVALID_HANDLE_VALUE && RestoreFileSystem(file, u"DSK1:", FALSE);
    CloseHandle(file);
  });
  const double tar_extract = nimbrel::bench::BestSeconds(kRuns, [&] {
    fs::remove_all(tar_out);
    fs::create_directories(tar_out);
    ok = ok && Run("tar -xf '" + tar_file.string() + "' -C '" + tar_out.string() + "'");
  });
  if (!ok) {
    std::fprintf(stderr, "bench_file_system: a run failed\n");
    return 1;
  }
  const double mib = static_cast<double>(kDirectories * kFilesPerDirectory) * kFileBytes / (1 << 20);
  std::printf("file system: %.0f MiB in %d files\n", mib, kDirectories * kFilesPerDirectory);
  std::printf("backup  %.3f s, tar create  %.3f s, ratio (tar / backup)  %.2f\n", backup, tar_create, tar_create / backup);
  std::printf("restore %.3f s, tar extract %.3f s, ratio (tar / restore) %.2f\n", restore, tar_extract,
              tar_extract / restore);
  return 0;
}
