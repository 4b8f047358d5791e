// A simulated module: a directory a person can read.
//
//   module.conf     the ModuleConfig as text (below)
//   module.lock     held with flock by the one process that runs the module
//   emmc-user.img   eMMC user area, sparse (eMMC boards)
//   emmc-boot.img   eMMC boot partition, sparse (eMMC boards)
//   nand.img        raw NAND pages with their spare bytes, sparse and stored
//                   inverted (NAND boards; board.h)
//   bsp-data.img    the BSP data area: MAC at 0 (8 bytes, gap byte at 3),
//                   product information at 8
//   files/          the module's file namespace ("USB HD/IMAGES", "FlashDisk",
//                   "Windows")
//   debug.log       the module's debug output
//
// Which media a module has is its board's (board.h). module.conf holds one
// "key = value" a line; '#' starts a comment; blank lines are ignored. The
// keys are those of the board (module_schema.h); every key but soc may be
// left out and takes the board preset's value. Numbers are decimal or 0x hex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/board.h"
#include "sim/device_writes.h"
#include "sim/emmc.h"
#include "sim/file_medium.h"
#include "sim/flash_disk.h"
#include "sim/medium.h"
#include "sim/module_config.h"
#include "sim/module_lock.h"
#include "sim/vybrid/flash_driver.h"
#include "sim/vybrid/kernel.h"

namespace nimbrel::sim {

// The text form of a config. Parsing what FormatModuleConfig wrote gives the
// same config.
std::string FormatModuleConfig(const ModuleConfig& config);
// Parses module.conf text. On failure returns nullopt and sets *error to
// "FILE:LINE: problem" (or "FILE: problem" for a missing key), FILE being
// `file_name`.
std::optional<ModuleConfig> ParseModuleConfig(std::string_view text, const std::string& file_name,
                                              std::string* error);

// Value forms of module.conf, shared with nimbrel-sim's options. Each
// accepts exactly its form and returns false otherwise.
bool ParseConfigNumber(std::string_view text, uint64_t max, uint64_t* value);  // decimal or 0x hex
bool ParseMacAddress(std::string_view text, uint8_t (&mac)[6]);                // 00:14:2d:4a:10:01
bool ParseProductInfo(std::string_view text, uint8_t (&info)[8]);              // 16 hex digits
std::string FormatMacAddress(const uint8_t (&mac)[6]);
std::string FormatProductInfo(const uint8_t (&info)[8]);
std::string FormatHex32(uint32_t value);  // codes and words: 0x%08x
std::string FormatSize(uint64_t bytes);   // "4 GiB", "8 KiB", "100 bytes": the largest whole unit

// Writes the whole text to a temporary file of its own beside `path` (no two
// writers share one) and renames it over `path`, so a reader never sees half
// a file. On failure returns false with *error naming the file; `path` is
// then unchanged and the temporary file removed.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text, std::string* error);

class Module {
 public:
  static constexpr const char* kConfigFile = "module.conf";
  static constexpr const char* kLockFile = "module.lock";
  static constexpr const char* kFilesDir = "files";
  static constexpr const char* kDebugLogFile = "debug.log";
  static constexpr uint32_t kDataAreaMacOffset = 0;
  static constexpr uint32_t kDataAreaProductInfoOffset = 8;

  // Makes a module in `dir` (created when missing): the board's media of the
  // config's sizes, the data area holding the MAC and product information,
  // the file namespace folders, and module.conf, written last so that a
  // module whose creation failed is no module. Holds the module's lock while
  // it works, so a concurrent Create or Open of the same directory is
  // refused as "in use". Refuses a directory that already holds a
  // module.conf or any file a module keeps (a medium, the registry, the
  // partition table: nothing there is overwritten), and a config that does
  // not survive its text form. On failure returns false with *error naming
  // the file and the problem.
  static bool Create(const std::filesystem::path& dir, const ModuleConfig& config, std::string* error);

