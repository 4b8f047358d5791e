/*
 * Holds the constant tables that describe each supported board (media, devices, partitioned store,
 * product rule, preset values) and the lookups over them. A module's configuration leads through
 * its SoC and storage kind to one row of kBoards, and other code reads the board's traits from
 * that row. The extent functions in the store entries work out a disk's size from the
 * configuration and the flash size recorded in the data area. Row order carries meaning in both
 * kMedia and kBoards.
 */
#include "sim/board.h"

#include <algorithm>

#include "ce/disk_io.h"
#include "src/common/kernel_codes.h"
#include "src/common/lib_cmn_fn.h"
#include "src/common/module_products.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::sim {
namespace {

// In MediumKind order.
constexpr MediumDescription kMedia[] = {
    {MediumKind::kUserArea, "user", "emmc-user.img", "the eMMC user area", false,
     [](const ModuleConfig& c) { return c.emmc_user_sectors * kDiskSectorSize; }},
    {MediumKind::kBootPartition, "boot", "emmc-boot.img", "the eMMC boot partition", false,
     [](const ModuleConfig& c) { return uint64_t{c.emmc_boot_sectors} * kDiskSectorSize; }},
    {MediumKind::kNand, "nand", "nand.img", "the raw NAND (pages with their spare bytes)", true,
     [](const ModuleConfig& c) {
       // The spare bytes count towards the image size: 4096 blocks of 64 pages of 2048 + 112 bytes
       // make 566231040 bytes, more than the 512 MiB of data. The first factor is widened so that
       // the product is computed in 64 bits.
       return uint64_t{c.nand_blocks} * c.nand_pages_per_block * (uint64_t{c.nand_data_bytes} + c.nand_spare_bytes);
     }},
    {MediumKind::kDataArea, "bsp", "bsp-data.img", "the BSP data area", false,
     [](const ModuleConfig& c) { return uint64_t{c.data_area_bytes}; }},
};

// DescribeMedium indexes kMedia by the kind's value, so a row that is missing or out of place must
// stop the build instead of describing the wrong medium.
static_assert([] {
  for (size_t i = 0; i < std::size(kMedia); ++i) {
    if (static_cast<size_t>(kMedia[i].kind) != i) return false;
  }
  return std::size(kMedia) == kMediumKindCount;
}());

// The order within these lists is the order in which MediumNames names a board's media.
constexpr MediumKind kEmmcMedia[] = {MediumKind::kUserArea, MediumKind::kBootPartition, MediumKind::kDataArea};
constexpr MediumKind kNandMedia[] = {MediumKind::kNand, MediumKind::kDataArea};
constexpr MediumKind kNoFlashMedia[] = {MediumKind::kDataArea};

constexpr DeviceDescription kEmmcDevices[] = {{DeviceKind::kEmmc, u"DSK1:"}};
constexpr DeviceDescription kFlashDiskDevices[] = {{DeviceKind::kFlashDisk, u"DSK0:"}};
constexpr DeviceDescription kFlashDriverDevices[] = {{DeviceKind::kFlashDriver, u"DSK0:"}};

// Partitions of the eMMC store lie from sector 0x50000 of the user area,
// beyond every region of the OS image layout of both boot flows.
constexpr uint64_t kEmmcPartitionSpaceSector = 0x50000;

// The disk sectors of NAND blocks first..last (none when first > last or
// past the chip).
uint64_t DiskSectorsOfBlocks(const ModuleConfig& c, uint64_t first, uint64_t last) {
  // Clamps to the chip's last block, so a caller may pass UINT64_MAX for "to the end". The zero
  // case keeps nand_blocks - 1 from wrapping on a board without NAND.
  last = std::min<uint64_t>(last, c.nand_blocks == 0 ? 0 : c.nand_blocks - 1);
  if (c.nand_blocks == 0 || first > last) return 0;
  // Only data bytes count, not the spare ones. With 512-byte sectors, a block of 64 pages of 2048
  // bytes gives 256 sectors.
  return (last - first + 1) * c.nand_pages_per_block * c.nand_data_bytes / kDiskSectorSize;
}

// The flash size plays no part for eMMC; the parameter is there so that the function fits the same
// table slot as the two below.
StoreExtent EmmcUserAreaStore(const ModuleConfig& c, uint32_t) {
  return {c.emmc_user_sectors, kEmmcPartitionSpaceSector};
}

// The i.MX7 flash disk keeps its data in the allocation area of the chip
// (blocks 33 to N), which it shares with the blocks the kernel's lists and
// registry claim; its disk is as large as that area.
StoreExtent AllocationAreaStore(const ModuleConfig& c, uint32_t flash_size_mb) {
  // For a recorded size of 512 MB on the 4096-block chip, N is 4096 and is clamped to 4095: blocks
  // 33 to 4095 are 4063 blocks, or 1040128 sectors. A recorded size of 0 puts N below the first
  // block and gives an empty disk.
  return {DiskSectorsOfBlocks(c, kNandFirstAllocationBlock, LayoutBlockCount(c, flash_size_mb)), 0};
}

// The Vybrid flash driver owns the blocks above the raw region 0..N.
StoreExtent AboveRawRegionStore(const ModuleConfig& c, uint32_t flash_size_mb) {
  // For a recorded size of 64 MB with 128 KiB blocks, N is 512, so the disk runs from block 513 to
  // 2047: 1535 blocks, or 392960 sectors. A raw region that covers the whole chip leaves 0
  // sectors; a recorded size of 0 leaves all but block 0.
  return {DiskSectorsOfBlocks(c, LayoutBlockCount(c, flash_size_mb) + 1, UINT64_MAX), 0};
}

constexpr PartitionedStore kEmmcStore = {u"DSK1:", u"eMMC", EmmcUserAreaStore};
constexpr PartitionedStore kImx7FlashStore = {u"DSK0:", u"Flash disk", AllocationAreaStore};
constexpr PartitionedStore kVybridFlashStore = {u"DSK0:", u"Flash disk", AboveRawRegionStore};
// The extent function is null here, so code that takes a board's store must test for this entry
// before calling it.
constexpr PartitionedStore kNoStore = {nullptr, nullptr, nullptr};

constexpr StoreProfile kEmmcProfile = {u"BootMMC", u"eMMC storage", u"Hard Disk"};
constexpr StoreProfile kFlashProfile = {u"MSFlash", u"Flash storage", u"FlashDisk"};

// Presets: eMMC boards have 4 GiB of user area and a 4 MiB boot partition.
// The i.MX7 NAND part (2048 + 112-byte pages, 64 pages a block, 4096
// blocks: 512 MiB) and the Vybrid's (2048 + 64, 64 a block, 2048 blocks).
const Board kBoards[] = {
    {.name = "imx6-emmc", .title = "i.MX6 on eMMC", .soc = SocKind::kImx6, .storage = StorageKind::kEmmc,
     .features = kFeatureEmmc | kFeatureBootInfo, .media = kEmmcMedia, .devices = kEmmcDevices,
     .boot_info_phys = kBootInfoPhysicalAddress, .registry = RegistryPersistence::kImx6EmmcCopies,
     .profile = kEmmcProfile, .store = kEmmcStore, .layout = BoardLayout::kImx6Emmc,
     .product_rule = ProductRule::kAny, .nand_blocks = 0, .nand_pages_per_block = 0, .nand_data_bytes = 0,
     .nand_spare_bytes = 0,
     .preset = {0x412FC09A, 0x00600000, 0, 0x10000000, {0x4a, 0x10}, {1, 1, 0}, 0x0A10, 0x0A10, 8388608, 8192}},
    {.name = "imx7-nand", .title = "i.MX7 on NAND", .soc = SocKind::kImx7, .storage = StorageKind::kNand,
     .features = kFeatureNand | kFeatureNandController, .media = kNandMedia, .devices = kFlashDiskDevices,
     .boot_info_phys = std::nullopt, .registry = RegistryPersistence::kNandBlocks, .profile = kFlashProfile,
     .store = kImx7FlashStore, .layout = BoardLayout::kImx7Nand, .product_rule = ProductRule::kNotEmmcProduct,
     .nand_blocks = 4096,
     .nand_pages_per_block = 64, .nand_data_bytes = 2048, .nand_spare_bytes = 112,
     .preset = {0x410FC075, 0x00710000, 1, 0x80000000, {0x4b, 0x20}, {1, 0, 0}, kImx7NandProductId, 0, 0, 0}},
    {.name = "imx7-emmc", .title = "i.MX7 on eMMC", .soc = SocKind::kImx7, .storage = StorageKind::kEmmc,
     .features = kFeatureEmmc, .media = kEmmcMedia, .devices = kEmmcDevices, .boot_info_phys = std::nullopt,
     .registry = RegistryPersistence::kImx7EmmcCopies, .profile = kEmmcProfile, .store = kEmmcStore,
     .layout = BoardLayout::kImx7Emmc, .product_rule = ProductRule::kEmmcProduct, .nand_blocks = 0,
     .nand_pages_per_block = 0, .nand_data_bytes = 0, .nand_spare_bytes = 0,
     .preset = {0x410FC075, 0x00710000, 1, 0x80000000, {0x4b, 0x21}, {1, 0, 0}, EmmcProductId, 0, 8388608, 8192}},
    {.name = "vybrid-nand", .title = "Vybrid on NAND", .soc = SocKind::kVybrid, .storage = StorageKind::kNand,
     .features = kFeatureNand | kFeatureFlashDriver, .media = kNandMedia, .devices = kFlashDriverDevices,
     .boot_info_phys = std::nullopt,
     .registry = RegistryPersistence::kNandBlocks, .profile = kFlashProfile, .store = kVybridFlashStore,
     .layout = BoardLayout::kVybridNand, .product_rule = ProductRule::kAny, .nand_blocks = 2048,
     .nand_pages_per_block = 64, .nand_data_bytes = 2048, .nand_spare_bytes = 64,
     .preset = {0x410FC051, 0x00610000, 0, 0x80000000, {0x4c, 0x30}, {1, 0, 0}, 0x0D10, 0, 0, 0}},
    {.name = "unknown", .title = "unknown SoC without flash", .soc = SocKind::kUnknown,
     .storage = StorageKind::kNone, .features = 0, .media = kNoFlashMedia, .devices = {},
     .boot_info_phys = std::nullopt, .registry = RegistryPersistence::kNotBuilt, .profile = kFlashProfile,
     .store = kNoStore, .layout = BoardLayout::kNone, .product_rule = ProductRule::kAny,
     .nand_blocks = 0, .nand_pages_per_block = 0, .nand_data_bytes = 0, .nand_spare_bytes = 0,
     .preset = {0x410FD034, std::nullopt, 0, 0x80000000, {0x4d, 0x40}, {1, 0, 0}, 0x0E10, 0, 0, 0}},
};

}  // namespace

