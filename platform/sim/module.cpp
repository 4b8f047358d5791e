#include "sim/module.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ce/disk_io.h"
#include "sim/memory_medium.h"

namespace nimbrel::sim {
namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kMaxConfigBytes = 1u << 20;
constexpr std::u16string_view kEmmcDeviceName = u"DSK1:";

std::string HostProblem(const fs::path& path, const char* what) {
  return path.string() + ": " + what + ": " + std::strerror(errno);
}

bool ReadConfigFile(const fs::path& path, std::string* text, std::string* error) {
  std::error_code ec;
  const uintmax_t bytes = fs::file_size(path, ec);
  if (ec) {
    *error = path.string() + (ec == std::errc::no_such_file_or_directory ? ": missing (not a module directory)"
                                                                         : ": cannot read: " + ec.message());
    return false;
  }
  if (bytes > kMaxConfigBytes) {
    *error = path.string() + ": too large for a module config (" + std::to_string(bytes) + " bytes)";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in) {
    *error = path.string() + ": cannot read";
    return false;
  }
  *text = content.str();
  return true;
}

// The data area as created: the MAC with the BSP's gap byte at 3, then the
// product information.
bool WriteDataAreaHeader(FileMedium& data_area, const ModuleConfig& config, std::string* error) {
  uint8_t header[16] = {config.mac[0], config.mac[1], config.mac[2], 0x00, config.mac[3], config.mac[4], config.mac[5], 0x00};
  std::memcpy(header + Module::kDataAreaProductInfoOffset, config.product_info, sizeof(config.product_info));
  static_assert(Module::kDataAreaMacOffset == 0 && Module::kDataAreaProductInfoOffset == 8);
  if (!data_area.Write(0, header, sizeof(header)) || !data_area.Flush()) {
    *error = HostProblem(data_area.path(), "cannot write");
    return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The pid the holder of a module's lock wrote into the lock file; 0 when it
// cannot be read (the holder may not have written it yet).
long LockHolderPid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

}  // namespace

bool WriteFileAtomically(const fs::path& path, const std::string& text, std::string* error) {
  const fs::path temporary = path.string() + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = HostProblem(temporary, "cannot create");
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == text.size() && fdatasync(fd) == 0;
  if (!written) *error = HostProblem(temporary, "cannot write");
  close(fd);
  if (written && rename(temporary.c_str(), path.c_str()) != 0) {
    *error = HostProblem(path, "cannot rename into place");
  } else if (written) {
    return true;
  }
  unlink(temporary.c_str());
  return false;
}

Module::Module(fs::path dir, ModuleConfig config, int lock_fd)
    : dir_(std::move(dir)), config_(std::move(config)), lock_fd_(lock_fd) {}

Module::~Module() {
  emmc_.reset();
  user_area_.reset();
  boot_partition_.reset();
  data_area_.reset();
  close(lock_fd_);
}

bool Module::Create(const fs::path& dir, const ModuleConfig& config, std::string* error) {
  const fs::path config_path = dir / kConfigFile;
  std::error_code ec;
  if (fs::exists(config_path, ec)) {
    *error = dir.string() + ": already holds a module (" + kConfigFile + ")";
    return false;
  }
  const std::string text = FormatModuleConfig(config);
  if (!ParseModuleConfig(text, config_path.string(), error)) return false;
  for (const fs::path& folder : {dir, dir / kFilesDir / "USB HD" / "IMAGES", dir / kFilesDir / "FlashDisk",
                                 dir / kFilesDir / "Windows"}) {
    fs::create_directories(folder, ec);
    if (ec) {
      *error = folder.string() + ": cannot create: " + ec.message();
      return false;
    }
  }
  const uint64_t user_bytes = config.emmc_user_sectors * kDiskSectorSize;
  const uint64_t boot_bytes = uint64_t{config.emmc_boot_sectors} * kDiskSectorSize;
  if (!FileMedium::Create(dir / kUserAreaFile, user_bytes, error) ||
      !FileMedium::Create(dir / kBootPartitionFile, boot_bytes, error)) {
    return false;
  }
  auto data_area = FileMedium::Create(dir / kDataAreaFile, config.data_area_bytes, error);
  if (!data_area || !WriteDataAreaHeader(*data_area, config, error)) return false;
  return WriteFileAtomically(config_path, text, error);
}

std::unique_ptr<Module> Module::Open(const fs::path& dir, std::string* error, MediaStorage storage) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *error = dir.string() + ": no such module directory";
    return nullptr;
  }
  const fs::path config_path = dir / kConfigFile;
  std::string text;
  if (!ReadConfigFile(config_path, &text, error)) return nullptr;
  std::optional<ModuleConfig> config = ParseModuleConfig(text, config_path.string(), error);
  if (!config) return nullptr;

  auto open_medium = [&](const char* file, uint64_t bytes) -> std::unique_ptr<Medium> {
    if (storage == MediaStorage::kMemory) return MemoryMedium::Load(dir / file, bytes, error);
    return FileMedium::Open(dir / file, bytes, error);
  };
  auto user_area = open_medium(kUserAreaFile, config->emmc_user_sectors * kDiskSectorSize);
  if (!user_area) return nullptr;
  auto boot_partition = open_medium(kBootPartitionFile, uint64_t{config->emmc_boot_sectors} * kDiskSectorSize);
  if (!boot_partition) return nullptr;
  auto data_area = open_medium(kDataAreaFile, config->data_area_bytes);
  if (!data_area) return nullptr;

  const fs::path lock_path = dir / kLockFile;
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    *error = HostProblem(lock_path, "cannot open");
    return nullptr;
  }
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      const long pid = LockHolderPid(lock_fd);
      *error = "module " + dir.string() + " is in use by " +
               (pid == getpid() ? std::string("this process") : std::string("another process")) +
               (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string());
    } else {
      *error = HostProblem(lock_path, "cannot lock");
    }
    close(lock_fd);
    return nullptr;
  }
  const std::string pid_text = std::to_string(getpid()) + "\n";
  if (ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, pid_text.data(), pid_text.size(), 0) < 0) {
    *error = HostProblem(lock_path, "cannot write");
    close(lock_fd);
    return nullptr;
  }

  std::unique_ptr<Module> module(new Module(dir, std::move(*config), lock_fd));
  module->user_area_ = std::move(user_area);
  module->boot_partition_ = std::move(boot_partition);
  module->data_area_ = std::move(data_area);
  if (module->config_.emmc_user_sectors != 0) {
    EmmcFaults faults;
    faults.failing_codes = module->config_.failing_disk_codes;
    faults.write_stop_after = module->config_.disk_write_stop_after;
    module->emmc_ = std::make_unique<Emmc>(*module->user_area_, *module->boot_partition_, std::move(faults));
  }
  return module;
}

Device* Module::FindDevice(std::u16string_view name) {
  return emmc_ && EqualsIgnoringCase(name, kEmmcDeviceName) ? emmc_.get() : nullptr;
}

bool Module::Save(std::string* error) {
  const std::pair<Medium*, const char*> media[] = {
      {user_area_.get(), kUserAreaFile}, {boot_partition_.get(), kBootPartitionFile}, {data_area_.get(), kDataAreaFile}};
  for (const auto& [medium, file] : media) {
    if (!medium->Flush()) {
      *error = HostProblem(dir_ / file, "cannot flush");
      return false;
    }
  }
  return true;
}

}  // namespace nimbrel::sim
