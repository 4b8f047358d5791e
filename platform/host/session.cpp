#include "host/session.h"

#include <cstdio>
#include <cstdlib>

#include "host/debug_output.h"
#include "host/file_namespace.h"
#include "host/services.h"
#include "host/signal_watch.h"
#include "sim/board.h"
#include "sim/bsp.h"
#include "sim/cpu.h"
#include "sim/guest_error_log.h"
#include "sim/imx7_nand_kernel.h"
#include "sim/module.h"
#include "sim/board.h"
#include "sim/nand/nand_hardware.h"
#include "sim/physical_memory.h"
#include "sim/registry.h"
#include "sim/storage_manager.h"
#include "src/common/library_call.h"

namespace nimbrel::host {
namespace {

// The session whose module the library's calls work on (one at a time).
Session* g_library_session = nullptr;

}  // namespace

const LibraryCallObserver Session::kLibraryCalls = {&Session::LibraryCallBegins, &Session::LibraryCallEnds};

void Session::LibraryCallBegins() {
  if (g_library_session != nullptr) g_library_session->library_call_.lock();
}

BOOL Session::LibraryCallEnds(BOOL result) {
  if (g_library_session == nullptr) return TRUE;
  // What the call wrote reaches the image files before its caller hears of
  // it: a result the front end reports is then kept even if the process is
  // ended the next moment. The sync is left to the module's close.
  std::string error;
  const bool written = g_library_session->module_->WriteHeld(&error);
  if (!written) WriteHostLine("nimbrel: " + error + "\n");
  const uint64_t one_ended = uint64_t{1} << 32;
  g_library_session->library_call_tally_.fetch_add(one_ended + (result && written ? 0 : 1));
  g_library_session->library_call_.unlock();
  return written ? TRUE : FALSE;
}

std::unique_ptr<Session> Session::Open(const SessionOptions& options, std::string* error, sim::ModuleLock made) {
  std::unique_ptr<Session> session(new Session());
  session->on_reboot_ = options.on_reboot;
  session->before_reset_ = options.before_reset;
  session->reboot_exit_code_ = options.reboot_exit_code;
  session->failure_exit_code_ = options.failure_exit_code;
  session->module_ = sim::Module::Open(options.module_dir, error, options.media, std::move(made));
  if (!session->module_) return nullptr;
  const sim::ModuleConfig& config = session->module_->config();

  session->debug_ = std::make_unique<DebugOutput>();
  session->debug_->EnableStderr(options.debug_to_stderr);
  session->debug_->EnableCapture(options.capture_debug);
  std::filesystem::path log = options.log_file.value_or(session->module_->debug_log_path());
  if (session->debug_->SetLogFile(log.string(), !options.log_file) != 0) {
    *error = "cannot open the debug log " + log.string();
    return nullptr;
  }

  DWORD files_error = 0;
  session->files_ = FileNamespace::Open(session->module_->files_root().string(),
                                        options.usb_dir ? options.usb_dir->string() : std::string(), &files_error);
  if (!session->files_) {
    *error = "cannot open the file namespace of " + options.module_dir.string() +
             (options.usb_dir ? " with the USB folder " + options.usb_dir->string() : std::string()) +
             " (error " + std::to_string(files_error) + ")";
    return nullptr;
  }

  session->registry_ = sim::Registry::Open(options.module_dir, config,
                                          session->module_->medium(sim::MediumKind::kUserArea), error);
  if (!session->registry_) return nullptr;
  session->storage_ = sim::StorageManager::Open(options.module_dir, config, sim::LayoutFlashSizeMb(session->module_->data_area()), error);
  if (!session->storage_) return nullptr;
  sim::StorageManager* storage = session->storage_.get();
  session->files_->SetHiddenFolders([storage](std::u16string_view name) { return storage->IsDismountedFolder(name); });

  session->cpu_ = std::make_unique<sim::Cpu>(config.midr, config.privileged);
  session->memory_ = sim::PhysicalMemory::Create(config.ram_base, config.ram_bytes);
  if (!session->memory_) {
    *error = "cannot set up the simulated RAM of " + options.module_dir.string();
    return nullptr;
  }
  sim::Medium* nand = session->module_->medium(sim::MediumKind::kNand);
  if (nand != nullptr && sim::BoardOf(config).Has(sim::kFeatureNandController)) {
    session->nand_ =
        sim::NandHardware::Build(*nand, config, *session->memory_, sim::DefaultGuestErrorLog(),
                                 session->module_->device_writes(), error);
    if (!session->nand_) return nullptr;
  }
  Session* self = session.get();
  // The power goes at a device write of any medium alike: nothing after the
  // cut reaches the media.
  session->module_->device_writes().SetPowerCutHandler(options.on_power_cut ? options.on_power_cut : [self] {
    self->EndProcess("nimbrel: power cut after " + std::to_string(self->module_->device_writes().count()) +
                         " device writes\n",
                     self->failure_exit_code_);
  });
  // A signal's end during a call waits for the call's next device write:
  // there every earlier write is whole and the next has not begun.
  session->module_->device_writes().SetStopHandler([self] { self->EndProcess(self->SignalLine(), self->failure_exit_code_); });
  session->bsp_ = std::make_unique<sim::Bsp>(config, session->module_->data_area(), *session->memory_,
                                             *session->cpu_, [self] { self->Reboot(); });
  if (session->nand_) {
    session->nand_kernel_ = std::make_unique<sim::Imx7NandKernel>(*session->nand_, session->module_->data_area());
    session->bsp_->SetNandKernel(session->nand_kernel_.get());
  }
  // The kernel that keeps the registry on the board's raw NAND, if it has one.
  sim::RegistryStore* registry_kernel = session->nand_kernel_.get();
  if (registry_kernel == nullptr) registry_kernel = session->module_->vybrid_kernel();
  session->bsp_->SetRegistryKernel(registry_kernel);
  if (registry_kernel != nullptr && sim::BoardOf(config).registry == sim::RegistryPersistence::kNandBlocks) {
    session->registry_->SetStore(registry_kernel);
  }

  Services& services = CurrentServices();
  services.files = session->files_.get();
  services.find_device = [self](std::u16string_view name) { return self->module_->FindDevice(name); };
  services.bsp = session->bsp_.get();
  services.memory = session->memory_.get();
  services.cpu = session->cpu_.get();
  services.debug = session->debug_.get();
  services.registry = session->registry_.get();
  services.storage = session->storage_.get();
  g_library_session = self;
  LibraryCall_SetObserver(&kLibraryCalls);
  if (options.end_on_signals) {
    session->signals_ = SignalWatch::Start([self](int signal_number) { self->EndAtSignal(signal_number); }, error);
    if (!session->signals_) return nullptr;
  }
  return session;
}

Session::~Session() {
  // A signal taken in meanwhile ends the process here, the module saved.
  const bool watched = signals_ != nullptr;
  signals_.reset();
  if (g_library_session == this) {
    LibraryCall_SetObserver(nullptr);
    g_library_session = nullptr;
  }
  std::string error;
  if (module_ && !Save(&error)) WriteHostLine("nimbrel: " + error + "\n");
  if (registry_) registry_->SetStore(nullptr);
  // One that came while the module was being saved and closed ends the
  // run as a failure all the same.
  if (watched && module_) {
    const int late = SignalWatch::TakePending();
    if (late != 0) {
      stop_signal_ = late;
      EndProcess(SignalLine(), failure_exit_code_);
    }
  }
  CurrentServices() = Services{};
}

bool Session::Save(std::string* error) { return module_->Save(error); }

void Session::EndProcess(const std::string& line, int exit_code) {
  // One end per process: another asked for meanwhile (a signal during a
  // power cut's save) waits here until this one has ended it.
  static std::mutex ending;
  ending.lock();
  if (before_reset_) before_reset_();
  // What the media hold now, the writes held in memory included, is what
  // the module keeps.
  std::string error;
  if (!Save(&error)) WriteHostLine("nimbrel: " + error + "\n");
  // A command that was cut or stopped failed: what it wrote is shown, as
  // for any failure. A reset ends a run that succeeded.
  if (exit_code == failure_exit_code_) {
    debug_->ReleaseHeld();
  } else {
    debug_->DropHeld();
  }
  WriteHostLine(line);
  std::fflush(nullptr);
  // The end stops every thread at once; nothing of the process runs on.
  std::_Exit(exit_code);
}

LibraryCallTally Session::library_calls() const {
  const uint64_t tally = library_call_tally_.load();
  return {static_cast<uint32_t>(tally >> 32), static_cast<uint32_t>(tally)};
}

std::string Session::SignalLine() const { return "nimbrel: ended by " + SignalWatch::Name(stop_signal_) + "\n"; }

void Session::EndAtSignal(int signal_number) {
  stop_signal_ = signal_number;
  // A call under way ends at its next device write; one that writes no
  // more gives the lock back as it returns, its writes in the files.
  module_->device_writes().RequestStop();
  library_call_.lock();
  // No call runs, and none begins: the media are still.
  EndProcess(SignalLine(), failure_exit_code_);
}

void Session::Reboot() {
  // The OS boots with the registry it persisted and every volume mounted.
  std::string registry_error;
  if (!registry_->Reboot(&registry_error)) WriteHostLine("nimbrel: " + registry_error + "\n");
  for (const sim::StoreState& store : storage_->Stores()) {
    for (const sim::PartitionState& partition : store.partitions) storage_->SetMounted(store.device, partition.name, true);
  }
  if (on_reboot_) {
    on_reboot_();
    return;
  }
  EndProcess("nimbrel: the module resets\n", reboot_exit_code_);
}

}  // namespace nimbrel::host
