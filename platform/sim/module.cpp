/*
 * Builds module directories on disk, locks them, and turns them into sets of live device models.
 * Creation takes the lock first, then makes and fills the media, and writes module.conf at the
 * end; the first-use path does the same in a temporary sibling directory and renames it into
 * place. Opening goes from config text to media to lock to models, because the models work on the
 * media and share one DeviceWrites. Saving goes the other way: the flash driver empties its block
 * into the NAND medium, then the media go to their image files.
 */
#include "sim/module.h"
#include "sim/vybrid/factory.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/factory_content.h"
#include "sim/registry.h"
#include "sim/storage_manager.h"
#include "ce/disk_io.h"
#include "sim/memory_medium.h"

namespace nimbrel::sim {
namespace {

namespace fs = std::filesystem;

// 1 MiB, or 1048576 bytes; a config of exactly this size is still read.
constexpr uintmax_t kMaxConfigBytes = 1u << 20;

// Takes the reason from errno, so call it right after the failing call, before a close or unlink
// can replace the value.
std::string HostProblem(const fs::path& path, const char* what) {
  return path.string() + ": " + what + ": " + std::strerror(errno);
}

// The size is checked before anything is read, so an oversized file is refused without being
// loaded. *text is set only on success.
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
  // For an empty file this sets the fail bit of `content`, not of `in`, so an empty config passes
  // here as empty text and is left to the parser. The check below catches a file that could not be
  // opened.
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
  // For example, the MAC 00:14:2d:4a:10:01 is stored as 00 14 2d 00 4a 10 01 00.
  uint8_t header[16] = {config.mac[0], config.mac[1], config.mac[2], 0x00, config.mac[3], config.mac[4], config.mac[5], 0x00};
  std::memcpy(header + Module::kDataAreaProductInfoOffset, config.product_info, sizeof(config.product_info));
  static_assert(Module::kDataAreaMacOffset == 0 && Module::kDataAreaProductInfoOffset == 8);
  if (!data_area.Write(0, header, sizeof(header)) || !data_area.Flush()) {
    *error = HostProblem(data_area.path(), "cannot write");
    return false;
  }
  return true;
}

// Folds only A to Z, whatever the locale; every other character must match exactly. "dsk1:" equals
// "DSK1:".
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
  // The buffer starts zeroed and the read leaves its last byte alone, so strtol finds an end. Text
  // that is not a number also gives 0.
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

// True when `lock` holds the module.lock of the module in `dir` (the same
// file, not one of the same name elsewhere).
bool IsLockOf(const ModuleLock& lock, const fs::path& dir) {
  // Device and inode are compared rather than paths, because the lock's directory may have been
  // renamed since it was taken. lstat looks at a link itself, so a link named module.lock does not
  // match the file it leads to.
  struct stat held {};
  struct stat named {};
  return lock.valid() && fstat(lock.get(), &held) == 0 && lstat((dir / Module::kLockFile).c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

bool WriteFileAtomically(const fs::path& path, const std::string& text, std::string* error) {
  // A name of this writer's own: writers of the same file never share one.
  std::string temporary = path.string() + ".new-XXXXXX";
  // mkostemp puts the real name into `temporary`, which the messages, the rename and the unlink
  // below rely on. Lying in the same directory as `path`, the file can be renamed without crossing
  // file systems.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = HostProblem(temporary, "cannot create");
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from `done`. An interrupted
    // write is tried again; a result of 0 ends the loop, which would otherwise spin.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600, hence the fchmod. The data is synced before the
  // rename, so `path` does not come to name content that is still unwritten.
  const bool written = done == text.size() && fchmod(fd, 0644) == 0 && fdatasync(fd) == 0;
  // Must come before close, which may change errno.
  if (!written) *error = HostProblem(temporary, "cannot write");
  close(fd);
  if (written && rename(temporary.c_str(), path.c_str()) != 0) {
    *error = HostProblem(path, "cannot rename into place");
  } else if (written) {
    return true;
  }
  // Reached when either the writing or the rename failed.
  unlink(temporary.c_str());
  return false;
}

// Takes ownership of lock_fd. The board is looked up from the member config_, which is declared
// before board_ and so already set; the parameter has been moved from by then.
Module::Module(fs::path dir, ModuleConfig config, int lock_fd)
    : dir_(std::move(dir)), config_(std::move(config)), board_(&BoardOf(config_)), lock_fd_(lock_fd) {}

// The kernel goes before the flash driver it was built on.
Module::~Module() {
  // The models go before the media they write back to.
  vybrid_kernel_.reset();
  flash_driver_.reset();
  emmc_.reset();
  flash_disk_.reset();
  for (auto& medium : media_) medium.reset();
  // Closing the descriptor gives up the flock. It comes last, so no other process can take the
  // module while its media are still being closed.
  close(lock_fd_);
}

// The lock lasts only for this call; use CreateHoldingLock to keep it.
bool Module::Create(const fs::path& dir, const ModuleConfig& config, std::string* error) {
  ModuleLock lock;
  return CreateHoldingLock(dir, config, &lock, error);
}

bool Module::CreateHoldingLock(const fs::path& dir, const ModuleConfig& config, ModuleLock* lock,
                               std::string* error) {
  const fs::path config_path = dir / kConfigFile;
  const std::string text = FormatModuleConfig(config);
  // Parsing the text just formatted refuses a config that could not be read back later, before
  // anything is made on disk.
  if (!ParseModuleConfig(text, config_path.string(), error)) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = dir.string() + ": cannot create: " + ec.message();
    return false;
  }
  // Held locally until creation succeeds, so on failure the caller's *lock is left as it was.
  ModuleLock taken(TakeLock(dir, error));
  if (!taken.valid()) return false;
  if (!CreateLocked(dir, config, text, error)) return false;
  *lock = std::move(taken);
  return true;
}

bool Module::CreateDefault(const fs::path& dir, const ModuleConfig& config, ModuleLock* made, std::string* error) {
  *made = ModuleLock();
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as something being there.
  // *made stays empty in that case.
  if (fs::exists(fs::symlink_status(dir, ec))) return true;
  fs::create_directories(dir.parent_path(), ec);
  // For a `dir` of /a/mod this is /a/.mod.new-XXXXXX, on the same file system unless /a/mod is a
  // mount point, so that the rename can work. An error from creating the parent is not looked at
  // above, because mkdtemp then fails and reports it.
  std::string building = (dir.parent_path() / ("." + dir.filename().string() + ".new-XXXXXX")).string();
  if (mkdtemp(building.data()) == nullptr) {
    *error = HostProblem(building, "cannot create");
    return false;
  }
  ModuleLock lock;
  bool placed = CreateHoldingLock(building, config, &lock, error);
  // A plain rename would replace an empty directory at `dir`; RENAME_NOREPLACE fails with EEXIST
  // instead, which is how the loser of a race is told apart from a real failure.
  if (placed && renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
    // Another first use put its module there first; that one is used.
    placed = errno == EEXIST;
    if (!placed) *error = HostProblem(dir, "cannot rename into place");
  } else if (placed) {
    // The lock file moved with the module: the lock is the placed module's.
    *made = std::move(lock);
  }
  // *made is valid only when the built directory was moved into place. In every other case, a lost
  // race included, it still lies under its temporary name and is removed.
  if (!made->valid()) fs::remove_all(building, ec);
  return placed;
}

// The caller must hold the lock of `dir`. That is why module.lock, which exists by now, is not
// among the names checked below.
bool Module::CreateLocked(const fs::path& dir, const ModuleConfig& config, const std::string& text,
                          std::string* error) {
  std::error_code ec;
  // Nothing a module keeps is made anew over what is there: media without a
  // module.conf may still hold the only copy of someone's data.
  std::vector<std::string> kept = {kConfigFile, Registry::kFile, StorageManager::kFile};
  // Covers the media of every kind, not just this board's, so an image left by a module of another
  // board also stops the creation.
  for (MediumKind kind : kMediumKinds) kept.push_back(DescribeMedium(kind).file);
  for (const std::string& name : kept) {
    if (!fs::exists(fs::symlink_status(dir / name, ec))) continue;
    *error = name == kConfigFile ? dir.string() + ": already holds a module (" + kConfigFile + ")"
                                 : dir.string() + ": holds " + name + " but no " + kConfigFile +
                                       " (the remains of a module?); nothing was changed";
    return false;
  }
  for (const fs::path& folder : {dir / kFilesDir / "USB HD" / "IMAGES", dir / kFilesDir / "FlashDisk",
                                 dir / kFilesDir / "Windows"}) {
    fs::create_directories(folder, ec);
    if (ec) {
      *error = folder.string() + ": cannot create: " + ec.message();
      return false;
    }
  }
  const Board& board = BoardOf(config);
  std::vector<fs::path> made;
  // Both arrays are indexed by MediumKind; the entries of kinds the board lacks stay null.
  std::unique_ptr<FileMedium> images[kMediumKindCount];
  Medium* media[kMediumKindCount] = {};
  bool ok = true;
  for (MediumKind kind : board.media) {
    const MediumDescription& medium = DescribeMedium(kind);
    auto& image = images[static_cast<int>(kind)];
    image = FileMedium::Create(dir / medium.file, medium.bytes(config), error);
    // Only images this call created are listed, so the cleanup at the end cannot delete a file
    // that was there before.
    if (image) made.push_back(dir / medium.file);
    media[static_cast<int>(kind)] = image.get();
    ok = image && (kind != MediumKind::kDataArea || WriteDataAreaHeader(*image, config, error));
    if (!ok) break;
  }
  if (ok && board.layout == BoardLayout::kVybridNand) {
    // These are second handles on images made above. They are flushed before they close, so their
    // content is in the files when WriteFactoryContent runs.
    auto nand = FileMedium::Open(dir / DescribeMedium(MediumKind::kNand).file, DescribeMedium(MediumKind::kNand).bytes(config), error);
    auto area = FileMedium::Open(dir / DescribeMedium(MediumKind::kDataArea).file,
                                 DescribeMedium(MediumKind::kDataArea).bytes(config), error);
    ok = nand && area && WriteVybridFactoryContents(*nand, *area, config, error) && nand->Flush() && area->Flush();
  }
  ok = ok && WriteFactoryContent(config, media, error);
  // Every image is flushed before module.conf is written, so a directory with a config has its
  // media contents on disk. After the first failure the rest are skipped and *error keeps the
  // first problem.
  for (auto& image : images) {
    if (ok && image && !image->Flush()) {
      *error = HostProblem(image->path(), "cannot write");
      ok = false;
    }
  }
  ok = ok && WriteFileAtomically(dir / kConfigFile, text, error);
  // A module whose creation failed leaves nothing behind.
  if (!ok) {
    for (const fs::path& path : made) fs::remove(path, ec);
  }
  return ok;
}

// On success the caller owns the descriptor and holds the lock for as long as it stays open.
int Module::TakeLock(const fs::path& dir, std::string* error) {
  const fs::path lock_path = dir / kLockFile;
  // A link here is refused, never followed: the pid would be written into
  // whatever file it leads to. O_NONBLOCK keeps a FIFO from blocking the open.
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  struct stat lock_stat;
  if (lock_fd < 0 || fstat(lock_fd, &lock_stat) != 0 || !S_ISREG(lock_stat.st_mode)) {
    *error = lock_fd < 0 && errno == ELOOP ? lock_path.string() + ": is a link, not a file of the module"
             : lock_fd < 0                 ? HostProblem(lock_path, "cannot open")
                                           : lock_path.string() + ": is not a file";
    if (lock_fd >= 0) close(lock_fd);
    return -1;
  }
  // A flock belongs to the open file description, not to the process, so a second open of the same
  // module within this process is refused too.
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      // May be 0 when the holder has not written its pid yet; the message then says "another
      // process" without a number.
      const long pid = LockHolderPid(lock_fd);
      *error = "module " + dir.string() + " is in use by " +
               (pid == getpid() ? std::string("this process") : std::string("another process")) +
               (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string());
    } else {
      *error = HostProblem(lock_path, "cannot lock");
    }
    close(lock_fd);
    return -1;
  }
  // Written over the last holder's pid and then cut to length: emptying the
  // file first would free its block and cost a journal commit each start.
  const std::string pid_text = std::to_string(getpid()) + "\n";
  // With "12345" and a line end in the file, writing pid 678 leaves "678", a line end, "5" and a
  // line end until the cut to 4 bytes. A reader in between still gets 678, since strtol stops at
  // the first line end.
  if (pwrite(lock_fd, pid_text.data(), pid_text.size(), 0) != static_cast<ssize_t>(pid_text.size()) ||
      ftruncate(lock_fd, static_cast<off_t>(pid_text.size())) != 0) {
    *error = HostProblem(lock_path, "cannot write");
    close(lock_fd);
    return -1;
  }
  return lock_fd;
}

