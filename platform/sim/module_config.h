// What a simulated module is: every input the system's identification reads,
// the geometry of its media and its fault knobs. Stored as module.conf in the
// module directory (see module.h for the text form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/nand/nand_faults.h"

namespace nimbrel::sim {

enum class SocKind { kImx6, kImx7, kVybrid, kUnknown };
// Where the module keeps its flash sections; with the SoC it picks the board
// (board.h).
enum class StorageKind { kEmmc, kNand, kNone };

struct ModuleConfig {
  SocKind soc = SocKind::kImx6;
  StorageKind storage = StorageKind::kEmmc;

  // CPU.
  uint32_t midr = 0;         // main ID register
  bool privileged = false;   // process runs in a privileged mode (CPSR mode != User)

  // BSP answers.
  std::optional<uint32_t> soc_code;  // 0x01013004; empty = the BSP refuses
  // 0x0101200C: 20 = five words, 12 = older BSP (three words), 0 = refuses.
  uint32_t version_reply_bytes = 20;
  uint32_t version_words[5] = {};    // word 0 bits 16-31: family (1 Lumeth)

  // BSP data area contents at creation (offset 0: MAC, 8: product information).
  uint8_t mac[6] = {};
  uint8_t product_info[8] = {};
  uint32_t data_area_bytes = 8192;

  // i.MX6 boot-information block in RAM (physical 0x10001000).
  uint32_t boot_info_product_id = 0;
  uint32_t boot_info_flags = 0;  // bit 1: boot from the eMMC boot partition

  // Simulated RAM.
  uint32_t ram_base = 0x10000000;
  uint32_t ram_bytes = 64u << 20;

  // eMMC geometry in 512-byte sectors; 0 = no eMMC.
  uint64_t emmc_user_sectors = 0;
  uint32_t emmc_boot_sectors = 0;

  // Raw NAND geometry; 0 blocks = no NAND.
  uint32_t nand_blocks = 0;
  uint32_t nand_pages_per_block = 0;
  uint32_t nand_data_bytes = 0;
  uint32_t nand_spare_bytes = 0;

  // Fault knobs.
  std::vector<uint32_t> failing_disk_codes;    // DeviceIoControl codes on DSK1: that fail
  std::optional<uint64_t> disk_write_stop_after;  // sectors written before writes stop (power cut)
  std::optional<uint64_t> emmc_cut_sectors;       // sectors an eMMC request cut by the power writes; empty: half
  // Device writes of the run (device_writes.h), 1 = the first.
  std::optional<uint64_t> cut_power_at_write;  // the power is cut at this one
  std::optional<uint64_t> refuse_write;        // this one is refused
  std::vector<uint32_t> failing_kernel_codes;  // KernelIoControl codes that fail
  bool registry_flush_fails = false;           // RegFlushKey fails and persists nothing
  NandFaults nand_faults;                      // the NAND's knobs
  std::vector<uint32_t> refused_flash_codes;   // DSK0: flash driver codes refused (DeviceIoControl FALSE)
  std::vector<uint32_t> failing_flash_codes;   // DSK0: flash driver codes answering 0xFFFFFFFF
};

// The preset module of a SoC on a storage: a sensible module as the maker
// ships it. Without a storage, the SoC's default (board.h).
ModuleConfig PresetConfig(SocKind soc);
ModuleConfig PresetConfig(SocKind soc, StorageKind storage);

const char* SocKindName(SocKind soc);                     // "imx6", "imx7", "vybrid", "unknown"
std::optional<SocKind> ParseSocKind(const std::string& name);
const char* StorageKindName(StorageKind storage);         // "emmc", "nand", "none"
std::optional<StorageKind> ParseStorageKind(const std::string& name);

}  // namespace nimbrel::sim
