// nimbrel-sim inspect on an i.MX7 eMMC module through the built binaries:
// the whole report of a fresh module, the bootloader region after updates of
// several lengths, the registry copies by the i.MX7 rule, and an OS image
// header the board does not load.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lab_tools.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

class InspectImx7Emmc : public ::testing::Test {
 protected:
  void SetUp() override {
    const ProcessResult made = Sim({"create", module_, "--soc", "imx7", "--storage", "emmc"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  // Writes bytes on a medium of the module at a byte offset, past the tool.
  void Put(const char* medium, uint64_t offset, const std::string& bytes) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(offset));
    const ProcessResult run = RunProcess({NIMBREL_SIM_BINARY, "write", module_, medium, hex}, bytes);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  // The line of inspect's text report that begins with `label`.
  std::string LineOf(const std::string& label) { return LineOf(module_, label); }
  static std::string LineOf(const std::string& module, const std::string& label) {
    const ProcessResult run = Sim({"inspect", module});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const size_t at = run.out.find("\n" + label);
    if (at == std::string::npos) return "(no line " + label + ")";
    return run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
  }

  TempDir temp_;
  std::string module_ = (temp_.path() / "module").string();
};

TEST_F(InspectImx7Emmc, FreshModuleShowsEveryRegionAtItsPlace) {
  const ProcessResult run = Sim({"inspect", module_});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "module:             " + module_ +
                "\n"
                "board:              imx7-emmc (i.MX7 on eMMC)\n"
                "medium user:        the eMMC user area, 0x100000000 bytes (4 GiB)\n"
                "medium boot:        the eMMC boot partition, 0x400000 bytes (4 MiB)\n"
                "medium bsp:         the BSP data area, 0x2000 bytes (8 KiB)\n"
                "devices:            DSK1: (eMMC)\n"
                "layout:             i.MX7 eMMC regions\n"
                "boot flow:          boot partition (region base 0x2)\n"
                "bootloader:         boot partition sector 0x0: 0x0 of 0x1f81 sectors hold data (a file's bytes "
                "unchanged, up to the config block)\n"
                "config block:       boot partition sector 0x1f81: header 4b 41 56 4f 4c 49 4e 43 4f 4e 46 49 47 42 "
                "4c 4b |KAVOLINCONFIGBLK|\n"
                "registry copy A:    user area sector 0x2: invalid (marker 0x00000000)\n"
                "registry copy B:    user area sector 0x4002: invalid (marker 0x00000000)\n"
                "registry backup:    copy A\n"
                "splash screen:      user area sector 0x8002: no splash block (first word 0x00000000)\n"
                "os image:           user area sector 0xa002: descriptor sector 0x4a001 has no BIN signature\n"
                "partition:          DSK1: Part00: sectors 0x50000..0x7fffff, 0xf6000000 bytes (3936 MiB), type "
                "0x0b, volume \\Hard Disk, 0x0 bytes (0 bytes) used\n");
  const ProcessResult json = Sim({"inspect", module_, "--json"});
  EXPECT_EQ(json.exit_code, 0);
  for (const std::string fact :
       {"\n    {\"region\": \"boot_flow\", \"boot_partition\": true, \"region_base\": 2, ",
        "\n    {\"region\": \"bootloader\", \"medium\": \"boot partition\", \"sector\": 0, \"sectors\": 8065, "
        "\"sectors_with_data\": 0, \"summary\": ",
        "\n    {\"region\": \"config_block\", \"medium\": \"boot partition\", \"sector\": 8065, \"blank\": false, ",
        "\n    {\"region\": \"os_image\", \"medium\": \"user area\", \"sector\": 40962, \"compressed_header\": false, "
        "\"descriptor_sector\": 303105, \"bin_signature\": false, "}) {
    EXPECT_NE(json.out.find(fact), std::string::npos) << fact << json.out;
  }
}

// The whole file goes to sector 0 and nothing on the medium says how long it
// was: the sectors that hold data tell, up to the config block at 0x1f81.
TEST_F(InspectImx7Emmc, BootloaderRegionShowsTheSectorsTheFileFilled) {
  const struct {
    size_t bytes;
    int exit_code;  // nimbrel's: 1 success
    const char* line;
  } cases[] = {
      {1, 1, "0x1 of 0x1f81 sectors hold data, the last at 0x0"},
      {512, 1, "0x1 of 0x1f81 sectors hold data, the last at 0x0"},
      {513, 1, "0x2 of 0x1f81 sectors hold data, the last at 0x1"},
      {700000, 1, "0x558 of 0x1f81 sectors hold data, the last at 0x557"},
      {0x1F81 * 512, 1, "0x1f81 of 0x1f81 sectors hold data, the last at 0x1f80"},
      // One byte into the config block's first sector: refused, nothing written.
      {0x1F81 * 512 + 1, 0, "0x0 of 0x1f81 sectors hold data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const fs::path module = temp_.path() / std::to_string(c.bytes);
    ASSERT_EQ(Sim({"create", module.string(), "--soc", "imx7", "--storage", "emmc"}).exit_code, 0);
    WriteHostFile(module / "files" / "USB HD" / "IMAGES" / "u-boot.bin", std::string(c.bytes, '\x5A'));
    EXPECT_EQ(Nimbrel(module.string(), {"/u bootloader,raw,\\USB HD\\IMAGES\\u-boot.bin"}).exit_code, c.exit_code);
    EXPECT_EQ(LineOf(module.string(), "bootloader:"),
              std::string("bootloader:         boot partition sector 0x0: ") + c.line +
                  " (a file's bytes unchanged, up to the config block)");
  }
}

// The copy a backup takes, and the OS loads, on the i.MX7: the higher number,
// copy A on equal numbers and whenever copy B is invalid; the i.MX6 markers
// do not make a copy valid here.
TEST_F(InspectImx7Emmc, RegistryCopiesFollowTheImx7Rule) {
  struct Copy {
    const char* marker;
    uint32_t number;
  };
  const struct {
    Copy a, b;
    const char* lines;
  } cases[] = {
      {{"OVAK", 5},
       {"OVAK", 7},
       "registry copy A:    user area sector 0x2: marker OVAK, number 0x5\n"
       "registry copy B:    user area sector 0x4002: marker OVAK, number 0x7\n"
       "registry backup:    copy B\n"},
      {{"OVAK", 9},
       {"OVAK", 9},
       "registry copy A:    user area sector 0x2: marker OVAK, number 0x9\n"
       "registry copy B:    user area sector 0x4002: marker OVAK, number 0x9\n"
       "registry backup:    copy A\n"},
      {{"OVAK", 0},
       {"GERK", 7},
       "registry copy A:    user area sector 0x2: marker OVAK, number 0x0\n"
       "registry copy B:    user area sector 0x4002: invalid (marker 0x4b524547)\n"
       "registry backup:    copy A\n"},
      {{"HERK", 9},
       {"OVAK", 1},
       "registry copy A:    user area sector 0x2: invalid (marker 0x4b524548)\n"
       "registry copy B:    user area sector 0x4002: marker OVAK, number 0x1\n"
       "registry backup:    copy B\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    Put("user", 2 * 512, c.a.marker + Le32Bytes(c.a.number));
    Put("user", 0x4002 * 512, c.b.marker + Le32Bytes(c.b.number));
    const ProcessResult run = Sim({"inspect", module_});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(c.lines), std::string::npos) << run.out;
  }
}

// Only "HORW" images are loaded on this board; an "IORW" header put there
// past the tool is shown as such.
TEST_F(InspectImx7Emmc, CompressedHeaderTheBoardDoesNotLoadIsNamed) {
  const struct {
    const char* marker;
    const char* line;
  } cases[] = {
      {"HORW", "compressed image header HORW, image 0x3e8 bytes (1000 bytes), splash 0x0 bytes (0 bytes); "},
      {"IORW",
       "compressed image header IORW (not one this board loads), image 0x3e8 bytes (1000 bytes), splash 0x0 bytes (0 "
       "bytes); "},
  };
  for (const auto& c : cases) {
    Put("user", 0xA002 * 512, c.marker + Le32Bytes(0) + Le32Bytes(1000) + Le32Bytes(0));
    EXPECT_EQ(LineOf("os image:"), std::string("os image:           user area sector 0xa002: ") + c.line +
                                       "descriptor sector 0x4a001 has no BIN signature");
  }
}

}  // namespace
}  // namespace nimbrel::testing
