// A simulated module: a directory a person can read.
//
//   module.conf     the ModuleConfig as text (below)
//   module.lock     held with flock by the one process that runs the module
//   emmc-user.img   eMMC user area, sparse; 0 bytes when the module has no eMMC
//   emmc-boot.img   eMMC boot partition, sparse; 0 bytes when none
//   bsp-data.img    the BSP data area: MAC at 0 (8 bytes, gap byte at 3),
//                   product information at 8
//   files/          the module's file namespace ("USB HD/IMAGES", "FlashDisk",
//                   "Windows")
//   debug.log       the module's debug output
//
// module.conf holds one "key = value" a line; '#' starts a comment; blank
// lines are ignored. Every key is required except the fault knobs
// (failing_disk_codes, disk_write_stop_after, failing_kernel_codes,
// registry_flush_fails), which default to none (false). Numbers are decimal or 0x hex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/emmc.h"
#include "sim/file_medium.h"
#include "sim/medium.h"
#include "sim/module_config.h"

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

// Writes the whole text to PATH.new and renames it over `path`, so a reader
// never sees half a file. On failure returns false with *error naming the
// file; `path` is then unchanged.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text, std::string* error);

class Module {
 public:
  static constexpr const char* kConfigFile = "module.conf";
  static constexpr const char* kLockFile = "module.lock";
  static constexpr const char* kUserAreaFile = "emmc-user.img";
  static constexpr const char* kBootPartitionFile = "emmc-boot.img";
  static constexpr const char* kDataAreaFile = "bsp-data.img";
  static constexpr const char* kFilesDir = "files";
  static constexpr const char* kDebugLogFile = "debug.log";
  static constexpr uint32_t kDataAreaMacOffset = 0;
  static constexpr uint32_t kDataAreaProductInfoOffset = 8;

  // Makes a module in `dir` (created when missing): media of the config's
  // sizes, the data area holding the MAC and product information, the file
  // namespace folders, and module.conf, written last so that a module whose
  // creation failed is no module. Refuses a directory that already holds a
  // module.conf, and a config that does not survive its text form. On
  // failure returns false with *error naming the file and the problem.
  static bool Create(const std::filesystem::path& dir, const ModuleConfig& config, std::string* error);

  // Loads a module and takes its lock (non-blocking flock on module.lock)
  // for the life of the returned object. A module locked by another Open, in
  // this process or another, is refused: "module DIR is in use by another
  // process (pid N)". A missing directory, a missing or damaged config or a
  // missing or wrongly sized medium is refused with *error naming the file
  // and the problem; the directory is then left unchanged.
  static std::unique_ptr<Module> Open(const std::filesystem::path& dir, std::string* error,
                                      MediaStorage storage = MediaStorage::kFiles);

  // Releases the lock. Does not flush; call Save first.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const ModuleConfig& config() const { return config_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path files_root() const { return dir_ / kFilesDir; }
  std::filesystem::path debug_log_path() const { return dir_ / kDebugLogFile; }

  Medium& user_area() { return *user_area_; }
  Medium& boot_partition() { return *boot_partition_; }
  Medium& data_area() { return *data_area_; }
  // The eMMC model; null when the module has no eMMC.
  Emmc* emmc() { return emmc_.get(); }

  // The device a CreateFileW name opens, without regard to case: the eMMC
  // as "DSK1:" when the module has one; null for any other name.
  Device* FindDevice(std::u16string_view name);

  // Flushes every medium to its image file (nothing for media in memory).
  // On failure returns false with *error naming the image.
  bool Save(std::string* error);

 private:
  Module(std::filesystem::path dir, ModuleConfig config, int lock_fd);

  std::filesystem::path dir_;
  ModuleConfig config_;
  int lock_fd_;
  std::unique_ptr<Medium> user_area_;
  std::unique_ptr<Medium> boot_partition_;
  std::unique_ptr<Medium> data_area_;
  std::unique_ptr<Emmc> emmc_;
};

}  // namespace nimbrel::sim
