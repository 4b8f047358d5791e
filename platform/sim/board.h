// The boards: one description per kind of module (a SoC on its storage).
// Everything in the simulator that differs between kinds of module is read
// from here -- media and their geometry, devices, the boot information the
// firmware leaves in RAM, how the simulated OS keeps the registry, the store
// the storage manager serves, the layout `inspect` reads -- so that no model
// branches on the SoC itself.
//
// System headers. A model includes the system's own header for a fact the
// system owns (an on-flash layout, a marker, a control code, a fixed
// physical address) and never restates it; the system never includes the
// platform. A model never calls the system's code: what the hardware or the
// OS does (how the OS picks a registry copy) is the model's own statement,
// so that a test of the system against the model can fail. A fact only the
// simulated hardware has (a geometry, a product catalogue of the lab) lives
// here. The lab's tools, which report what the system would see, call the
// system's functions for its judgements.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "sim/medium.h"
#include "sim/module_config.h"

namespace nimbrel::sim {

// The media a board may have. `nand` is stored inverted (every byte XOR
// 0xFF), so that an erased chip is an all-zero, sparse image; raw page p
// lies at byte p * (data + spare bytes).
enum class MediumKind { kUserArea, kBootPartition, kNand, kDataArea };
constexpr MediumKind kMediumKinds[] = {MediumKind::kUserArea, MediumKind::kBootPartition, MediumKind::kNand,
                                       MediumKind::kDataArea};
constexpr size_t kMediumKindCount = std::size(kMediumKinds);

struct MediumDescription {
  MediumKind kind;
  const char* name;         // as nimbrel-sim read/write name it: "user", "boot", "nand", "bsp"
  const char* file;         // image file in the module directory
  const char* description;  // "the eMMC user area"
  bool stored_inverted;
  uint64_t (*bytes)(const ModuleConfig& config);
};

// The devices a process opens by name.
// kFlashDisk: the i.MX7's OS flash disk (flash_disk.h); kFlashDriver: the
// Vybrid's flash driver with its raw page codes (vybrid/flash_driver.h).
enum class DeviceKind { kEmmc, kFlashDisk, kFlashDriver };

struct DeviceDescription {
  DeviceKind kind;
  const char16_t* name;  // u"DSK1:"
};

// How the simulated OS persists the registry on RegFlushKey.
enum class RegistryPersistence {
  kImx6EmmcCopies,  // two copies in the eMMC user area, as the i.MX6 back end reads them
  kImx7EmmcCopies,  // two copies in the eMMC user area at sectors 2 and 0x4002, as the i.MX7 back end reads them
  kNandBlocks,      // the kernel's registry blocks on the raw NAND (nand/kernel_registry.h)
  kNotBuilt,        // not modelled yet: a flush succeeds, a reboot keeps the running registry
};

// The on-flash layout the lab's `inspect` reads.
enum class BoardLayout { kImx6Emmc, kImx7Emmc, kImx7Nand, kVybridNand, kNone };

// Features a board has; a module.conf key or create option belongs to the
// boards that have all of its features.
enum BoardFeature : uint32_t {
  kFeatureEmmc = 1u << 0,
  kFeatureNand = 1u << 1,
  kFeatureBootInfo = 1u << 2,
  // The SoC's own NAND controller (GPMI, BCH engine, APBH DMA) that the tool
  // drives itself; a Vybrid's NAND is reached through the OS flash driver.
  kFeatureNandController = 1u << 3,
  kFeatureFlashDriver = 1u << 4,  // the OS flash driver's private codes on DSK0:
};

// The storage manager's profile of the store the module's file system lives on.
struct StoreProfile {
  const char16_t* profile;  // u"BootMMC"
  const char16_t* name;     // u"eMMC storage"
  const char16_t* folder;   // u"Hard Disk"
};

// Where a board's partitioned store lies on its device, in 512-byte disk
// sectors (the sector the FAT file system takes): the store's size and the
// first sector its partitions may use.
struct StoreExtent {
  uint64_t sectors;
  uint64_t first_partition_sector;
};

// The store the storage manager serves for the module's file system.
struct PartitionedStore {
  const char16_t* device;  // u"DSK1:"; null when the board has none
  const char16_t* name;    // u"eMMC"
  // From the module's config and the flashSizeMB of the layout record the
  // BSP keeps (LayoutFlashSizeMb), which only a flash disk's extent reads.
  StoreExtent (*extent)(const ModuleConfig& config, uint32_t flash_size_mb);
};

// What a board's product id must say (the back end of some SoCs chooses the
// medium from it).
enum class ProductRule { kAny, kEmmcProduct, kNotEmmcProduct };

// What the maker ships on a board: the identity answers and sizes its
// preset module has (module_config.h).
struct BoardPreset {
  uint32_t midr;
  std::optional<uint32_t> soc_code;  // empty: the BSP refuses the query
  uint32_t family;                   // 0 Kestrin, 1 Lumeth
  uint32_t ram_base;
  uint8_t mac_bytes[2];         // MAC 00:14:2d:XX:YY:01
  uint16_t product_version[3];  // major, minor, variant
  uint16_t product_id;
  uint32_t boot_info_product_id;  // on boards with boot information
  uint64_t emmc_user_sectors;     // on eMMC boards
  uint32_t emmc_boot_sectors;
};

struct Board {
  const char* name;   // "imx7-nand"
  const char* title;  // "i.MX7 on NAND"
  SocKind soc;
  StorageKind storage;
  uint32_t features;
  std::span<const MediumKind> media;
  std::span<const DeviceDescription> devices;
  // Physical address of the boot-information block the firmware leaves in
  // RAM; empty when the board has none.
  std::optional<uint32_t> boot_info_phys;
  RegistryPersistence registry;
  StoreProfile profile;
  PartitionedStore store;
  BoardLayout layout;
  ProductRule product_rule;
  // Raw NAND geometry of the board's part; zero without NAND.
  uint32_t nand_blocks;
  uint32_t nand_pages_per_block;
  uint32_t nand_data_bytes;
  uint32_t nand_spare_bytes;
  BoardPreset preset;

