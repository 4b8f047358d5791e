// A fresh module (an i.MX6 unless told) in a temporary directory for the
// whole-process benchmarks: no session is opened on it, the tool's
// processes run on it. The directory is made in $NIMBREL_BENCH_DIR when that
// is set (a tmpfs there takes the disk's own latencies out of the figures),
// else in /tmp.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/module.h"
#include "test_files.h"

namespace nimbrel::bench {

class BenchModule {
 public:
  explicit BenchModule(const sim::ModuleConfig& config = sim::PresetConfig(sim::SocKind::kImx6))
      : temp_(Parent()), dir_(temp_.path() / "module") {
    std::string error;
    if (!sim::Module::Create(dir_, config, &error)) {
      std::fprintf(stderr, "bench module: %s\n", error.c_str());
      std::exit(1);
    }
  }

  // The module directory, and the temporary directory around it for the
  // baselines' files.
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& temp() const { return temp_.path(); }

 private:
  static std::string Parent() {
    const char* parent = std::getenv("NIMBREL_BENCH_DIR");
    return parent != nullptr && *parent != '\0' ? parent : "/tmp";
  }

  testing::TempDir temp_;
  std::filesystem::path dir_;
};

}  // namespace nimbrel::bench