  // Makes a module at `dir` unless something is there already, atomically:
  // it is built in a temporary directory beside `dir` and renamed into
  // place, so that callers racing on the same first use never see half a
  // module and exactly one of them makes it; the others find the one it
  // made. The maker gets the module's lock in *made (held from creation on,
  // for its own Open), so no other first use can take the module it made
  // first; *made holds nothing for the others. True when there is a module
  // or something else at `dir` (which Open then judges); false with *error
  // when none could be made.
  static bool CreateDefault(const std::filesystem::path& dir, const ModuleConfig& config, ModuleLock* made,
                            std::string* error);

  // Loads a module and takes its lock (non-blocking flock on module.lock)
  // for the life of the returned object. A module locked by another Open, in
  // this process or another, is refused: "module DIR is in use by another
  // process (pid N)". A missing directory, a missing or damaged config or a
  // missing or wrongly sized medium is refused with *error naming the file
  // and the problem; the directory is then left unchanged. A `held` lock
  // (from CreateDefault) that is this module's lock is taken over instead of
  // locking anew; any other is released.
  static std::unique_ptr<Module> Open(const std::filesystem::path& dir, std::string* error,
                                      MediaStorage storage = MediaStorage::kFiles, ModuleLock held = {});

  // Releases the lock. Does not flush; call Save first.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const ModuleConfig& config() const { return config_; }
  const Board& board() const { return *board_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path files_root() const { return dir_ / kFilesDir; }
  std::filesystem::path debug_log_path() const { return dir_ / kDebugLogFile; }

  // A medium of the board; null when the board has none of that kind.
  Medium* medium(MediumKind kind) { return media_[static_cast<int>(kind)].get(); }
  // The eMMC media, on boards with eMMC only.
  Medium& user_area() { return *medium(MediumKind::kUserArea); }
  Medium& boot_partition() { return *medium(MediumKind::kBootPartition); }
  Medium& data_area() { return *medium(MediumKind::kDataArea); }
  // The device writes of the module, which every device model counts and
  // meets the armed faults at (device_writes.h); armed from the config's
  // cut_power_at_write and refuse_write when the module opens.
  DeviceWrites& device_writes() { return device_writes_; }
  // The eMMC model; null when the module has no eMMC.
  Emmc* emmc() { return emmc_.get(); }
  // The OS flash disk ("DSK0:"); null on a board without it.
  FlashDisk* flash_disk() { return flash_disk_.get(); }
  // The Vybrid flash driver ("DSK0:"); null on other boards.
  VybridFlashDriver* flash_driver() { return flash_driver_.get(); }
  // The Vybrid kernel's own work on the NAND, over that driver; null on
  // other boards.
  VybridKernel* vybrid_kernel() { return vybrid_kernel_.get(); }

  // The device a CreateFileW name opens, without regard to case: one of the
  // board's devices whose model exists ("DSK1:", the eMMC, on eMMC boards);
  // null for any other name.
  Device* FindDevice(std::u16string_view name);

  // Writes what the models and media hold in memory to the image files
  // (write(2), no sync: the files hold it if the process ends now). On
  // failure returns false with *error naming the image.
  bool WriteHeld(std::string* error);
  // WriteHeld, then flushes every medium to its image file (nothing for
  // media in memory). On failure returns false with *error naming the image.
  bool Save(std::string* error);

 private:
  Module(std::filesystem::path dir, ModuleConfig config, int lock_fd);
  // Takes the lock of the module in `dir` (module.lock, not followed when it
  // is a link) and writes the pid into it; the descriptor, or -1 with *error.
  static int TakeLock(const std::filesystem::path& dir, std::string* error);
  static bool CreateLocked(const std::filesystem::path& dir, const ModuleConfig& config, const std::string& text,
                           std::string* error);
  // Create, keeping the lock of the module made in *lock.
  static bool CreateHoldingLock(const std::filesystem::path& dir, const ModuleConfig& config, ModuleLock* lock,
                                std::string* error);

  std::filesystem::path dir_;
  ModuleConfig config_;
  const Board* board_;
  int lock_fd_;
  std::unique_ptr<Medium> media_[kMediumKindCount];  // by MediumKind
  DeviceWrites device_writes_;
  std::unique_ptr<Emmc> emmc_;
  std::unique_ptr<FlashDisk> flash_disk_;
  std::unique_ptr<VybridFlashDriver> flash_driver_;
  std::unique_ptr<VybridKernel> vybrid_kernel_;
};

}  // namespace nimbrel::sim
