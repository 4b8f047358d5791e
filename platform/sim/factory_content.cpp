/*
 * Fills the media of a new module with the content its board layout calls for, and can read the
 * flash size back from a NAND config block. WriteFactoryContent picks the writer by layout; both
 * writers build the same record with ConfigRecord, whose marker, tag and size
 * NandConfigBlockFlashSizeMb looks for. A NAND module gets its layout record first, then the
 * registry image, then the config block. A failure ends the sequence with a message and leaves the
 * earlier writes in place.
 */
#include "sim/factory_content.h"

#include <cstring>
#include <vector>

#include "ce/disk_io.h"
#include "sim/guest_error_log.h"
#include "sim/imx7_nand_kernel.h"
#include "sim/nand/kernel_nand.h"
#include "sim/nand/nand_chip.h"
#include "sim/registry.h"
#include "src/common/kernel_codes.h"
#include "src/common/nand_layout_record.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/imx6_layout.h"

namespace nimbrel::sim {
namespace {

constexpr uint32_t kConfigRecordBytes = kNandConfigMarkerBytes + kNandConfigDataBytes;
constexpr uint32_t kMebibyte = 1024 * 1024;

// Bytes that are not set stay 0xFF, like erased NAND. The size is stored low byte first: 512 MB
// becomes 00 02 00 00.
std::vector<uint8_t> ConfigRecord(uint32_t flash_size_mb) {
  std::vector<uint8_t> record(kConfigRecordBytes, 0xFF);
  std::memcpy(record.data(), kNandConfigMarker, kNandConfigMarkerBytes);
  std::memcpy(record.data() + kConfigBlockFlashSizeTagOffset, kConfigBlockFlashSizeTag, 4);
  for (int i = 0; i < 4; ++i) record[kConfigBlockFlashSizeOffset + i] = static_cast<uint8_t>(flash_size_mb >> (8 * i));
  return record;
}

bool WriteNandFactory(const ModuleConfig& config, Medium& nand, Medium& data_area, std::string* error) {
  NandLayout layout{};
  layout.flashSizeMB = ChipFlashSizeMb(config);
  // A data area too short for the record, or a chip without the config
  // area, is a module made to show that fault: it gets what it can hold.
  if (data_area.size() >= BSP_DATA_AREA_LAYOUT_RECORD + sizeof layout &&
      !data_area.Write(BSP_DATA_AREA_LAYOUT_RECORD, &layout, sizeof layout)) {
    *error = "cannot write the layout record into the BSP data area";
    return false;
  }
  // This temporary chip works on the same medium, but with a default fault set and a log that
  // drops its messages.
  GuestErrorLog quiet([](std::string_view) {});
  const NandFaults none;
  NandChip chip(nand, none, quiet);
  KernelNand kernel(chip);
  // The OS the factory installs flushes its registry once (a chip too small
  // for an allocation area keeps none).
  if (kernel.blocks() > kNandFirstAllocationBlock &&
      !StoreNandRegistryImage(kernel, layout, Registry::DefaultImage(config))) {
    *error = "cannot store the registry on the NAND";
    return false;
  }
  // A chip too small to have this block still counts as success.
  if (kFactoryConfigBlock >= kernel.blocks()) return true;
  const std::vector<uint8_t> record = ConfigRecord(layout.flashSizeMB);
  const uint32_t first = kFactoryConfigBlock * NandChip::kPagesPerBlock;
  for (uint32_t done = 0; done < record.size(); done += NandChip::kDataBytes) {
    uint8_t page[NandChip::kDataBytes];
    std::memset(page, 0xFF, sizeof page);
    // The last page takes only what is left and keeps 0xFF behind it. With 2048-byte pages, a
    // 5000-byte record would need three pages, the last holding 904 bytes of it.
    std::memcpy(page, record.data() + done, std::min<size_t>(sizeof page, record.size() - done));
    if (!kernel.ProgramPage(first + done / NandChip::kDataBytes, page)) {
      *error = "cannot program the config block into NAND block " + std::to_string(kFactoryConfigBlock);
      return false;
    }
  }
  return true;
}

bool WriteEmmcFactory(const ModuleConfig& config, Medium& boot_partition, std::string* error) {
  // This check also keeps the subtraction below, which counts back from the partition's end, from
  // wrapping.
  if (config.emmc_boot_sectors < kImx6ConfigBlockFromBootEnd) return true;  // no room: nothing kept
  const uint64_t sector = config.emmc_boot_sectors - kImx6ConfigBlockFromBootEnd;
  // Whole mebibytes, rounded down: 7634944 sectors of 512 bytes give 3728.
  const std::vector<uint8_t> record = ConfigRecord(static_cast<uint32_t>(config.emmc_user_sectors * kDiskSectorSize / kMebibyte));
  if (!boot_partition.Write(sector * kDiskSectorSize, record.data(), record.size())) {
    *error = "cannot write the config block into the eMMC boot partition";
    return false;
  }
  return true;
}

}  // namespace

uint32_t ChipFlashSizeMb(const ModuleConfig& config) {
  // Widening the first factor makes the whole product 64-bit. 8192 blocks of 128 pages of 4096
  // bytes are exactly 2^32 bytes, which would wrap to 0 in 32 bits; here they give 4096.
  return static_cast<uint32_t>(uint64_t{config.nand_blocks} * config.nand_pages_per_block * config.nand_data_bytes /
                               kMebibyte);
}

bool WriteFactoryContent(const ModuleConfig& config, Medium* const (&media)[kMediumKindCount], std::string* error) {
  // Media are dereferenced only in the case that uses them, so a board's unused entries may be
  // null.
  auto medium = [&media](MediumKind kind) { return media[static_cast<int>(kind)]; };
  switch (BoardOf(config).layout) {
    case BoardLayout::kImx7Nand:
      return WriteNandFactory(config, *medium(MediumKind::kNand), *medium(MediumKind::kDataArea), error);
    case BoardLayout::kImx7Emmc:
      return WriteEmmcFactory(config, *medium(MediumKind::kBootPartition), error);
    case BoardLayout::kImx6Emmc:
    case BoardLayout::kVybridNand:
    case BoardLayout::kNone:
      return true;
  }
  return true;
}

// The first readable block with the marker decides: if its tag is missing or its size is 0, there
// is no result, and later blocks are not tried.
std::optional<uint32_t> NandConfigBlockFlashSizeMb(KernelNand& nand) {
  for (uint32_t block = kNandConfigFirstBlock; block <= kNandConfigLastBlock; ++block) {
    uint8_t page[NandChip::kDataBytes];
    // Only a block's first page is read, so marker, tag and size must all lie in it. Factory-bad
    // blocks are skipped before any read.
    if (nand.FactoryBad(block) || !nand.ReadPage(block * NandChip::kPagesPerBlock, page)) continue;
    if (std::memcmp(page, kNandConfigMarker, kNandConfigMarkerBytes) != 0) continue;
    if (std::memcmp(page + kConfigBlockFlashSizeTagOffset, kConfigBlockFlashSizeTag, 4) != 0) return std::nullopt;
    uint32_t size = 0;
    // Widening before the shift keeps a top byte of 0x80 or more out of an int's sign bit.
    for (int i = 0; i < 4; ++i) size |= uint32_t{page[kConfigBlockFlashSizeOffset + i]} << (8 * i);
    return size == 0 ? std::nullopt : std::optional<uint32_t>(size);
  }
  return std::nullopt;
}

}  // namespace nimbrel::sim