std::unique_ptr<Module> Module::Open(const fs::path& dir, std::string* error, MediaStorage storage, ModuleLock held) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *error = dir.string() + ": no such module directory (make one with nimbrel-sim create " + dir.string() +
             " --soc imx6|imx7|vybrid)";
    return nullptr;
  }
  const fs::path config_path = dir / kConfigFile;
  std::string text;
  if (!ReadConfigFile(config_path, &text, error)) return nullptr;
  std::optional<ModuleConfig> config = ParseModuleConfig(text, config_path.string(), error);
  if (!config) return nullptr;

  const Board& board = BoardOf(*config);
  std::unique_ptr<Medium> media[kMediumKindCount];
  // Config and media are checked before the lock is taken, because TakeLock may create module.lock
  // and writes the pid into it, while a refused directory must stay unchanged.
  for (MediumKind kind : board.media) {
    const MediumDescription& medium = DescribeMedium(kind);
    std::unique_ptr<Medium>& opened = media[static_cast<int>(kind)];
    if (storage == MediaStorage::kMemory) {
      opened = MemoryMedium::Load(dir / medium.file, medium.bytes(*config), error);
    } else {
      opened = FileMedium::Open(dir / medium.file, medium.bytes(*config), error);
    }
    if (!opened) return nullptr;
  }
  // Locking anew while `held` already locks this module would fail with "in use by this process",
  // so its descriptor is taken over.
  const int lock_fd = IsLockOf(held, dir) ? held.Release() : TakeLock(dir, error);
  if (lock_fd < 0) return nullptr;

  // From here on the Module owns the lock and its destructor closes it. `config` has been moved
  // from, so later steps read module->config_.
  std::unique_ptr<Module> module(new Module(dir, std::move(*config), lock_fd));
  std::move(std::begin(media), std::end(media), std::begin(module->media_));
  // Armed before the models are built, so none of them can write ahead of the faults.
  if (module->config_.cut_power_at_write) module->device_writes_.CutPowerAt(*module->config_.cut_power_at_write);
  if (module->config_.refuse_write) module->device_writes_.RefuseAt(*module->config_.refuse_write);
  // With a sector count of 0 no model is built, even on an eMMC board, and emmc() stays null.
  if (board.Has(kFeatureEmmc) && module->config_.emmc_user_sectors != 0) {
    EmmcFaults faults;
    faults.failing_codes = module->config_.failing_disk_codes;
    faults.write_stop_after = module->config_.disk_write_stop_after;
    faults.cut_sectors = module->config_.emmc_cut_sectors;
    module->emmc_ = std::make_unique<Emmc>(module->user_area(), module->boot_partition(), std::move(faults),
                                           &module->device_writes_);
  }
  for (const DeviceDescription& device : board.devices) {
    if (device.kind == DeviceKind::kFlashDisk) module->flash_disk_ = std::make_unique<FlashDisk>(module->data_area(), module->config_);
  }
  if (board.layout == BoardLayout::kVybridNand) {
    const ModuleConfig& c = module->config_;
    FlashDriverFaults faults;
    faults.nand = c.nand_faults;
    faults.refused_codes = c.refused_flash_codes;
    faults.failing_codes = c.failing_flash_codes;
    module->flash_driver_ = std::make_unique<VybridFlashDriver>(
        *module->medium(MediumKind::kNand),
        FlashGeometry{c.nand_blocks, c.nand_pages_per_block, c.nand_data_bytes, c.nand_spare_bytes}, std::move(faults),
        &module->device_writes_);
    module->vybrid_kernel_ = std::make_unique<VybridKernel>(*module->flash_driver_, module->data_area());
    // A plain pointer is enough: the module owns the driver that keeps the callback, and it cannot
    // be copied, so its address holds.
    Module* self = module.get();
    // The size is worked out at each call from the layout in the data area, so a changed flash
    // size shows without reopening the module.
    module->flash_driver_->set_disk_sectors([self] {
      return self->board_->store.extent(self->config_, LayoutFlashSizeMb(self->data_area())).sectors;
    });
  }
  return module;
}