  bool Has(uint32_t wanted) const { return (features & wanted) == wanted; }
  bool HasMedium(MediumKind kind) const;
  // The description of a medium of this board by its name; null when the
  // board has no medium of that name.
  const MediumDescription* FindMedium(std::string_view name) const;
  // The media names of the board for messages: "user, boot or bsp".
  std::string MediumNames() const;
};

// Every board, in a fixed order (the help and the error texts list them so);
// the last is the unknown SoC's.
std::span<const Board> Boards();
// The board of a SoC on a storage; null when the SoC is not built on it.
const Board* FindBoard(SocKind soc, StorageKind storage);
// The board a config describes; the unknown board for a pair no board has.
const Board& BoardOf(const ModuleConfig& config);
// The storage a SoC's preset uses: eMMC on the i.MX6, NAND on the i.MX7 and
// Vybrid, none on the unknown SoC.
StorageKind DefaultStorage(SocKind soc);
// "emmc or nand" for the i.MX7: the storages a SoC is built on.
std::string StorageChoices(SocKind soc);

const MediumDescription& DescribeMedium(MediumKind kind);

// The flashSizeMB word of the layout record in the BSP data area (the first
// word of both the i.MX7 and the Vybrid form); 0 when it cannot be read.
uint32_t LayoutFlashSizeMb(Medium& data_area);
// The block count N of a NAND board's layout: flashSizeMB over the block's
// data bytes, without overflow; 0 on a board without NAND.
uint64_t LayoutBlockCount(const ModuleConfig& config, uint32_t flash_size_mb);

// The product id (16-bit field 3 of the product information) the i.MX7 NAND
// board's preset carries, one of the maker's catalogue
// (src/common/module_products.h); the eMMC board carries the catalogue's
// EmmcProductId, the one product that keeps its sections on eMMC.
constexpr uint16_t kImx7NandProductId = 0x0C10;

// The product id stored in product information bytes (field 3).
uint16_t ProductIdOf(const uint8_t (&product_info)[8]);
void SetProductId(uint8_t (&product_info)[8], uint16_t id);
// Whether the config's product says the board's storage. On the i.MX7 the
// back end chooses the medium from the product id, so the eMMC board must
// carry EmmcProductId and the NAND board any other. False with
// *problem naming the product id and the storage it means.
bool ProductMatchesBoard(const ModuleConfig& config, std::string* problem);

}  // namespace nimbrel::sim
