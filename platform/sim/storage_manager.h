// The storage manager of the simulated module: stores with partitions whose
// volumes are host folders of the file namespace.
//
// A board with a partitioned store (board.h) has one, in 512-byte sectors
// of its device:
//   - "DSK1:" on eMMC boards (profile "BootMMC"): the user area, with
//     partitions from sector 0x50000, beyond every region of the OS image
//     layout;
//   - "DSK0:" on NAND boards (profile "MSFlash"): the OS flash disk, with
//     partitions from sector 0. Its size is the part of the chip the flash
//     disk owns, from the layout record's flashSizeMB when the module
//     starts (the block count N of the layout): on the i.MX7 the
//     allocation area, blocks 33 to N, which it shares with the kernel's
//     lists and registry; on the Vybrid the blocks above N. A module whose
//     layout leaves the disk no block has no store.
// Partitions lie one after the other in the order they were created. The
// volume of a partition is mounted at a top-level folder of the namespace
// named after the profile's folder ("\Hard Disk", then "\Hard Disk2", ...;
// "\FlashDisk" on NAND boards) and is the host folder files/<that name>:
// its files are kept there, not in the sectors of the medium. A volume
// that is not mounted cannot be reached through the namespace. Formatting
// a volume empties its folder; formatting the store removes every
// partition and its folder.
//
// The partition table is kept in the module directory as partitions.txt:
//
//   "DSK1:" "Part00" 0x0b 327680 8060928 mounted "\\Hard Disk"
//
// (store, partition, type, first sector, sectors, mounted or dismounted,
// volume folder; texts quoted as text_record.h says). A new module gets one
// partition "Part00" over the rest of its store, mounted at the profile's
// folder; a table without a line for a store (one written before the
// store existed) leaves that store without partitions. A partition that
// runs past the end of its store (the flash disk shrank) is cut at the
// end, one that begins past it (or on a store the layout now leaves no
// room) is dropped; its folder stays as it is.
//
// All members are thread-safe. Results are CE error codes.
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
#include "sim/module_config.h"

namespace nimbrel::sim {

// How a volume was last formatted: the FAT utility's options.
struct VolumeFormat {
  uint32_t cluster_bytes = 0;
  uint32_t root_entries = 0;
  uint32_t fat_version = 0;
  uint32_t fats = 0;
  uint32_t flags = 0;
  bool operator==(const VolumeFormat&) const = default;
};

struct PartitionState {
  std::u16string name;
  std::u16string volume;  // "\Hard Disk"
  uint8_t type = 0;
  uint64_t first_sector = 0;
  uint64_t sectors = 0;
  bool mounted = false;
  // The options of the last format in this session; not kept in partitions.txt.
  std::optional<VolumeFormat> last_format;
};

struct StoreState {
  std::u16string device;   // "DSK1:"
  std::u16string name;     // "eMMC"
  std::u16string profile;  // "BootMMC"
  std::u16string folder;   // the profile's folder, "Hard Disk"
  uint64_t sectors = 0;
  uint64_t first_partition_sector = 0;  // where the partition space begins
  uint64_t free_sectors = 0;         // partition space not yet used
  uint64_t biggest_creatable = 0;    // sectors of the biggest partition that could be created
  std::vector<PartitionState> partitions;
};

class StorageManager {
 public:
  static constexpr const char* kFile = "partitions.txt";
  static constexpr uint8_t kFat32PartitionType = 0x0B;

  // Loads partitions.txt from the module directory `dir`, or makes the
  // preset table (and its volume folder) when there is none. The stores
  // follow the board of `config`; `flash_size_mb` is the layout record's
  // (LayoutFlashSizeMb of the BSP data area), which only a flash disk's
  // size reads. A damaged table is refused with *error as
  // "FILE:LINE: problem".
  static std::unique_ptr<StorageManager> Open(const std::filesystem::path& dir, const ModuleConfig& config,
                                              uint32_t flash_size_mb, std::string* error);