// The kind decides the model, not the name: "DSK0:" is the flash disk on one board and the flash
// driver on another. A listed device whose model was not built gives null. The module keeps
// ownership of the result.
Device* Module::FindDevice(std::u16string_view name) {
  for (const DeviceDescription& device : board_->devices) {
    if (!EqualsIgnoringCase(name, device.name)) continue;
    switch (device.kind) {
      case DeviceKind::kEmmc:
        return emmc_.get();
      case DeviceKind::kFlashDisk:
        return flash_disk_.get();
      case DeviceKind::kFlashDriver:
        return flash_driver_.get();
    }
  }
  return nullptr;
}

bool Module::WriteHeld(std::string* error) {
  // The driver comes first because its flush writes into the NAND medium; the other way round, its
  // block would miss the hand-over below.
  if (flash_driver_ && !flash_driver_->Flush()) {
    *error = "the flash driver cannot write its block back to " + std::string(DescribeMedium(MediumKind::kNand).file);
    return false;
  }
  // Stops at the first medium that fails; those after it are not tried.
  for (MediumKind kind : kMediumKinds) {
    const std::unique_ptr<Medium>& medium = media_[static_cast<int>(kind)];
    if (medium && !medium->WriteHeld()) {
      *error = HostProblem(dir_ / DescribeMedium(kind).file, "cannot write");
      return false;
    }
  }
  return true;
}

bool Module::Save(std::string* error) {
  // Moves the driver's block into its medium first, so that the flushes below cover it too.
  if (!WriteHeld(error)) return false;
  for (MediumKind kind : kMediumKinds) {
    const std::unique_ptr<Medium>& medium = media_[static_cast<int>(kind)];
    if (medium && !medium->Flush()) {
      *error = HostProblem(dir_ / DescribeMedium(kind).file, "cannot flush");
      return false;
    }
  }
  return true;
}

}  // namespace nimbrel::sim