// The kind is used as an index without a range check, so it must be one of the kinds in kMedia.
const MediumDescription& DescribeMedium(MediumKind kind) { return kMedia[static_cast<int>(kind)]; }

bool Board::HasMedium(MediumKind kind) const { return std::find(media.begin(), media.end(), kind) != media.end(); }

// Searches only this board's media: "nand" gives null on an eMMC board although kMedia has a row
// for it. The pointer leads into the constant table, so the caller does not own it.
const MediumDescription* Board::FindMedium(std::string_view name) const {
  for (MediumKind kind : media) {
    if (name == DescribeMedium(kind).name) return &DescribeMedium(kind);
  }
  return nullptr;
}

std::string Board::MediumNames() const {
  std::string text;
  for (size_t i = 0; i < media.size(); ++i) {
    // Nothing goes before the first name, " or " before the last and a comma before those between:
    // "user, boot or bsp" on eMMC, "nand or bsp" on NAND, plain "bsp" without flash.
    text += i == 0 ? "" : i + 1 == media.size() ? " or " : ", ";
    text += DescribeMedium(media[i]).name;
  }
  return text;
}

std::span<const Board> Boards() { return kBoards; }

uint32_t LayoutFlashSizeMb(Medium& data_area) {
  uint8_t size[4] = {};
  // A failed read counts as a recorded size of 0, which LayoutBlockCount turns into 0 blocks; the
  // caller cannot tell the two apart.
  if (!data_area.Read(BSP_DATA_AREA_LAYOUT_RECORD, size, sizeof size)) return 0;
  // The record is little-endian whatever the host: bytes 00 02 00 00 give 512. Each byte is
  // widened to unsigned first, so a high top byte is not shifted into the sign bit of an int.
  return uint32_t{size[0]} | uint32_t{size[1]} << 8 | uint32_t{size[2]} << 16 | uint32_t{size[3]} << 24;
}

