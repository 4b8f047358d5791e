/*
 * Tests how a module's configuration is read from its text, written back and checked against the
 * board it describes. Most tests are tables of short texts given to ParseModuleConfig, which
 * answers with a config or with one exact error naming the file and, where there is one, the line.
 * FormatModuleConfig goes the other way, and RoundTrip joins the two so that ExpectSameConfig can
 * compare what comes out with what went in. The presets are the common base: a key left out of a
 * text takes its board's value, so expected configs are mostly a preset with a few fields changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/module.h"
#include "sim/module_schema.h"

namespace nimbrel::sim {
namespace {

// Each field has a check of its own, so a failure names the field that differs. A field added to
// the config needs a line here too, or a round trip that loses it would still pass.
void ExpectSameConfig(const ModuleConfig& a, const ModuleConfig& b) {
  EXPECT_EQ(a.soc, b.soc);
  EXPECT_EQ(a.storage, b.storage);
  EXPECT_EQ(a.midr, b.midr);
  EXPECT_EQ(a.privileged, b.privileged);
  EXPECT_EQ(a.soc_code, b.soc_code);
  EXPECT_EQ(a.version_reply_bytes, b.version_reply_bytes);
  // These are plain arrays, which == would compare by address, so their contents are compared
  // element by element.
  EXPECT_TRUE(std::equal(std::begin(a.version_words), std::end(a.version_words), std::begin(b.version_words)));
  EXPECT_TRUE(std::equal(std::begin(a.mac), std::end(a.mac), std::begin(b.mac)));
  EXPECT_TRUE(std::equal(std::begin(a.product_info), std::end(a.product_info), std::begin(b.product_info)));
  EXPECT_EQ(a.data_area_bytes, b.data_area_bytes);
  EXPECT_EQ(a.boot_info_product_id, b.boot_info_product_id);
  EXPECT_EQ(a.boot_info_flags, b.boot_info_flags);
  EXPECT_EQ(a.ram_base, b.ram_base);
  EXPECT_EQ(a.ram_bytes, b.ram_bytes);
  EXPECT_EQ(a.emmc_user_sectors, b.emmc_user_sectors);
  EXPECT_EQ(a.emmc_boot_sectors, b.emmc_boot_sectors);
  EXPECT_EQ(a.failing_disk_codes, b.failing_disk_codes);
  EXPECT_EQ(a.disk_write_stop_after, b.disk_write_stop_after);
  EXPECT_EQ(a.emmc_cut_sectors, b.emmc_cut_sectors);
  EXPECT_EQ(a.cut_power_at_write, b.cut_power_at_write);
  EXPECT_EQ(a.refuse_write, b.refuse_write);
  EXPECT_EQ(a.nand_blocks, b.nand_blocks);
  EXPECT_EQ(a.nand_pages_per_block, b.nand_pages_per_block);
  EXPECT_EQ(a.nand_data_bytes, b.nand_data_bytes);
  EXPECT_EQ(a.nand_spare_bytes, b.nand_spare_bytes);
  EXPECT_EQ(a.failing_kernel_codes, b.failing_kernel_codes);
  EXPECT_EQ(a.registry_flush_fails, b.registry_flush_fails);
}

ModuleConfig RoundTrip(const ModuleConfig& config) {
  std::string error;
  auto parsed = ParseModuleConfig(FormatModuleConfig(config), "module.conf", &error);
  EXPECT_TRUE(parsed) << error;
  // After a failed parse a default config goes back, so the caller's comparison still runs and
  // nothing reads an empty optional.
  return parsed ? *parsed : ModuleConfig{};
}

TEST(ModuleConfigText, PresetsSurviveTheirTextForm) {
  for (const Board& board : Boards()) {
    SCOPED_TRACE(board.name);
    const ModuleConfig preset = PresetConfig(board.soc, board.storage);
    // Compared by address: the board found for the config must be the table's own entry, not one
    // that merely looks like it.
    EXPECT_EQ(&BoardOf(preset), &board);
    ExpectSameConfig(RoundTrip(preset), preset);
  }
}

TEST(ModuleConfigText, EveryFieldSurvivesItsTextForm) {
  // Many of the values sit at the edge of their field's range, where a number that is cut short or
  // read in a narrower type would show.
  ModuleConfig config = PresetConfig(SocKind::kImx6);
  config.midr = 0xFFFFFFFF;
  config.privileged = true;
  // An empty SoC code is a BSP that refuses the query, and has to come back empty, not as 0.
  config.soc_code.reset();
  config.version_reply_bytes = 12;
  const uint32_t words[5] = {0x00010203, 0xDEADBEEF, 0x00050006, 7, 0xFFFF0008};
  std::copy(std::begin(words), std::end(words), config.version_words);
  // All six bytes differ, so two of them swapped on the way would be noticed.
  const uint8_t mac[6] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54};
  std::copy(std::begin(mac), std::end(mac), config.mac);
  const uint8_t info[8] = {0x0c, 0x00, 0x09, 0x00, 0x1e, 0x00, 0xe0, 0x2e};
  std::copy(std::begin(info), std::end(info), config.product_info);
  // The smallest size the parser takes; 15 is refused.
  config.data_area_bytes = 16;
  config.boot_info_product_id = 0x0B21;
  config.boot_info_flags = 0x80000002;
  config.ram_base = 0x00001000;
  config.ram_bytes = 4096;
  // 2 to the power 32 does not fit in 32 bits, so this count has to stay 64 bits wide in both
  // directions.
  config.emmc_user_sectors = uint64_t{1} << 32;
  config.emmc_boot_sectors = 0xFFFFFFFF;
  config.failing_disk_codes = {0x80002004, 0x79C0C};
  // Zero is a value of its own, not the same as unset: unset is written as none here and as half
  // for emmc_cut_sectors.
  config.disk_write_stop_after = 0;
  config.emmc_cut_sectors = 0;
  config.cut_power_at_write = UINT64_MAX;
  config.refuse_write = 1;
  config.failing_kernel_codes = {0x01013004};
  config.registry_flush_fails = true;
  ExpectSameConfig(RoundTrip(config), config);

  // The NAND keys need a config of their own, because the text form leaves out keys the i.MX6
  // board does not have. The block and page counts are the highest the parser takes.
  ModuleConfig nand = PresetConfig(SocKind::kVybrid);
  nand.nand_blocks = 1u << 20;
  nand.nand_pages_per_block = 1024;
  nand.nand_data_bytes = 65536;
  nand.nand_spare_bytes = 1;
  nand.cut_power_at_write = 326;
  ExpectSameConfig(RoundTrip(nand), nand);
}

// The device-write knobs of every board, the eMMC's cut share, and the older
// NAND key, which loads as the power cut one write later and is never
// written.
TEST(ModuleConfigText, DeviceWriteKnobsAndTheOlderNandPowerCutKey) {
  // A row either loads, with an empty error and the three fields checked, or fails with exactly
  // this error; a failing row's other fields are not looked at.
  struct Case {
    const char* text;
    std::optional<uint64_t> cut, refused, cutSectors;
    const char* error;
    const char* written;  // a line the text form then holds
  };
  // The older key counts the writes before the power cut, while cut_power_at_write gives the write
  // the cut falls on, so 325 loads as 326 and 0 as 1. For 18446744073709551615 the added 1 would
  // wrap to 0, so that value is refused.
  const Case cases[] = {
      {"soc = imx6\ncut_power_at_write = 7\nrefuse_write = 0x10\n", 7, 16, std::nullopt, "",
       "\ncut_power_at_write = 7\nrefuse_write = 16\nemmc_cut_sectors = half\n"},
      {"soc = imx7\nstorage = emmc\nemmc_cut_sectors = 5\n", std::nullopt, std::nullopt, 5, "",
       "\nemmc_cut_sectors = 5\n"},
      {"soc = imx7\nnand_power_cut_after = 325\n", 326, std::nullopt, std::nullopt, "",
       "\ncut_power_at_write = 326\nrefuse_write = none\n"},
      {"soc = vybrid\nnand_power_cut_after = 0\n", 1, std::nullopt, std::nullopt, "", "\ncut_power_at_write = 1\n"},
      {"soc = vybrid\nnand_power_cut_after = none\n", std::nullopt, std::nullopt, std::nullopt, "",
       "\ncut_power_at_write = none\n"},
      {"soc = imx6\ncut_power_at_write = 0\n", std::nullopt, std::nullopt, std::nullopt,
       "m.conf:2: bad value for cut_power_at_write: '0' is not a number from 1 or none", nullptr},
      {"soc = imx6\nrefuse_write = -1\n", std::nullopt, std::nullopt, std::nullopt,
       "m.conf:2: bad value for refuse_write: '-1' is not a number from 1 or none", nullptr},
      {"soc = imx6\nemmc_cut_sectors = most\n", std::nullopt, std::nullopt, std::nullopt,
       "m.conf:2: bad value for emmc_cut_sectors: 'most' is not a number or half", nullptr},
      {"soc = imx7\nnand_power_cut_after = 18446744073709551615\n", std::nullopt, std::nullopt, std::nullopt,
       "m.conf:2: bad value for nand_power_cut_after: '18446744073709551615' is past the last device write", nullptr},
      {"soc = imx7\nemmc_cut_sectors = 1\n", std::nullopt, std::nullopt, std::nullopt,
       "m.conf:2: key 'emmc_cut_sectors' does not belong to the imx7-nand board (i.MX7 on NAND); it is a key of "
       "imx6-emmc, imx7-emmc",
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    std::string error;
    const auto config = ParseModuleConfig(k.text, "m.conf", &error);
    EXPECT_EQ(error, k.error);
    // The written line is null in the failing rows and must not reach the search below.
    if (!config) continue;
    EXPECT_EQ(config->cut_power_at_write, k.cut);
    EXPECT_EQ(config->refuse_write, k.refused);
    EXPECT_EQ(config->emmc_cut_sectors, k.cutSectors);
    const std::string text = FormatModuleConfig(*config);
    EXPECT_NE(text.find(k.written), std::string::npos) << text;
    // The newline in front ties the match to a key at the start of a line, so a mention elsewhere
    // in the text does not count.
    EXPECT_EQ(text.find("\nnand_power_cut_after"), std::string::npos);
    ExpectSameConfig(RoundTrip(*config), *config);
  }
}

// A module.conf exactly as the tool wrote it before the keys had defaults
// and boards (i.MX6, boot partition flag set, one failing disk code).
constexpr char kEarlierImx6Conf[] = R"(# A simulated module, made by nimbrel-sim create and read by nimbrel.
# One "key = value" a line; '#' starts a comment. Numbers are decimal or 0x hex.
# The fault knobs may be left out; every other key is required.
#
# soc: imx6, imx7, vybrid or unknown
# midr: the CPU's main ID register
# privileged: true when the process runs in a privileged CPU mode, else false
# soc_code: the BSP's answer to the SoC query, or refuse
# version_reply_bytes: the BSP's version reply: 20 (five words), 12 (older BSP, three) or 0 (refuses)
# version_words: the five reply words: family << 16 | BSP code, OS major, OS build << 16 | OS minor,
#   bootloader major, bootloader build << 16 | bootloader minor (family 1 = Lumeth)
# mac: MAC address stored in the data area at creation, as 00:14:2d:4a:10:01
# product_info: 8 bytes of product information in the data area at creation, 16 hex digits
# data_area_bytes: size of the BSP data area (at least 16)
# boot_info_product_id: product id in the i.MX6 boot-information block
# boot_info_flags: flags in the i.MX6 boot-information block; bit 1: boot from the boot partition
# ram_base: physical address of the simulated RAM, a multiple of 4096
# ram_bytes: size of the simulated RAM, a non-zero multiple of 4096, at most 1 GiB
# emmc_user_sectors: eMMC user area in 512-byte sectors; 0 = no eMMC
# emmc_boot_sectors: eMMC boot partition in 512-byte sectors
# failing_disk_codes: fault: DSK1: control codes that fail, or none
# disk_write_stop_after: fault: sectors written before eMMC writes stop (power cut), or none
# failing_kernel_codes: fault: KernelIoControl codes that fail, or none
# registry_flush_fails: fault: true when RegFlushKey fails and persists nothing, else false

soc = imx6
midr = 0x412fc09a
privileged = false
soc_code = 0x00600000
version_reply_bytes = 20
version_words = 0x00000001 0x00000001 0x00000003 0x00000001 0x00000002
mac = 00:14:2d:4a:10:01
product_info = 010001000000100a
data_area_bytes = 8192
boot_info_product_id = 0x00000a10
boot_info_flags = 0x00000002
ram_base = 0x10000000
ram_bytes = 67108864
emmc_user_sectors = 8388608
emmc_boot_sectors = 8192
failing_disk_codes = 0x80002004
disk_write_stop_after = none
failing_kernel_codes = none
registry_flush_fails = false
)";

TEST(ModuleConfigText, AnEarlierModuleConfLoadsAsTheSameModule) {
  std::string error;
  const auto parsed = ParseModuleConfig(kEarlierImx6Conf, "module.conf", &error);
  ASSERT_TRUE(parsed) << error;
  // The text has no storage key and none of the newer write knobs; those take the values of the
  // i.MX6 preset, so only the two fields the text sets differently are changed here.
  ModuleConfig want = PresetConfig(SocKind::kImx6);
  want.boot_info_flags = 0x2;
  want.failing_disk_codes = {0x80002004};
  ExpectSameConfig(*parsed, want);
  EXPECT_EQ(BoardOf(*parsed).name, std::string("imx6-emmc"));
}

TEST(ModuleConfigText, KeysLeftOutTakeTheBoardPreset) {
  struct Case {
    const char* text;
    ModuleConfig want;
  };
  // Its text gives nand_blocks before soc: the board is known only from a later line, and its
  // preset must not overwrite the 64 already given.
  ModuleConfig small_nand = PresetConfig(SocKind::kImx7, StorageKind::kNand);
  small_nand.nand_blocks = 64;
  const Case cases[] = {
      {"soc = imx6\n", PresetConfig(SocKind::kImx6)},
      {"soc = imx7\n", PresetConfig(SocKind::kImx7, StorageKind::kNand)},
      {"soc = imx7\nstorage = emmc\n", PresetConfig(SocKind::kImx7, StorageKind::kEmmc)},
      {"nand_blocks = 64\nsoc = imx7\n", small_nand},
      {"soc = vybrid\n", PresetConfig(SocKind::kVybrid)},
      {"soc = unknown\n", PresetConfig(SocKind::kUnknown)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    std::string error;
    const auto parsed = ParseModuleConfig(k.text, "m.conf", &error);
    ASSERT_TRUE(parsed) << error;
    ExpectSameConfig(*parsed, k.want);
  }
}

TEST(ModuleConfigText, WritesOnlyTheKeysOfItsBoard) {
  // Both lists hold text to search for; an entry may be just the start of a key, so an absent
  // "\nemmc_" rules out every key that begins that way.
  struct Case {
    ModuleConfig config;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {PresetConfig(SocKind::kImx6),
       {"\nstorage = emmc\n", "\nboot_info_flags = ", "\nemmc_boot_sectors = "},
       {"\nnand_blocks"}},
      {PresetConfig(SocKind::kImx7),
       {"\nstorage = nand\n", "\nnand_blocks = ", "\nnand_pages_per_block = ", "\nnand_data_bytes = ",
        "\nnand_spare_bytes = ", "\nproduct_info = "},
       {"\nemmc_user_sectors", "\nboot_info_flags", "\nfailing_disk_codes"}},
      {PresetConfig(SocKind::kImx7, StorageKind::kEmmc),
       {"\nstorage = emmc\n", "\nemmc_user_sectors = ", "\nproduct_info = "},
       {"\nnand_blocks", "\nboot_info_flags"}},
      {PresetConfig(SocKind::kVybrid), {"\nnand_blocks = ", "\nnand_spare_bytes = "}, {"\nemmc_"}},
      {PresetConfig(SocKind::kUnknown), {"\nstorage = none\n"}, {"\nemmc_", "\nnand_", "\nboot_info"}},
  };
  for (const Case& k : cases) {
    const std::string text = FormatModuleConfig(k.config);
    SCOPED_TRACE(text);
    for (const char* line : k.present) EXPECT_NE(text.find(line), std::string::npos) << line;
    for (const char* line : k.absent) EXPECT_EQ(text.find(line), std::string::npos) << line;
  }
}

TEST(ModuleConfigText, WritesReadableValues) {
  ModuleConfig config = PresetConfig(SocKind::kImx6);
  config.midr = 0x412FC09A;
  config.soc_code = 0x00600000;
  const uint32_t words[5] = {1, 1, 3, 1, 2};
  std::copy(std::begin(words), std::end(words), config.version_words);
  const uint8_t mac[6] = {0x00, 0x14, 0x2d, 0x4a, 0x10, 0x01};
  std::copy(std::begin(mac), std::end(mac), config.mac);
  config.emmc_user_sectors = 8388608;
  config.failing_disk_codes.clear();
  config.disk_write_stop_after.reset();
  const std::string text = FormatModuleConfig(config);
  // IDs and codes are expected as eight hex digits, counts as plain decimal, and an unset or empty
  // fault as none, whatever notation the test used to set them.
  for (const char* line : {"\nsoc = imx6\n", "\nmidr = 0x412fc09a\n", "\nsoc_code = 0x00600000\n",
                           "\nversion_words = 0x00000001 0x00000001 0x00000003 0x00000001 0x00000002\n",
                           "\nmac = 00:14:2d:4a:10:01\n", "\nemmc_user_sectors = 8388608\n",
                           "\nfailing_disk_codes = none\n", "\ndisk_write_stop_after = none\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A search from the back limited to position 0 can match only at the very start of the text.
  EXPECT_EQ(text.rfind("# ", 0), 0u) << "starts with its explaining header";
}

// The SoC id the system finds for a MIDR and the BSP's SoC answer, by the
// identification tables (processor id = MIDR >> 4; Cortex-A5 and A7 take
// the BSP's code; a Cortex-A9 r2 whose BSP answers is an i.MX6).
int SocIdFor(uint32_t midr, std::optional<uint32_t> bspSocCode) {
  // The lowest four bits are dropped, so revisions that differ only there count as one core:
  // 0x412fc09a becomes 0x412fc09.
  const uint32_t core = midr >> 4;
  // Without a BSP answer the same core is SoC 2, so an i.MX6 preset that lost its soc_code would
  // give 2 instead of 4.
  if (core == 0x412FC09) return bspSocCode ? 4 : 2;
  if ((core == 0x410FC05 || core == 0x410FC07) && bspSocCode) {
    // The code alone decides here; a Cortex-A5 and a Cortex-A7 with the same code get the same id,
    // and an unlisted code falls through to -1.
    switch (*bspSocCode) {
      case 0x500000:
      case 0x610000:
        return 3;
      case 0x700000:
      case 0x710000:
        return 5;
    }
  }
  return -1;
}

// Each board's preset against the figures of the parts it models: the SoC
// the system must recognise, the NAND part's geometry (the i.MX7 driver's
// C2 DC 90 95 part: 4096 blocks of 64 pages of 2048 + 112 bytes; the
// Vybrid's 2 Gbit SLC part: 2048 blocks of 64 pages of 2048 + 64 bytes),
// a 4 GiB eMMC with 4 MiB boot partitions, RAM where the SoC's memory map
// puts DDR (0x10000000 on the i.MX6, 0x80000000 on the i.MX7 and Vybrid),
// and the i.MX6 boot-information block (16 bytes at 0x10001000) inside it.
TEST(ModuleConfigPresets, EachBoardIsTheModuleItModels) {
  // The figures are written out here and not taken from the presets, so a changed preset has to be
  // matched by a deliberate change to this table.
  struct Case {
    SocKind soc;
    StorageKind storage;
    int socId;
    uint32_t blocks, pages, data, spare;
    uint64_t userSectors, bootSectors;
    std::optional<uint32_t> ramBase;  // none: a SoC without a memory map
  };
  // In 512-byte sectors this makes 8388608 for the user area and 8192 for a boot partition.
  constexpr uint64_t kEmmcUser = (uint64_t{4} << 30) / 512, kEmmcBoot = (uint64_t{4} << 20) / 512;
  const Case cases[] = {
      {SocKind::kImx6, StorageKind::kEmmc, 4, 0, 0, 0, 0, kEmmcUser, kEmmcBoot, 0x10000000},
      {SocKind::kImx7, StorageKind::kNand, 5, 4096, 64, 2048, 112, 0, 0, 0x80000000},
      {SocKind::kImx7, StorageKind::kEmmc, 5, 0, 0, 0, 0, kEmmcUser, kEmmcBoot, 0x80000000},
      {SocKind::kVybrid, StorageKind::kNand, 3, 2048, 64, 2048, 64, 0, 0, 0x80000000},
      {SocKind::kUnknown, StorageKind::kNone, -1, 0, 0, 0, 0, 0, 0, std::nullopt},
  };
  for (const Case& k : cases) {
    const ModuleConfig c = PresetConfig(k.soc, k.storage);
    SCOPED_TRACE(BoardOf(c).name);
    EXPECT_EQ(c.soc, k.soc);
    EXPECT_EQ(c.storage, k.storage);
    // MIDR and BSP code are tested through the id they lead to, so either may change as long as
    // the pair still gives the same SoC.
    EXPECT_EQ(SocIdFor(c.midr, c.soc_code), k.socId);
    EXPECT_FALSE(c.privileged);
    EXPECT_EQ(c.version_reply_bytes, 20u);  // a current BSP: five words
    // The NAND figures are compared only on NAND boards; the zeros in the other rows are not
    // checked.
    if (k.storage == StorageKind::kNand) {
      EXPECT_EQ(c.nand_blocks, k.blocks);
      EXPECT_EQ(c.nand_pages_per_block, k.pages);
      EXPECT_EQ(c.nand_data_bytes, k.data);
      EXPECT_EQ(c.nand_spare_bytes, k.spare);
    }
    // These run for every row, so a board without eMMC must have exactly 0 sectors in both.
    EXPECT_EQ(c.emmc_user_sectors, k.userSectors);
    EXPECT_EQ(c.emmc_boot_sectors, k.bootSectors);
    if (k.ramBase) {
      EXPECT_EQ(c.ram_base, *k.ramBase);
    }
    if (k.soc == SocKind::kImx6) {
      // The sum is made in 64 bits, where it cannot wrap. With a base of 0x10000000 and 64 MiB the
      // RAM ends at 0x14000000, well past the block's end at 0x10001010.
      EXPECT_GE(uint64_t{c.ram_base} + c.ram_bytes, 0x10001000u + 16);
      EXPECT_EQ(c.boot_info_flags & 0x2, 0u);  // boots from the user area
    }
  }
}

// A complete config with one key a line, so that cases can name lines.
const std::vector<std::string> kGoodLines = {
    "soc = imx6",                       // 1
    "midr = 0x412fc09a",                // 2
    "privileged = false",               // 3
    "soc_code = refuse",                // 4
    "version_reply_bytes = 12",         // 5
    "version_words = 1 2 3 4 5",        // 6
    "mac = 00:11:22:33:44:55",          // 7
    "product_info = 0001020304050607",  // 8
    "data_area_bytes = 8192",           // 9
    "boot_info_product_id = 0x0a10",    // 10
    "boot_info_flags = 2",              // 11
    "ram_base = 0x10000000",            // 12
    "ram_bytes = 0x4000000",            // 13
    "emmc_user_sectors = 4096",         // 14
    "emmc_boot_sectors = 64",           // 15
};

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(ModuleConfigParse, AcceptsCommentsBlanksAndCrlf) {
  std::vector<std::string> lines = kGoodLines;
  // One line with leading spaces, no spaces around the equals sign, a trailing comment and a
  // carriage return; none of it may end up in the value.
  lines[0] = "  soc=imx6   # the SoC\r";
  lines.insert(lines.begin(), {"# a module", "", "   "});
  // Two spaces between the codes must not produce an empty third one.
  lines.push_back("failing_disk_codes = 0x80002004  0x75c08");
  lines.push_back("disk_write_stop_after = 10");
  std::string error;
  auto config = ParseModuleConfig(Join(lines), "m.conf", &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->soc, SocKind::kImx6);
  EXPECT_FALSE(config->soc_code);
  EXPECT_EQ(config->version_words[4], 5u);
  EXPECT_EQ(config->ram_bytes, 64u << 20);
  EXPECT_EQ(config->failing_disk_codes, (std::vector<uint32_t>{0x80002004, 0x75C08}));
  EXPECT_EQ(config->disk_write_stop_after, 10u);
  EXPECT_TRUE(config->failing_kernel_codes.empty());
}

TEST(ModuleConfigParse, RefusesDamagedConfigsNamingFileAndLine) {
  struct Case {
    size_t line;  // the 1-based line replaced (or removed); 0 = the text is appended
    const char* text;
    // When set, the line is taken out and the text is not used.
    bool remove;
    const char* error;
  };
  const Case cases[] = {
      {3, "colour = blue", false, "m.conf:3: unknown key 'colour'"},
      {3, "privileged", false, "m.conf:3: expected 'key = value', got 'privileged'"},
      {3, "privileged = yes", false, "m.conf:3: bad value for privileged: 'yes' is not true or false"},
      {1, "soc = imx8", false, "m.conf:1: bad value for soc: 'imx8' is not imx6, imx7, vybrid or unknown"},
      {2, "midr = 0x1234567890", false, "m.conf:2: bad value for midr: '0x1234567890' is not a 32-bit number"},
      {2, "midr = 12abc", false, "m.conf:2: bad value for midr: '12abc' is not a 32-bit number"},
      {2, "midr =", false, "m.conf:2: bad value for midr: '' is not a 32-bit number"},
      {5, "version_reply_bytes = 16", false, "m.conf:5: bad value for version_reply_bytes: '16' is not 20, 12 or 0"},
      {6, "version_words = 1 2 3 4", false, "m.conf:6: bad value for version_words: expected 5 words, got 4"},
      {7, "mac = 00:11:22:33:44", false,
       "m.conf:7: bad value for mac: '00:11:22:33:44' is not a MAC address like 00:14:2d:4a:10:01"},
      {7, "mac = 00-11-22-33-44-55", false,
       "m.conf:7: bad value for mac: '00-11-22-33-44-55' is not a MAC address like 00:14:2d:4a:10:01"},
      {8, "product_info = 00010203040506", false, "m.conf:8: bad value for product_info: '00010203040506' is not 16 hex digits"},
      {9, "data_area_bytes = 15", false, "m.conf:9: bad value for data_area_bytes: '15' is less than 16"},
      {13, "ram_bytes = 1000", false, "m.conf:13: bad value for ram_bytes: '1000' is not a non-zero multiple of 4096"},
      {13, "ram_bytes = 0x40001000", false, "m.conf:13: bad value for ram_bytes: '0x40001000' is more than 1 GiB"},
      {12, "ram_base = 0x10000800", false, "m.conf:12: bad value for ram_base: '0x10000800' is not a multiple of 4096"},
      {12, "ram_base = 0xFD000000", false,
       "m.conf:13: the RAM (ram_base + ram_bytes) reaches beyond the 32-bit physical address space"},
      {14, "emmc_user_sectors = 0", false,
       "m.conf:15: emmc_boot_sectors is not 0 on a module without eMMC (emmc_user_sectors = 0)"},
      {0, "failing_disk_codes = 0x80002004 oops", false, "m.conf:16: bad value for failing_disk_codes: 'oops' is not a 32-bit number"},
      {0, "disk_write_stop_after = -1", false, "m.conf:16: bad value for disk_write_stop_after: '-1' is not a number or none"},
      {0, "midr = 1", false, "m.conf:16: key 'midr' given twice (first on line 2)"},
      {1, "", true, "m.conf: missing key 'soc'"},
      {0, "storage = nand", false, "m.conf:16: bad value for storage: 'nand' is not a storage of imx6 (emmc)"},
      {0, "storage = flash", false, "m.conf:16: bad value for storage: 'flash' is not emmc, nand or none"},
      {0, "nand_blocks = 64", false,
       "m.conf:16: key 'nand_blocks' does not belong to the imx6-emmc board (i.MX6 on eMMC); it is a key of "
       "imx7-nand, vybrid-nand"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    std::vector<std::string> lines = kGoodLines;
    if (k.remove) {
      lines.erase(lines.begin() + static_cast<long>(k.line - 1));
    } else if (k.line == 0) {
      lines.push_back(k.text);
    } else {
      lines[k.line - 1] = k.text;
    }
    std::string error;
    EXPECT_FALSE(ParseModuleConfig(Join(lines), "m.conf", &error));
    // The whole message is compared, so rewording an error in the parser means changing its row
    // here.
    EXPECT_EQ(error, k.error);
  }
}

// A whole module.conf text and the error it gives; null for none.
struct TextCase {
  const char* text;
  const char* error;
};

void ExpectParse(const TextCase& k) {
  SCOPED_TRACE(k.text);
  std::string error;
  const auto parsed = ParseModuleConfig(k.text, "m.conf", &error);
  // Success and message are checked separately: a good text must give a config and leave the error
  // empty.
  EXPECT_EQ(parsed.has_value(), k.error == nullptr);
  EXPECT_EQ(error, k.error ? k.error : "");
}

TEST(ModuleConfigParse, RefusesWhatTheBoardDoesNotHave) {
  // A key of another board is refused by its name, even with a value that would change nothing,
  // such as 0 user sectors or none. The product id is the last two bytes of product_info, low byte
  // first: 10 0c is 0x0c10 = 3088 and 30 0c is 0x0c30 = 3120. The last row gives no product_info
  // and passes because the eMMC preset already carries the right id.
  const TextCase cases[] = {
      {"soc = imx7\nemmc_user_sectors = 0\n",
       "m.conf:2: key 'emmc_user_sectors' does not belong to the imx7-nand board (i.MX7 on NAND); it is a key of "
       "imx6-emmc, imx7-emmc"},
      {"soc = imx7\nstorage = emmc\nboot_info_flags = 2\n",
       "m.conf:3: key 'boot_info_flags' does not belong to the imx7-emmc board (i.MX7 on eMMC); it is a key of "
       "imx6-emmc"},
      {"soc = unknown\nfailing_disk_codes = none\n",
       "m.conf:2: key 'failing_disk_codes' does not belong to the unknown board (unknown SoC without flash); it is a "
       "key of imx6-emmc, imx7-emmc"},
      {"soc = vybrid\nstorage = emmc\n", "m.conf:2: bad value for storage: 'emmc' is not a storage of vybrid (nand)"},
      {"soc = imx7\nnand_blocks = 0\n", "m.conf:2: bad value for nand_blocks: '0' is not a number from 1 to 1048576"},
      {"soc = imx7\nnand_pages_per_block = 1025\n",
       "m.conf:2: bad value for nand_pages_per_block: '1025' is not a number from 1 to 1024"},
      // On the i.MX7 the product id says the storage.
      {"soc = imx7\nstorage = emmc\nproduct_info = 010000000000100c\n",
       "m.conf:3: product id 3088 is not the eMMC product (3120), which the imx7-emmc board must carry"},
      {"soc = imx7\nproduct_info = 010000000000300c\n",
       "m.conf:2: product id 3120 is the eMMC product, which the imx7-nand board must not carry"},
      {"soc = imx7\nstorage = emmc\n# the product of the preset\n", nullptr},
  };
  for (const TextCase& k : cases) ExpectParse(k);
}

// Every field against its range: a value out of it is refused with its
// line, never kept in a narrower field with another meaning.
TEST(ModuleConfigParse, EveryFieldIsCheckedAgainstItsRange) {
  // Flips pass two checks. The first takes the form and the BYTE and BIT limits printed in its
  // message; the second compares with the chip of the config, 4096 * 64 = 262144 pages of 2048 +
  // 112 = 2160 bytes on the i.MX7 and 2048 * 64 = 131072 pages of 2112 bytes on the Vybrid. So
  // byte 2112 passes the first check on the Vybrid and is stopped by the second.
  const TextCase cases[] = {
      {"soc = imx7\nnand_flips = 6:7:499\n",
       "m.conf:2: bad value for nand_flips: '6:7:499' is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to 7)"},
      {"soc = imx7\nnand_flips = 6:7:8\n",
       "m.conf:2: bad value for nand_flips: '6:7:8' is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to 7)"},
      {"soc = imx7\nnand_flips = 6:7:0x9\n",
       "m.conf:2: bad value for nand_flips: '6:7:0x9' is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to 7)"},
      {"soc = imx7\nnand_flips = 6:2160:1\n",
       "m.conf:2: bad value for nand_flips: '6:2160:1' is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to 7)"},
      {"soc = imx7\nnand_flips = :6:7:1\n",
       "m.conf:2: bad value for nand_flips: ':6:7:1' is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to 7)"},
      {"soc = imx7\nnand_flips = 6:7:1:\n",
       "m.conf:2: bad value for nand_flips: '6:7:1:' is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to 7)"},
      {"soc = imx7\nnand_flips = 6:7:\n",
       "m.conf:2: bad value for nand_flips: '6:7:' is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to 7)"},
      {"soc = imx7\nnand_flips = 6::1\n",
       "m.conf:2: bad value for nand_flips: '6::1' is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to 7)"},
      // The chip the module has: its pages, the bytes of its raw page, its blocks.
      {"soc = imx7\nnand_flips = 262144:0:0\n",
       "m.conf:2: bad value for nand_flips: '262144:0:0' is not a bit of the chip (PAGE below 262144, BYTE below 2160)"},
      {"soc = vybrid\nnand_flips = 6:2112:0\n",
       "m.conf:2: bad value for nand_flips: '6:2112:0' is not a bit of the chip (PAGE below 131072, BYTE below 2112)"},
      {"soc = imx7\nnand_blocks = 80\nnand_bad_blocks = 79 80\n",
       "m.conf:3: bad value for nand_bad_blocks: '80' is not a block of the chip (nand_blocks = 80)"},
      {"soc = vybrid\nnand_program_fails = 2048\n",
       "m.conf:2: bad value for nand_program_fails: '2048' is not a block of the chip (nand_blocks = 2048)"},
      {"soc = imx7\nnand_erase_fails = 4096\nnand_blocks = 4096\n",
       "m.conf:2: bad value for nand_erase_fails: '4096' is not a block of the chip (nand_blocks = 4096)"},
      {"soc = imx7\nnand_random_flips = 4097\n",
       "m.conf:2: bad value for nand_random_flips: '4097' is not a number from 0 to 4096"},
      {"soc = imx7\nnand_id = 1g\n",
       "m.conf:2: bad value for nand_id: '1g' is not 1 to 6 bytes in hex (c2dc9095) or default"},
      // The last of each range is taken.
      {"soc = imx7\nnand_flips = 262143:2159:7\nnand_bad_blocks = 4095\nnand_random_flips = 4096\n", nullptr},
      {"soc = vybrid\nnand_flips = 131071:2111:7\nnand_erase_fails = 2047\n", nullptr},
  };
  // Block lists are compared with the config's final nand_blocks: with 80 blocks 79 is taken and
  // 80 refused. In one row nand_blocks comes after nand_erase_fails, and the error still names the
  // line of the list.
  for (const TextCase& k : cases) ExpectParse(k);
}

TEST(ModuleConfigParse, NumbersAreDecimalOrHexWithinTheirWidth) {
  uint64_t value = 7;
  EXPECT_TRUE(ParseConfigNumber("4294967295", 0xFFFFFFFF, &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_TRUE(ParseConfigNumber("0XfF", 0xFF, &value));
  EXPECT_EQ(value, 0xFFu);
  // 4294967296 is one past the maximum; 18446744073709551616 is 2 to the power 64, which would
  // wrap to 0 in a 64-bit sum and then look small enough. The rest have no digits, a sign, a space
  // or a prefix that is not taken.
  for (const char* bad : {"4294967296", "0x100000000", "0x", "", "+1", " 1", "1 ", "0b1", "18446744073709551616"}) {
    EXPECT_FALSE(ParseConfigNumber(bad, 0xFFFFFFFF, &value)) << bad;
  }
  EXPECT_TRUE(ParseConfigNumber("18446744073709551615", UINT64_MAX, &value));
  EXPECT_EQ(value, UINT64_MAX);
  // A maximum below a digit: no digit above it, in either base, gets in.
  struct Small {
    const char* text;
    uint64_t max;
    bool taken;
  };
  // These rows catch a limit check that subtracts the digit from the maximum first: with a maximum
  // of 7 and the digit 9, 7 - 9 wraps to a huge unsigned number and 9 would get in. The two-digit
  // decimal rows pass the first digit and meet the limit at the second, as 99 does up to 98.
  const Small small[] = {{"7", 7, true},     {"8", 7, false},   {"9", 7, false},   {"499", 7, false},
                         {"0x7", 7, true},   {"0x9", 7, false}, {"0xf", 7, false}, {"0", 0, true},
                         {"1", 0, false},    {"10", 9, false},  {"9", 9, true},    {"0xa", 10, true},
                         {"0xb", 10, false}, {"99", 98, false}, {"98", 98, true}};
  for (const Small& k : small) {
    // 1234 is above each maximum in the table, so a success that never wrote its result fails the
    // check below.
    uint64_t parsed = 1234;
    EXPECT_EQ(ParseConfigNumber(k.text, k.max, &parsed), k.taken) << k.text << " up to " << k.max;
    if (k.taken) {
      EXPECT_LE(parsed, k.max) << k.text;
    }
  }
}

// The comma form of --version-words has no empty word.
TEST(ModuleConfigParse, TheVersionWordsOptionTakesFiveWordsAndFourCommas) {
  const ConfigKey* key = FindCreateOption("--version-words");
  // The key is dereferenced below, so the test stops here if the option is unknown.
  ASSERT_NE(key, nullptr);
  // The first three would give five good words if empty ones were skipped; the last is simply one
  // word short.
  for (const char* bad : {"1,2,,3,4,5", ",1,2,3,4,5", "1,2,3,4,5,", "1,2,3,4"}) {
    ModuleConfig config = PresetConfig(SocKind::kImx6);
    std::string problem;
    EXPECT_FALSE(key->apply(bad, &config, &problem)) << bad;
    EXPECT_EQ(problem, "'" + std::string(bad) + "' is not five words W0,W1,W2,W3,W4") << bad;
  }
  ModuleConfig config = PresetConfig(SocKind::kImx6);
  std::string problem;
  // Decimal and hex may be mixed; checking the last word shows that the list was read to its end.
  ASSERT_TRUE(key->apply("1,2,3,4,0x5", &config, &problem)) << problem;
  EXPECT_EQ(config.version_words[4], 5u);
}

}  // namespace
}  // namespace nimbrel::sim
