#include "host/session.h"

#include <cstdio>
#include <cstdlib>

#include "host/debug_output.h"
#include "host/file_namespace.h"
#include "host/services.h"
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

namespace nimbrel::host {

std::unique_ptr<Session> Session::Open(const SessionOptions& options, std::string* error, sim::ModuleLock made) {
  std::unique_ptr<Session> session(new Session());
  session->on_reboot_ = options.on_reboot;
  session->before_reset_ = options.before_reset;
  session->reboot_exit_code_ = options.reboot_exit_code;
  session->power_cut_exit_code_ = options.power_cut_exit_code;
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
  session->module_->device_writes().SetPowerCutHandler(options.on_power_cut ? options.on_power_cut
                                                                             : [self] { self->EndAtPowerCut(); });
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
  return session;
}

Session::~Session() {
  std::string error;
  if (module_ && !Save(&error)) std::fprintf(stderr, "nimbrel: %s\n", error.c_str());
  if (registry_) registry_->SetStore(nullptr);
  CurrentServices() = Services{};
}

bool Session::Save(std::string* error) { return module_->Save(error); }

void Session::EndAtPowerCut() {
  if (before_reset_) before_reset_();
  // What the media hold at the cut, the writes held in memory included, is
  // what the module keeps.
  std::string error;
  if (!Save(&error)) std::fprintf(stderr, "nimbrel: %s\n", error.c_str());
  // The cut command failed: what it wrote is shown, as for any failure.
  debug_->ReleaseHeld();
  std::fprintf(stderr, "nimbrel: power cut after %llu device writes\n",
               static_cast<unsigned long long>(module_->device_writes().count()));
  std::fflush(nullptr);
  // The power ends every thread at once; nothing of the process runs on.
  std::_Exit(power_cut_exit_code_);
}

void Session::Reboot() {
  // The OS boots with the registry it persisted and every volume mounted.
  std::string registry_error;
  if (!registry_->Reboot(&registry_error)) std::fprintf(stderr, "nimbrel: %s\n", registry_error.c_str());
  for (const sim::StoreState& store : storage_->Stores()) {
    for (const sim::PartitionState& partition : store.partitions) storage_->SetMounted(store.device, partition.name, true);
  }
  if (on_reboot_) {
    on_reboot_();
    return;
  }
  if (before_reset_) before_reset_();
  std::string error;
  if (!Save(&error)) std::fprintf(stderr, "nimbrel: %s\n", error.c_str());
  std::fprintf(stderr, "nimbrel: the module resets\n");
  std::fflush(nullptr);
  // A reset ends every thread at once; nothing of the process runs on.
  std::_Exit(reboot_exit_code_);
}

}  // namespace nimbrel::host