uint64_t LayoutBlockCount(const ModuleConfig& config, uint32_t flash_size_mb) {
  const uint64_t block_bytes = uint64_t{config.nand_pages_per_block} * config.nand_data_bytes;
  // A board without NAND has 0 bytes a block and gets 0 instead of a division by zero. The size is
  // widened before it is multiplied, as 4096 MB already exceeds 32 bits. A partial block is
  // dropped; 512 MB in blocks of 131072 bytes is 4096.
  return block_bytes == 0 ? 0 : uint64_t{flash_size_mb} * 1024 * 1024 / block_bytes;
}

const Board* FindBoard(SocKind soc, StorageKind storage) {
  for (const Board& board : kBoards) {
    if (board.soc == soc && board.storage == storage) return &board;
  }
  return nullptr;
}

const Board& BoardOf(const ModuleConfig& config) {
  const Board* board = FindBoard(config.soc, config.storage);
  // A pair that no row has, such as i.MX6 with NAND, falls back to the last row, so the "unknown"
  // board must stay at the end of kBoards.
  return board != nullptr ? *board : kBoards[std::size(kBoards) - 1];
}

StorageKind DefaultStorage(SocKind soc) {
  // The first row of the SoC wins. i.MX7 has two, and NAND is its default only because that row
  // stands before the eMMC one.
  for (const Board& board : kBoards) {
    if (board.soc == soc) return board.storage;
  }
  return StorageKind::kNone;
}