  std::vector<StoreState> Stores() const;
  // The store of a device name, matched exactly.
  std::optional<StoreState> Store(std::u16string_view device) const;

  DWORD DismountStore(std::u16string_view device);
  // ERROR_BUSY while a volume of the store is mounted.
  DWORD FormatStore(std::u16string_view device);
  // Creates and mounts a partition at the end of the used space (its folder
  // emptied). ERROR_ALREADY_EXISTS for a name in use (without regard to
  // case), ERROR_DISK_FULL when the sectors are not free,
  // ERROR_INVALID_PARAMETER for 0 sectors or a name of 0 or 32+ characters.
  DWORD CreatePartition(std::u16string_view device, std::u16string_view name, uint8_t type, uint64_t sectors);
  DWORD SetMounted(std::u16string_view device, std::u16string_view partition, bool mounted);
  // Empties a volume with the FAT utility's options; ERROR_BUSY while it is
  // mounted, ERROR_INVALID_PARAMETER for options FAT cannot have (cluster
  // size not a power of two from 512 to 65536, FAT version other than 12, 16
  // or 32, other than 1 or 2 FATs, no root entries on FAT12/16).
  DWORD FormatVolume(std::u16string_view device, std::u16string_view partition, const VolumeFormat& format);

  // The mounted volume a namespace path lies on: its number (1 for the
  // first partition of the first store, ...) and its state; nullopt for a
  // path outside every mounted volume. A volume name matches the path's
  // first component without regard to case.
  struct VolumeOfPath {
    uint32_t number;
    PartitionState partition;
    std::u16string device;  // of its store
  };
  std::optional<VolumeOfPath> VolumeOf(std::u16string_view ce_path) const;
  // The same for a canonical host path (an open file's, as /proc/self/fd
  // gives it), by the host folders.
  std::optional<VolumeOfPath> VolumeOfHostPath(const std::filesystem::path& host_path) const;
  // True when the top-level folder `name` is the volume folder of a
  // partition that is not mounted.
  bool IsDismountedFolder(std::u16string_view name) const;
  // Bytes stored on the volume (the sizes of its files). Measured from its
  // folder the first time it is asked for after the module was opened or
  // the volume mounted, so what changed between runs counts; from then on
  // kept by MoveUsedBytes, which the platform calls for every write,
  // truncation and deletion it makes on the volume, so that no write walks
  // the volume.
  uint64_t UsedBytes(const PartitionState& partition);
  // Measures the volume's folder now and keeps that figure (a caller asking
  // for the free space once sees files changed from outside in this run).
  uint64_t MeasureUsedBytes(const PartitionState& partition);
  void MoveUsedBytes(const PartitionState& partition, int64_t bytes);
  // Every volume is measured again at its next use (after a rename, which
  // may have moved a file from one volume to another).
  void ForgetUsedBytes();

 private:
  StorageManager(std::filesystem::path dir, std::vector<StoreState> stores);
  std::filesystem::path FolderOf(const PartitionState& partition) const;
  StoreState* FindStore(std::u16string_view device);
  PartitionState* FindPartition(StoreState* store, std::u16string_view partition);
  void UpdateSpace(StoreState* store) const;
  DWORD Save() const;
  // What this run knows of a volume folder, by FolderOf: its canonical
  // path, and the bytes its files hold. Under mutex_.
  struct FolderFacts {
    std::optional<std::filesystem::path> canonical;
    std::optional<uint64_t> used;
  };
  FolderFacts& FactsOf(const PartitionState& partition) const;
  // A folder emptied (formatted, or made anew): it holds nothing, and may
  // no longer be where a link led.
  void FolderEmptied(const PartitionState& partition);

  const std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::vector<StoreState> stores_;
  mutable std::map<std::filesystem::path, FolderFacts> folders_;
};

}  // namespace nimbrel::sim
