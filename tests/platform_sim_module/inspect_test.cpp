// nimbrel-sim inspect on every board: exact lines, exit codes and the JSON
// form; the registry copies as the back end judges them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "run_process.h"
#include "sim/module.h"
#include "test_files.h"

namespace nimbrel::sim {
namespace {

using nimbrel::testing::ProcessResult;
using nimbrel::testing::RunProcess;
using nimbrel::testing::TempDir;

// Runs the built tool as a separate process, so it sees just what the module directory holds on
// disk. Tests that change a module must save it first.
ProcessResult Inspect(const std::string& dir, bool json = false) {
  std::vector<std::string> argv = {NIMBREL_SIM_BINARY, "inspect", dir};
  if (json) argv.push_back("--json");
  return RunProcess(argv);
}

// Creates a fresh module per board and runs the tool on it twice, for text and for JSON. A board
// without flash still gets its description on standard output, but the exit code is 1 and the
// reason goes to standard error.
TEST(Inspect, DescribesEveryBoardAndRefusesTheLayoutsItCannotRead) {
  struct Case {
    SocKind soc;
    StorageKind storage;
    int exit_code;
    // Compared as a prefix of the output after the first line, so lines that follow it are not
    // pinned here.
    std::string head;  // the lines after "module:"
    std::string err;
  };
  // The sizes follow from the geometry. For i.MX7 NAND, 0x1000 blocks of 0x40 pages of 0x870 bytes
  // give 0x21c00000 bytes, which is 540 MiB; for Vybrid, 0x800 blocks of 0x40 pages of 0x840 bytes
  // give 0x10800000, which is 264 MiB.
  const Case cases[] = {
      {SocKind::kImx6, StorageKind::kEmmc, 0,
       "board:              imx6-emmc (i.MX6 on eMMC)\n"
       "medium user:        the eMMC user area, 0x100000000 bytes (4 GiB)\n"
       "medium boot:        the eMMC boot partition, 0x400000 bytes (4 MiB)\n"
       "medium bsp:         the BSP data area, 0x2000 bytes (8 KiB)\n"
       "devices:            DSK1: (eMMC)\n"
       "layout:             i.MX6 eMMC regions\n"
       "boot flow:          user area (region base 0x600)\n",
       ""},
      {SocKind::kImx7, StorageKind::kNand, 0,
       "board:              imx7-nand (i.MX7 on NAND)\n"
       "medium nand:        the raw NAND (pages with their spare bytes), 0x21c00000 bytes (540 MiB)\n"
       "medium bsp:         the BSP data area, 0x2000 bytes (8 KiB)\n"
       "devices:            DSK0: (flash disk)\n"
       "nand geometry:      0x1000 blocks of 0x40 pages of 0x800 + 0x70 bytes, raw page p at p * 0x870\n"
       "layout:             i.MX7 NAND map\n",
       ""},
      {SocKind::kImx7, StorageKind::kEmmc, 0,
       "board:              imx7-emmc (i.MX7 on eMMC)\n"
       "medium user:        the eMMC user area, 0x100000000 bytes (4 GiB)\n"
       "medium boot:        the eMMC boot partition, 0x400000 bytes (4 MiB)\n"
       "medium bsp:         the BSP data area, 0x2000 bytes (8 KiB)\n"
       "devices:            DSK1: (eMMC)\n"
       "layout:             i.MX7 eMMC regions\n"
       "boot flow:          boot partition (region base 0x2)\n",
       ""},
      // What the factory leaves.
      {SocKind::kVybrid, StorageKind::kNand, 0,
       "board:              vybrid-nand (Vybrid on NAND)\n"
       "medium nand:        the raw NAND (pages with their spare bytes), 0x10800000 bytes (264 MiB)\n"
       "medium bsp:         the BSP data area, 0x2000 bytes (8 KiB)\n"
       "devices:            DSK0: (flash disk)\n"
       "nand geometry:      0x800 blocks of 0x40 pages of 0x800 + 0x40 bytes, raw page p at p * 0x840\n"
       "layout:             Vybrid NAND regions\n"
       "record:             flashSizeMB 64, raw region blocks 0..512, blocks above are the flash driver's\n"
       "bootloader:         blocks with data in 1-9 1; bad none\n"
       "config block:       block 5 (marker KAVOLINCONFIGBLK), 5 pages decode\n"
       "image blocks:       0 of 512: none\n"
       "splash blocks:      0 of 16: none\n"
       "bad blocks:         0 of 80: none\n"
       "extra blocks:       0 of 8: none\n"
       "registry blocks:    512 (generation 0, 1 of 1, 712 bytes)\n",
       ""},
      {SocKind::kUnknown, StorageKind::kNone, 1,
       "board:              unknown (unknown SoC without flash)\n"
       "medium bsp:         the BSP data area, 0x2000 bytes (8 KiB)\n"
       "devices:            none\n"
       "layout:             none: the module has no flash\n",
       "nimbrel-sim: inspect: layout none of the unknown board: the module has no flash\n"},
  };
  for (const Case& k : cases) {
    // Forty characters are enough to show the board's name in a failure message.
    SCOPED_TRACE(k.head.substr(0, 40));
    TempDir temp;
    const std::string dir = (temp.path() / "m").string();
    std::string error;
    ASSERT_TRUE(Module::Create(dir, PresetConfig(k.soc, k.storage), &error)) << error;
    const ProcessResult run = Inspect(dir);
    EXPECT_EQ(run.exit_code, k.exit_code);
    // The first line carries the temporary path, so it is compared apart from the fixed text. With
    // no newline in the output, find gives npos, adding 1 wraps to 0, and the empty string fails
    // this comparison.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "module:             " + dir + "\n");
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1, k.head.size()), k.head);
    EXPECT_EQ(run.err, k.err);
    const ProcessResult json = Inspect(dir, true);
    EXPECT_EQ(json.exit_code, k.exit_code);
    // The newline and two spaces in front tie the match to a line at the outer level of the JSON,
    // and the trailing comma and newline rule out a longer value.
    EXPECT_NE(json.out.find(std::string("\n  \"inspectable\": ") + (k.exit_code == 0 ? "true" : "false") + ",\n"),
              std::string::npos)
        << json.out;
  }
}