// Joins the storage names of the SoC's rows in table order, two of them for i.MX7; empty when no
// row has the SoC.
std::string StorageChoices(SocKind soc) {
  std::string text;
  for (const Board& board : kBoards) {
    if (board.soc != soc) continue;
    text += (text.empty() ? "" : " or ") + std::string(StorageKindName(board.storage));
  }
  return text;
}

uint16_t ProductIdOf(const uint8_t (&product_info)[8]) {
  // The id lies in the last two bytes, low byte first: 0x10 then 0x0A is 0x0A10. SetProductId
  // writes the same layout and leaves the other six bytes alone.
  return static_cast<uint16_t>(product_info[6] | product_info[7] << 8);
}

void SetProductId(uint8_t (&product_info)[8], uint16_t id) {
  product_info[6] = static_cast<uint8_t>(id);
  product_info[7] = static_cast<uint8_t>(id >> 8);
}

bool ProductMatchesBoard(const ModuleConfig& config, std::string* problem) {
  const Board& board = BoardOf(config);
  // This also passes a configuration that matches no board, since the fallback row accepts any
  // product.
  if (board.product_rule == ProductRule::kAny) return true;
  const uint16_t id = ProductIdOf(config.product_info);
  const bool emmc_product = id == EmmcProductId;
  // One comparison serves both remaining rules: the id must be the eMMC product exactly when the
  // board's rule asks for it. On i.MX7 with NAND the rule side is false, so any other id passes.
  // *problem is written only on a mismatch.
  if (emmc_product == (board.product_rule == ProductRule::kEmmcProduct)) return true;
  *problem = "product id " + std::to_string(id) +
             (emmc_product ? " is the eMMC product, which the " + std::string(board.name) + " board must not carry"
                           : " is not the eMMC product (" + std::to_string(EmmcProductId) + "), which the " +
                                 board.name + " board must carry");
  return false;
}

}  // namespace nimbrel::sim
