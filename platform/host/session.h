// One running module: the simulated module opened from its directory, the
// device models, the file namespace and the debug output, wired into the
// platform's services for as long as the session lives. One process runs one
// session at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sim/medium.h"
#include "sim/module_lock.h"
#include "src/common/library_call.h"

namespace nimbrel::sim {
class Module;
class Bsp;
class NandHardware;
class Imx7NandKernel;
class Cpu;
class PhysicalMemory;
class Registry;
class StorageManager;
}  // namespace nimbrel::sim

namespace nimbrel::host {

class FileNamespace;
class DebugOutput;
class SignalWatch;

// The exit code a script sees when the tool rebooted the module: the command
// was carried out, and the process ended as the module reset.
constexpr int kRebootExitCode = 1;
// The exit code when the power is cut or a signal ends the run: a failure,
// by the module's convention.
constexpr int kFailureExitCode = 0;

struct SessionOptions {
  std::filesystem::path module_dir;
  // Media in memory leave the module's image files untouched (fuzzing).
  sim::MediaStorage media = sim::MediaStorage::kFiles;
  // A host folder shown as "\USB HD" in place of the module's own.
  std::optional<std::filesystem::path> usb_dir;
  // Where the debug output is appended; the module's debug.log by default.
  std::optional<std::filesystem::path> log_file;
  bool debug_to_stderr = false;
  bool capture_debug = false;
  // What a reboot does. Empty: save the module and end the process with
  // kRebootExitCode, as a reset ends everything the module ran.
  std::function<void()> on_reboot;
  // The exit code of the process when the default reset ends it.
  int reboot_exit_code = kRebootExitCode;
  // Runs first when the default reset ends the process (a terminal screen
  // is given back here).
  std::function<void()> before_reset;
  // What a power cut at a device write does (sim/device_writes.h). Empty:
  // save the module as the cut leaves it (held writes included), say
  // "nimbrel: power cut after N device writes" and end the process with
  // failure_exit_code. Given: called instead, and the run goes on with
  // the power off (every later device write fails).
  std::function<void()> on_power_cut;
  // SIGINT, SIGTERM and SIGHUP end the run (signal_watch.h; the session
  // must be opened while the process has one thread): the module is saved
  // as it is at that moment, as a power cut would leave it, the line
  // "nimbrel: ended by SIGNAL" is said and the process ends with
  // failure_exit_code. During a library call the end comes at the call's
  // next device write (every earlier write whole, none begun), or when the
  // call ends if it writes no more; between calls, at once: the image files
  // then hold all that any call reported (each call's writes reach them
  // before it returns).
  bool end_on_signals = false;
  int failure_exit_code = kFailureExitCode;
};

// The library's calls as the session saw them end: how many ended so far,
// and how many of them failed (their writes not kept included).
struct LibraryCallTally {
  uint32_t ended = 0;
  uint32_t failed = 0;
};

class Session {
 public:
  // Opens the module (taking its lock, or taking over `made`, the lock of
  // the module this process just made) and installs the services. On
  // failure returns null and sets *error; nothing in the module directory
  // changes.
  static std::unique_ptr<Session> Open(const SessionOptions& options, std::string* error, sim::ModuleLock made = {});
  // Saves the module, removes the services and releases the module.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Flushes every medium to its image file.
  bool Save(std::string* error);

  // Any thread.
  LibraryCallTally library_calls() const;

  sim::Module& module() { return *module_; }
  sim::Bsp& bsp() { return *bsp_; }
  sim::Cpu& cpu() { return *cpu_; }
  sim::PhysicalMemory& memory() { return *memory_; }
  FileNamespace& files() { return *files_; }
  DebugOutput& debug() { return *debug_; }
  sim::Registry& registry() { return *registry_; }
  sim::StorageManager& storage() { return *storage_; }
  // The i.MX7 NAND controller and chip; null on a board without them.
  sim::NandHardware* nand() { return nand_.get(); }

 private:
  Session() = default;
  // The library's calls, watched through kLibraryCalls (library_call.h).
  static const LibraryCallObserver kLibraryCalls;
  static void LibraryCallBegins();
  static BOOL LibraryCallEnds(BOOL result);
  void Reboot();
  // Saves the module, says `line` and ends the process with `exit_code`
  // at once, as a reset or a power cut ends everything the module ran.
  [[noreturn]] void EndProcess(const std::string& line, int exit_code);
  // The signal `signal_number` asks the run to end (on the watching thread).
  void EndAtSignal(int signal_number);
  std::string SignalLine() const;

  std::function<void()> on_reboot_;
  std::function<void()> before_reset_;
  int reboot_exit_code_ = kRebootExitCode;
  int failure_exit_code_ = kFailureExitCode;
  // Held by the library call under way (library_call.h): while a signal's
  // end holds it, no call begins.
  std::mutex library_call_;
  std::atomic<int> stop_signal_{0};
  // LibraryCallTally in one word, read whole: ended << 32 | failed.
  std::atomic<uint64_t> library_call_tally_{0};
  std::unique_ptr<sim::Module> module_;
  std::unique_ptr<sim::Cpu> cpu_;
  std::unique_ptr<sim::PhysicalMemory> memory_;
  std::unique_ptr<sim::Bsp> bsp_;
  std::unique_ptr<FileNamespace> files_;
  std::unique_ptr<DebugOutput> debug_;
  std::unique_ptr<sim::Registry> registry_;
  std::unique_ptr<sim::StorageManager> storage_;
  std::unique_ptr<sim::NandHardware> nand_;
  std::unique_ptr<sim::Imx7NandKernel> nand_kernel_;
  std::unique_ptr<SignalWatch> signals_;
};

}  // namespace nimbrel::host
