// A production line flashes many modules at once: 1, 4, 8 and 16 BIN OS
// image updates of 100 MiB run in parallel, one `nimbrel --module M
// '/u os,bin,FILE'` process for each module, on i.MX7 NAND modules and on
// i.MX6 (eMMC) modules. A round starts P processes together and takes the
// time until the last ends; rounds go through every P in turn, so that a
// change in the machine's load falls on all of them alike. Reports, per P,
// the median round time and the throughput against one process (P x the
// time of one / the time of P; P when nothing is shared). The aim is 0.8 x P
// or more for P up to half the machine's processors. The same rounds of dd
// copying the same bytes and making them durable show what the machine
// itself gives P writers.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_module.h"
#include "bench_timing.h"
#include "bin_image_file.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbrel;

constexpr uint32_t kImageBytes = 100u << 20;
constexpr int kRounds = 5;
constexpr int kCounts[] = {1, 4, 8, 16};
constexpr int kMostProcesses = 16;

// The P processes of a round: a command for each of up to kMostProcesses,
// and the exit code that says it succeeded.
class Commands {
 public:
  // The modules of `config`, each holding the same image file (hard links
  // of one file, as a line's modules take the same image from one share);
  // the update ends with the module's reset: exit code 1.
  static Commands Updates(const sim::ModuleConfig& config) {
    Commands commands(1);
    fs::path first;
    for (int i = 0; i < kMostProcesses; ++i) {
      commands.modules_.push_back(std::make_unique<bench::BenchModule>(config));
      const fs::path& module = commands.modules_.back()->dir();
      const fs::path images = module / sim::Module::kFilesDir / "USB HD" / "IMAGES";
      fs::create_directories(images);
      const fs::path bin = images / "nk.bin";
      std::error_code error;
      if (i == 0) {
        commands.ok_ = bench::WriteBinFile(bin.string(), kImageBytes);
        first = bin;
      } else {
        fs::create_hard_link(first, bin, error);
        commands.ok_ = commands.ok_ && !error;
      }
      commands.argv_.push_back(
          {NIMBREL_BINARY, "--module", module.string(), "--ui", "text", "/u os,bin,\\USB HD\\IMAGES\\nk.bin"});
    }
    return commands;
  }

  // The machine's own share of the work: dd copying the flat image bytes
  // into a file of its own (emptied first, so fresh disk, as the updates'
  // erased blocks are) and making them durable, as the updates do.
  static Commands PlainCopies() {
    Commands commands(0);
    commands.modules_.push_back(std::make_unique<bench::BenchModule>());
    const fs::path& temp = commands.modules_.back()->temp();
    const std::string flat = (temp / "flat.img").string();
    commands.ok_ = bench::WriteFlatFile(flat, kImageBytes);
    for (int i = 0; i < kMostProcesses; ++i) {
      commands.argv_.push_back({"/bin/dd", "if=" + flat, "of=" + (temp / ("copy" + std::to_string(i))).string(),
                                "bs=128k", "conv=fdatasync"});
    }
    return commands;
  }

  bool ok() const { return ok_; }

  // Runs the first `count` commands at once; true when every one succeeded.
  bool RunTogether(int count) const {
    std::vector<pid_t> started;
    for (int i = 0; i < count; ++i) started.push_back(bench::StartQuiet(argv_[i]));
    bool all = true;
    for (pid_t pid : started) all = bench::WaitExit(pid) == success_ && all;
    return all;
  }

 private:
  explicit Commands(int success) : success_(success) {}

  int success_;
  std::vector<std::unique_ptr<bench::BenchModule>> modules_;
  std::vector<std::vector<std::string>> argv_;
  bool ok_ = true;
};

struct Kind {
  const char* name;
  std::function<Commands()> make;
  bool aimed;  // the aim is the updates'; dd shows the machine's share
};

}  // namespace

int main() {
  const Kind kinds[] = {
      {"i.MX7 NAND", [] { return Commands::Updates(sim::PresetConfig(sim::SocKind::kImx7, sim::StorageKind::kNand)); },
       true},
      {"i.MX6 eMMC", [] { return Commands::Updates(sim::PresetConfig(sim::SocKind::kImx6)); }, true},
      {"dd (plain)", [] { return Commands::PlainCopies(); }, false},
  };
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  double load[3] = {};
  std::printf("Parallel BIN OS image updates of %u MiB, one process and module each, medians of %d interleaved "
              "rounds; %ld processors: the aim (0.8 x P) holds for P up to %ld\n",
              kImageBytes >> 20, kRounds, processors, processors / 2);
  bool ok = true;
  for (const Kind& kind : kinds) {
    const Commands modules = kind.make();
    // Every command run once first: the updates' later rounds all find an
    // image in place, as the line's modules do.
    if (!modules.ok() || !modules.RunTogether(kMostProcesses)) {
      std::fprintf(stderr, "%s: the set-up or the first runs failed\n", kind.name);
      ok = false;
      continue;
    }
    std::vector<std::function<void()>> works;
    bool all = true;
    for (int count : kCounts) works.push_back([&modules, &all, count] { all = modules.RunTogether(count) && all; });
    const std::vector<double> medians = bench::InterleavedMedians(kRounds, works);
    if (!all) {
      std::fprintf(stderr, "%s: an update failed\n", kind.name);
      ok = false;
      continue;
    }
    for (size_t i = 0; i < std::size(kCounts); ++i) {
      const int count = kCounts[i];
      const double throughput = count * medians[0] / medians[i];
      std::printf("  %-10s %2d at once: %.3f s  throughput %5.2f x one", kind.name, count, medians[i], throughput);
      if (kind.aimed && count > 1 && count <= processors / 2) std::printf("  (aim: %.1f or more)", 0.8 * count);
      std::printf("\n");
    }
  }
  if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return ok ? 0 : 1;
}