// The copy a backup takes, by the back end's own rule: copy B when it is
// valid and copy A's number (0xFFFFFFFF when A is invalid) is not below B's.
TEST(Inspect, RegistryCopiesAreJudgedAsTheBackEndJudgesThem) {
  struct Copy {
    const char* marker;  // 4 bytes
    uint32_t number;
  };
  struct Case {
    Copy a, b;
    const char* lines;
    const char* json_choice;
  };
  // In order: 7 is not below 5, so B; 3 is below 4, so A; equal numbers give B, with the two
  // markers swapped to show that either is valid in either place; an invalid A counts as
  // 0xFFFFFFFF and so still passes B's highest number; an invalid B leaves A. Lower case makes a
  // marker invalid, and invalid ones print as a little-endian number: "GERX" is 47 45 52 58, hence
  // 0x58524547.
  const Case cases[] = {
      {{"GERK", 7},
       {"HERK", 5},
       "registry copy A:    user area sector 0x600: marker GERK, number 0x7\n"
       "registry copy B:    user area sector 0x4600: marker HERK, number 0x5\n"
       "registry backup:    copy B\n",
       "B"},
      {{"GERK", 3},
       {"HERK", 4},
       "registry copy A:    user area sector 0x600: marker GERK, number 0x3\n"
       "registry copy B:    user area sector 0x4600: marker HERK, number 0x4\n"
       "registry backup:    copy A\n",
       "A"},
      {{"HERK", 9},
       {"GERK", 9},
       "registry copy A:    user area sector 0x600: marker HERK, number 0x9\n"
       "registry copy B:    user area sector 0x4600: marker GERK, number 0x9\n"
       "registry backup:    copy B\n",
       "B"},
      {{"GERX", 0},
       {"HERK", 0xFFFFFFFF},
       "registry copy A:    user area sector 0x600: invalid (marker 0x58524547)\n"
       "registry copy B:    user area sector 0x4600: marker HERK, number 0xffffffff\n"
       "registry backup:    copy B\n",
       "B"},
      {{"GERK", 0},
       {"herk", 0},
       "registry copy A:    user area sector 0x600: marker GERK, number 0x0\n"
       "registry copy B:    user area sector 0x4600: invalid (marker 0x6b726568)\n"
       "registry backup:    copy A\n",
       "A"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lines);
    TempDir temp;
    const std::string dir = (temp.path() / "m").string();
    std::string error;
    ASSERT_TRUE(Module::Create(dir, PresetConfig(SocKind::kImx6), &error)) << error;
    {
      // The module lives in this inner block so that it is saved and closed before the tool opens
      // the same directory.
      auto module = Module::Open(dir, &error);
      ASSERT_TRUE(module) << error;
      // Sectors are 512 bytes, so copy A starts at byte 0xC0000 and copy B at 0x8C0000.
      for (const auto& [copy, sector] : {std::pair{k.a, 0x600}, std::pair{k.b, 0x4600}}) {
        uint8_t header[8];
        // Takes the four letters without the string's terminating zero, as the number follows at
        // byte 4.
        std::memcpy(header, copy.marker, 4);
        // Stores the number lowest byte first whatever the host's byte order: 7 becomes 07 00 00
        // 00.
        for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(copy.number >> (8 * i));
        ASSERT_TRUE(module->user_area().Write(uint64_t(sector) * 512, header, sizeof header));
      }
      ASSERT_TRUE(module->Save(&error)) << error;
    }
    const ProcessResult run = Inspect(dir);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The three lines are searched as one string, so they must also be adjacent and in this order.
    EXPECT_NE(run.out.find(k.lines), std::string::npos) << run.out;
    EXPECT_NE(Inspect(dir, true).out.find(std::string("{\"region\": \"registry_backup\", \"copy\": \"") +
                                          k.json_choice + "\", "),
              std::string::npos);
  }
}

