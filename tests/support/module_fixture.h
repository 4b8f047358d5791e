// A fresh simulated module in a temporary directory with a session open on
// it, for tests that run the system in-process. With media in memory the
// directory lies in shared memory when the host has it and the debug output
// goes nowhere but the capture: nothing a run does then costs disk I/O.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "frontend/tool_state.h"
#include "host/debug_output.h"
#include "host/session.h"
#include "sim/module.h"
#include "src/common/lib_cmn_fn.h"
#include "test_files.h"

namespace nimbrel::testing {

// The fixture cannot work without its module: stop the test program loudly.
inline void Require(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "test fixture: %s\n", what.c_str());
    std::abort();
  }
}

class ModuleFixture {
 public:
  explicit ModuleFixture(const sim::ModuleConfig& config, sim::MediaStorage media = sim::MediaStorage::kFiles)
      : media_(media), temp_(TempParent(media)), dir_(temp_.path() / "module") {
    std::string error;
    Require(sim::Module::Create(dir_, config, &error), error);
    Open();
  }
  ~ModuleFixture() { Close(); }

  void Open() {
    host::SessionOptions options;
    options.module_dir = dir_;
    options.media = media_;
    if (media_ == sim::MediaStorage::kMemory) options.log_file = "/dev/null";
    options.capture_debug = true;
    options.on_reboot = [this] { ++reboots_; };
    // A power cut leaves the test running, with the power off.
    options.on_power_cut = [] {};
    std::string error;
    session_ = host::Session::Open(options, &error);
    Require(session_ != nullptr, error);
    // Each session is a new process on its module.
    ResetIdentificationCaches();
    ResetToolState();
  }
  void Close() { session_.reset(); }

  host::Session& session() { return *session_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::u16string Debug() const { return session_->debug().Captured(); }
  void ClearDebug() { session_->debug().ClearCaptured(); }
  int reboots() const { return reboots_; }

 private:
  static std::string TempParent(sim::MediaStorage media) {
    return media == sim::MediaStorage::kMemory ? MemoryBackedTempParent() : "/tmp";
  }

  sim::MediaStorage media_;
  TempDir temp_;
  std::filesystem::path dir_;
  std::unique_ptr<host::Session> session_;
  int reboots_ = 0;
};

}  // namespace nimbrel::testing
