// The running registry of the simulated module: the four roots, keys, and
// values of any type (REG_SZ, REG_DWORD, REG_BINARY, REG_MULTI_SZ ...).
//
// The running registry lives in the module directory as registry.txt, which
// a person can read and edit:
//
//   [HKEY_LOCAL_MACHINE\System\StorageManager\Profiles\BootMMC]
//   "Folder" = sz:"Hard Disk"
//   "FormatTfat" = dword:0x00000001
//   "Blob" = hex:01,02,ff
//   "List" = multi_sz:"one","two"
//   "Other" = hex(2):41,00,00,00
//
// Every key has its own [ROOT\path] line; its values follow. Names and texts
// are quoted (see text_record.h). sz, multi_sz and dword are used only where
// they hold the data exactly (a terminated text without inner NULs, a list
// of non-empty texts, 4 bytes); anything else is hex(TYPE).
//
// Persistence. RegFlushKey makes the simulated OS persist the registry the
// way the module keeps it. On an i.MX6 module that is copy A or copy B of
// the eMMC user area (copy A at B, copy B at B + 0x4000, 0x4000 sectors
// each, B by the boot-partition flag):
//
//   0   marker: 0x4B524547 ("GERK") in copy A, 0x4B524548 ("HERK") in copy B
//   4   the copy's number
//   8   length L of the text that follows
//   12  CRC-32 (IEEE) of those L bytes
//   16  the registry's text, as registry.txt holds it
//
// The current copy is chosen as the back end chooses the copy it backs up:
// copy A, unless copy B has a valid marker and copy A's number is not below
// copy B's (an invalid copy A counts as 0xFFFFFFFF). A flush writes the other
// copy with the current copy's number - 1 (0xFFFFFFFE when neither is valid),
// so the newest copy always holds the lowest number. When the current number
// is already 0 the new copy gets 0 too and the older copy's first sector is
// cleared, so the choice still falls on the new one.
//
// A reboot loads the running registry from the current copy; when its
// length or checksum is wrong, from the other copy; when neither holds a
// registry, the defaults. How a module persists is its board's
// (board.h): the other boards persist nothing yet, so a flush succeeds and a
// reboot keeps the running registry.
//
// All members are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"
#include "sim/medium.h"
#include "sim/module_config.h"

namespace nimbrel::sim {

// The CRC-32 (reflected, 0xEDB88320) the persisted images carry.
uint32_t RegistryCrc32(const uint8_t* data, size_t length);

enum class RegistryRoot { kClassesRoot, kCurrentUser, kLocalMachine, kUsers };

struct RegistryValue {
  DWORD type = 0;
  std::vector<uint8_t> data;
};

// A key below a root, one name per level.
using RegistryPath = std::vector<std::u16string>;

// Where a board's OS keeps the persisted registry image (the text form)
// when it is not in eMMC copies: the NAND kernel (imx7_nand_kernel.h).
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  virtual bool StoreRegistryImage(const std::string& image) = 0;
  virtual std::optional<std::string> LoadRegistryImage() = 0;
};

class Registry {
 public:
  static constexpr const char* kFile = "registry.txt";
  static constexpr uint32_t kPersistedHeaderBytes = 16;

  // Loads registry.txt from the module directory `dir`, or makes the
  // defaults (and writes them) when there is none. `user_area` is the eMMC
  // user area a board that keeps its copies there persists on; null when the
  // module has none. A
  // damaged registry.txt is refused with *error as "FILE:LINE: problem".
  static std::unique_ptr<Registry> Open(const std::filesystem::path& dir, const ModuleConfig& config,
                                        Medium* user_area, std::string* error);

  // Splits a subkey text ("A\B", "" for the key itself) into names. False
  // for an empty name, a control character or an unpaired surrogate.
  static bool SplitPath(std::u16string_view text, RegistryPath* path);

  // Names match without regard to case; they keep the case they were
  // created with. Results are CE error codes.
  LONG OpenKey(RegistryRoot root, const RegistryPath& path) const;  // ERROR_FILE_NOT_FOUND when missing
  LONG CreateKey(RegistryRoot root, const RegistryPath& path, bool* created);
  LONG QueryValue(RegistryRoot root, const RegistryPath& path, std::u16string_view name, RegistryValue* value) const;
  LONG SetValue(RegistryRoot root, const RegistryPath& path, std::u16string_view name, RegistryValue value);

  // Persists the running registry (see above). ERROR_WRITE_FAULT when the
  // module's fault knob says so or the medium fails.
  LONG Flush();
  // What a reset does to the registry (see above); writes registry.txt.
  bool Reboot(std::string* error);

  // The text form (registry.txt).
  std::string Format() const;
  // The image of the registry a fresh module of the config holds.
  static std::string DefaultImage(const ModuleConfig& config);
  // Whether a reboot would load `image` (a registry image in the text form);
  // false with *error naming the first fault when it would not.
  static bool ImageLoads(std::string_view image, std::string* error);

  // From now on a flush stores the image in `store` and a reboot loads it
  // from there (the defaults when it holds none that parses). The store must
  // outlive the registry or be unset (null) first.
  void SetStore(RegistryStore* store);

 private:
  struct Key {
    std::u16string name;
    std::map<std::u16string, std::unique_ptr<Key>> children;              // by folded name
    std::map<std::u16string, std::pair<std::u16string, RegistryValue>> values;  // by folded name
  };
  struct Roots {
    Key keys[4];
  };

  Registry(std::filesystem::path file, ModuleConfig config, Medium* user_area);
  static Roots Defaults(const ModuleConfig& config);
  static std::optional<Roots> Parse(std::string_view text, const std::string& file, std::string* error);
  static std::string FormatRoots(const Roots& roots);
  const Key* Find(RegistryRoot root, const RegistryPath& path) const;
  LONG Save();
  // Whether the board keeps the registry in copies on the eMMC user area.
  bool PersistsOnEmmc() const;
  std::optional<Roots> LoadPersisted() const;

  const std::filesystem::path file_;
  const ModuleConfig config_;
  Medium* const user_area_;
  RegistryStore* store_ = nullptr;
  mutable std::mutex mutex_;
  Roots roots_;
};

}  // namespace nimbrel::sim