// Checks the JSON's opening, a few entries and its closing, not the whole text.
TEST(Inspect, JsonCarriesTheFactsOfTheLines) {
  TempDir temp;
  const std::string dir = (temp.path() / "m").string();
  std::string error;
  ModuleConfig config = PresetConfig(SocKind::kImx6);
  // Moves the boot flow away from the preset's user area with region base 0x600: the entry below
  // expects the boot partition with region base 2.
  config.boot_info_flags = 0x2;
  ASSERT_TRUE(Module::Create(dir, config, &error)) << error;
  const ProcessResult run = Inspect(dir, true);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Searching backwards from position 0 can match only there, so this is a test for how the output
  // starts.
  EXPECT_EQ(run.out.rfind("{\n  \"module\": \"" + dir + "\",\n  \"board\": \"imx6-emmc\",\n", 0), 0u) << run.out;
  // JSON numbers are decimal where the summaries use hex: sector 8065 is 0x1f81. The partition
  // ends with the 4 GiB user area: 327680 + 8060928 = 8388608 sectors of 512 bytes. Its entry is
  // cut before the summary's text, which is therefore left open.
  for (const char* fact :
       {"\n    {\"region\": \"boot_flow\", \"boot_partition\": true, \"region_base\": 2, \"summary\": \"boot "
        "partition (region base 0x2)\"},\n",
        "\n    {\"region\": \"config_block\", \"medium\": \"boot partition\", \"sector\": 8065, \"blank\": true, "
        "\"summary\": \"boot partition sector 0x1f81: blank\"},\n",
        "\n    {\"store\": \"DSK1:\", \"partition\": \"Part00\", \"first_sector\": 327680, \"sectors\": 8060928, "
        "\"type\": 11, \"volume\": \"\\\\Hard Disk\", \"mounted\": true, \"used_bytes\": 0, \"summary\": "}) {
    EXPECT_NE(run.out.find(fact), std::string::npos) << fact << run.out;
  }
  // Ending on the closed list and object shows that the output was not cut short.
  const std::string end = "\n  ]\n}\n";
  EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end);
}

}  // namespace
}  // namespace nimbrel::sim
