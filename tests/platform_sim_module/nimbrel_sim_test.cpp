// nimbrel-sim end to end: the real binary, exact output and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/module.h"
#include "sim/module_schema.h"
#include "test_files.h"

// Runs the nimbrel-sim binary as a child process and compares its exit code, standard output and
// standard error with exact text. Nearly everything goes through Tool(), which passes the three
// streams through files in the test's temporary directory and returns them as a ToolRun. Modules
// live in that same directory, so a test creates one first and then reads, writes or inspects it
// with further runs. Some tests also look behind the tool, at the image files, at Module::Open or
// at ConfigSchema(). Expected exit codes are 0 for success, 1 for a well-formed command that is
// refused, and 2 for bad usage.
extern char** environ;

namespace nimbrel::sim {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::TempDir;

struct ToolRun {
  // Stays -1 when the child could not be started or waited for, or was ended by a signal. No real
  // exit status is negative, so every exit code check then fails.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads in binary so that image bytes come back unchanged. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

class NimbrelSimTest : public ::testing::Test {
 protected:
  // With an empty path the stream files and modules would land in the current directory; a fatal
  // failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  // Runs nimbrel-sim with `args`, `input` on its standard input.
  ToolRun Tool(const std::vector<std::string>& args, const std::string& input = "") {
    // The names are the same for every run, so each call overwrites the last one's files and the
    // results have to be copied into the ToolRun. With files instead of pipes the child cannot
    // block on a full pipe while the parent waits.
    const fs::path in = temp_.path() / "stdin", out = temp_.path() / "stdout", err = temp_.path() / "stderr";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it. Empty input still creates the file, and the child then meets
    // end of file at once.
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // O_TRUNC matters because the file is reused: without it a short output would keep the tail of
    // a longer one from the run before.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The first element is the program's own name, argv[0]; the caller's arguments follow it.
    std::vector<std::string> argv_text = {NIMBREL_SIM_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside argv_text, so that vector must stay unchanged and
    // alive until the spawn.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ToolRun run;
    pid_t pid;
    // posix_spawn returns the error number itself, with 0 for success. The child inherits this
    // process's environment.
    const int spawned = posix_spawn(&pid, NIMBREL_SIM_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // An ASSERT cannot stand here, because it returns without a value and this function returns a
    // ToolRun. The test on spawned below therefore keeps an unset pid from reaching waitpid.
    EXPECT_EQ(spawned, 0);
    int status = 0;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    // Read only after waitpid, when the child has ended and its output is complete.
    run.out = FileBytes(out);
    run.err = FileBytes(err);
    return run;
  }

  // Only names the path; the directory exists once a create command has made it.
  std::string Dir() const { return (temp_.path() / "m6").string(); }

  // Sizes are kept small, and other tests count on them: 16 boot sectors of 512 bytes make the
  // 8192-byte boot partition of the range checks. A failed assertion in here ends this helper, not
  // the test that called it.
  void CreateSmall() {
    const ToolRun run = Tool({"create", Dir(), "--soc", "imx6", "--emmc-user-sectors", "0x100", "--emmc-boot-sectors", "16"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // Each test gets its own fixture object and so its own directory; no test sees another's
  // modules.
  TempDir temp_;
};

TEST_F(NimbrelSimTest, CreateThenInfoShowsEveryAnswer) {
  // Sets nearly every option at once, in mixed notation, so that info has to normalise: lumeth is
  // shown as Lumeth and 0x0b21 as 0x00000b21. The repeated --fail-disk-code adds to a list instead
  // of replacing the first value.
  ToolRun run = Tool({"create", Dir(), "--soc", "imx6", "--midr", "0x412fc09b", "--version-bytes", "20", "--family",
                  "lumeth", "--os-version", "2.5.17", "--bootloader-version", "1.9", "--mac", "02:11:22:33:44:55",
                  "--product-info", "0100020003000a10", "--product-id", "0x0b21", "--boot-partition",
                  "--emmc-user-sectors", "4096", "--emmc-boot-sectors", "2048", "--fail-disk-code", "0x80002004",
                  "--fail-disk-code", "0x75c08", "--disk-write-stop-after", "100", "--fail-kernel-code", "0x0101200c"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "created imx6-emmc module in " + Dir() + "\n");
  EXPECT_EQ(run.err, "");

  run = Tool({"info", Dir()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Some lines are derived. The product info is four 16-bit little-endian numbers: 0100, 0200 and
  // 0300 give 1, 2 and 3, and 0a10 gives 0x100a, which is 4106. For the sizes, 4096 sectors of 512
  // bytes are 2 MiB.
  EXPECT_EQ(run.out,
            "module:             " + Dir() + "\n"
            "soc:                imx6\n"
            "board:              imx6-emmc (i.MX6 on eMMC)\n"
            "midr:               0x412fc09b\n"
            "mode:               user\n"
            "bsp soc code:       0x00600000\n"
            "bsp version reply:  20 bytes\n"
            "family:             Lumeth\n"
            "os image version:   2.5 beta build 17\n"
            "bootloader version: 1.9\n"
            "mac address:        02:11:22:33:44:55\n"
            "product info:       0100020003000a10 (version 1.2, variant 3, product id 4106)\n"
            "boot product id:    0x00000b21\n"
            "boot flags:         0x00000002 (boot partition)\n"
            "ram:                64 MiB at 0x10000000\n"
            "emmc:               user area 4096 sectors (2 MiB), boot partition 2048 sectors (1 MiB)\n"
            "faults:             failing disk codes 0x80002004 0x00075c08; disk writes stop after 100 sectors; "
            "failing kernel codes 0x0101200c\n"
            "files:              " + Dir() + "/files\n"
            "debug log:          " + Dir() + "/debug.log\n");

  std::string error;
  // Opens the module in this process to check the stored words behind the printed text. The tool
  // has exited by now, so it no longer holds the module.
  auto module = Module::Open(Dir(), &error);
  ASSERT_TRUE(module) << error;
  const ModuleConfig& c = module->config();
  EXPECT_EQ(c.version_words[0], 0x00010001u);
  EXPECT_EQ(c.version_words[1], 2u);
  // The low half is the minor version and the high half the build: 2.5.17 gives 17 << 16 | 5,
  // which is 0x00110005. The major version stands alone in the word before.
  EXPECT_EQ(c.version_words[2], 0x00110005u);
  EXPECT_EQ(c.version_words[3], 1u);
  EXPECT_EQ(c.version_words[4], 9u);
}

TEST_F(NimbrelSimTest, OlderAndRefusingBsps) {
  // Twelve bytes hold three of the five version words. The bootloader version sits in the last
  // two, so info has to say it is not reported.
  ToolRun run = Tool({"create", Dir(), "--soc", "unknown", "--version-bytes", "12", "--privileged"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  run = Tool({"info", Dir()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Each text starts and ends with a newline, so it matches only a whole line and not part of a
  // longer one.
  for (const char* line : {"\nmode:               privileged\n", "\nbsp soc code:       refused\n",
                           "\nbsp version reply:  12 bytes (older BSP)\n", "\nos image version:   1.3\n",
                           "\nbootloader version: not reported\n", "\nboard:              unknown (unknown SoC without flash)\n",
                           "\nfaults:             none\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
}

TEST_F(NimbrelSimTest, WriteThenReadRoundTrip) {
  CreateSmall();
  std::string bytes;
  // The cast keeps the low eight bits. As 13 is odd, the pattern runs through all 256 byte values
  // before it repeats, including NUL and newline, which text handling could damage.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 13);
  ToolRun run = Tool({"write", Dir(), "user", "0x200", "--"}, bytes);
  EXPECT_EQ(run.exit_code, 2) << "a stray argument is bad usage";
  run = Tool({"write", Dir(), "user", "0x200"}, bytes);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // The image holds the user area byte for byte from offset 0, so the data sits at 0x200 in the
  // file too.
  EXPECT_EQ(FileBytes(fs::path(Dir()) / "emmc-user.img").substr(0x200, 1000), bytes);

  // 512 is the 0x200 of the write in decimal; both notations must reach the same place.
  run = Tool({"read", Dir(), "user", "512", "1000"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, bytes);
  // These bytes lie before the written range and show the state of a new image.
  run = Tool({"read", Dir(), "user", "0", "2"});
  EXPECT_EQ(run.out, std::string(2, '\0')) << "erased eMMC reads as 0x00";

  run = Tool({"read", Dir(), "bsp", "0", "16"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The explicit length is needed because the literal begins with a NUL, where a plain C string
  // would end.
  EXPECT_EQ(run.out, std::string("\x00\x14\x2d\x00\x4a\x10\x01\x00\x01\x00\x01\x00\x00\x00\x10\x0a", 16));

  run = Tool({"write", Dir(), "boot", "0"}, "boot!");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Tool({"read", Dir(), "boot", "0", "5"}).out, "boot!");
}

TEST_F(NimbrelSimTest, RangesOutsideTheMediumAreRefused) {
  CreateSmall();
  // 8190 + 3 is 8193, one byte past the end.
  ToolRun run = Tool({"read", Dir(), "boot", "8190", "3"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "nimbrel-sim: read: 3 bytes at offset 8190 do not fit in the eMMC boot partition (8192 bytes)\n");
  // The largest 64-bit offset: adding 2 wraps round to 1, so a bounds check on the plain sum would
  // let this through.
  run = Tool({"read", Dir(), "bsp", "0xffffffffffffffff", "2"});
  EXPECT_EQ(run.err, "nimbrel-sim: read: 2 bytes at offset 18446744073709551615 do not fit in the BSP data area "
                     "(8192 bytes)\n");

  run = Tool({"write", Dir(), "bsp", "8190"}, "abc");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "nimbrel-sim: write: the input does not fit: 3 bytes at offset 8190 do not fit in the BSP "
                     "data area (8192 bytes)\n");
  // Two of the three bytes would have fitted, but a refused write must store none of them. The
  // comparison also fixes the image size, since exactly two bytes must follow offset 8190.
  EXPECT_EQ(FileBytes(fs::path(Dir()) / "bsp-data.img").substr(8190), std::string(2, '\0'));
}

TEST_F(NimbrelSimTest, CommandsAreRefusedWhileTheModuleIsInUse) {
  CreateSmall();
  std::string error;
  // This process now holds the module, which is why the message must carry the pid of the test and
  // not that of the tool.
  auto module = Module::Open(Dir(), &error);
  ASSERT_TRUE(module) << error;
  const ToolRun run = Tool({"info", Dir()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "nimbrel-sim: info: module " + Dir() + " is in use by another process (pid " +
                         std::to_string(getpid()) + ")\n");
  // Dropping the handle releases the module, and the same command then succeeds.
  module.reset();
  EXPECT_EQ(Tool({"info", Dir()}).exit_code, 0);
}

TEST_F(NimbrelSimTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::string dir = Dir();
  const Case cases[] = {
      {{}, 2, ""},
      {{"frob"}, 2, "nimbrel-sim: unknown command 'frob' (see 'nimbrel-sim --help')\n"},
      {{"create", dir}, 2, "nimbrel-sim: create: missing --soc (see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx9"}, 2,
       "nimbrel-sim: create: --soc: 'imx9' is not imx6, imx7, vybrid or unknown (see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx6", "--speed", "1"}, 2,
       "nimbrel-sim: create: unknown option '--speed' (see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx6", "--midr"}, 2,
       "nimbrel-sim: create: --midr needs a value (see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx6", "--os-version", "1"}, 2,
       "nimbrel-sim: create: --os-version: '1' is not MAJ.MIN or MAJ.MIN.BUILD (MIN and BUILD up to 65535) "
       "(see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx6", "--version-words", "1,2,3,4,5,6"}, 2,
       "nimbrel-sim: create: --version-words: '1,2,3,4,5,6' is not five words W0,W1,W2,W3,W4 "
       "(see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx6", "--storage", "nand"}, 2,
       "nimbrel-sim: create: --storage: imx6 modules keep their sections on emmc, not nand "
       "(see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx7", "--storage", "usb"}, 2,
       "nimbrel-sim: create: --storage: 'usb' is not emmc, nand or none (see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx7", "--emmc-user-sectors", "64"}, 2,
       "nimbrel-sim: create: --emmc-user-sectors: the imx7-nand board (i.MX7 on NAND) has no such setting "
       "(see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx7", "--storage", "emmc", "--boot-partition"}, 2,
       "nimbrel-sim: create: --boot-partition: the imx7-emmc board (i.MX7 on eMMC) has no such setting "
       "(see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "vybrid", "--fail-disk-code", "0x75c08"}, 2,
       "nimbrel-sim: create: --fail-disk-code: the vybrid-nand board (Vybrid on NAND) has no such setting "
       "(see 'nimbrel-sim create --help')\n"},
      // On the i.MX7 the product id says the storage.
      {{"create", dir, "--soc", "imx7", "--storage", "emmc", "--product-id", "3088"}, 2,
       "nimbrel-sim: create: product id 3088 is not the eMMC product (3120), which the imx7-emmc board must carry; "
       "give --storage to match, or a product id of the board (see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx7", "--product-info", "010000000000300c"}, 2,
       "nimbrel-sim: create: product id 3120 is the eMMC product, which the imx7-nand board must not carry; "
       "give --storage to match, or a product id of the board (see 'nimbrel-sim create --help')\n"},
      {{"create", dir, "--soc", "imx7", "--product-id", "0x10000"}, 2,
       "nimbrel-sim: create: --product-id: '0x10000' is not a 16-bit number (see 'nimbrel-sim create --help')\n"},
      {{"info", dir}, 1,
       "nimbrel-sim: info: " + dir + ": no such module directory (make one with nimbrel-sim create " + dir +
           " --soc imx6|imx7|vybrid)\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args.empty() ? "(none)" : k.args[0]);
    const ToolRun run = Tool(k.args);
    EXPECT_EQ(run.exit_code, k.exit_code);
    if (!k.err.empty()) {
      EXPECT_EQ(run.err, k.err);
    }
  }
  EXPECT_FALSE(fs::exists(dir)) << "no refused command made the module";
}

TEST_F(NimbrelSimTest, Imx7PicksItsBoardAndAProductThatSaysTheStorage) {
  struct Case {
    std::vector<std::string> options;
    std::string created;
    std::string board_line;
    std::string product_line;
  };
  // The first case gives no storage and gets NAND with product id 3088. The id closes the product
  // info, low byte first: 100c is 0x0c10 = 3088, 110c is 3089 and 300c is 3120.
  const Case cases[] = {
      {{"--soc", "imx7"}, "imx7-nand", "imx7-nand (i.MX7 on NAND)",
       "010000000000100c (version 1.0, variant 0, product id 3088)"},
      {{"--soc", "imx7", "--storage", "nand", "--product-id", "3089"}, "imx7-nand", "imx7-nand (i.MX7 on NAND)",
       "010000000000110c (version 1.0, variant 0, product id 3089)"},
      {{"--soc", "imx7", "--storage", "emmc"}, "imx7-emmc", "imx7-emmc (i.MX7 on eMMC)",
       "010000000000300c (version 1.0, variant 0, product id 3120)"},
      {{"--soc", "imx7", "--storage", "emmc", "--product-info", "020001000400300c"}, "imx7-emmc",
       "imx7-emmc (i.MX7 on eMMC)", "020001000400300c (version 2.1, variant 4, product id 3120)"},
  };
  int n = 0;
  for (const Case& k : cases) {
    // Every case gets a directory of its own, m0, m1 and so on, so none meets the module of
    // another.
    const std::string dir = (temp_.path() / ("m" + std::to_string(n++))).string();
    SCOPED_TRACE(dir);
    std::vector<std::string> args = {"create", dir};
    args.insert(args.end(), k.options.begin(), k.options.end());
    ToolRun run = Tool(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "created " + k.created + " module in " + dir + "\n");
    run = Tool({"info", dir});
    EXPECT_NE(run.out.find("\nboard:              " + k.board_line + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nproduct info:       " + k.product_line + "\n"), std::string::npos) << run.out;
  }
}

TEST_F(NimbrelSimTest, ReadAndWriteKnowOnlyTheBoardsMedia) {
  CreateSmall();
  // An unknown medium counts as bad usage, exit code 2, unlike a range that does not fit, which
  // gives 1.
  ToolRun run = Tool({"read", Dir(), "nand", "0", "1"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "nimbrel-sim: read: 'nand' is not a medium of this module (imx6-emmc: user, boot or bsp) "
                     "(see 'nimbrel-sim read --help')\n");

  const std::string nand = (temp_.path() / "m7").string();
  // Eight blocks of 64 pages with 2160 bytes each make an image of 1105920 bytes.
  ASSERT_EQ(Tool({"create", nand, "--soc", "imx7", "--nand-blocks", "8"}).exit_code, 0);
  run = Tool({"write", nand, "user", "0"}, "x");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "nimbrel-sim: write: 'user' is not a medium of this module (imx7-nand: nand or bsp) "
                     "(see 'nimbrel-sim write --help')\n");
  // The chip's bytes: erased reads 0xff; the image holds each byte inverted,
  // raw page 3 at 3 * 2160.
  run = Tool({"read", nand, "nand", "6480", "4"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "\xff\xff\xff\xff");
  // Three bytes are written and four read back, so the last one shows that the neighbouring byte
  // stays erased.
  ASSERT_EQ(Tool({"write", nand, "nand", "6480"}, std::string("\x00\x5a\xff", 3)).exit_code, 0);
  EXPECT_EQ(Tool({"read", nand, "nand", "6480", "4"}).out, std::string("\x00\x5a\xff\xff", 4));
  const std::string image = FileBytes(fs::path(nand) / "nand.img");
  ASSERT_EQ(image.size(), 8u * 64 * 2160);
  // Inverted byte by byte: 00 is held as ff, 5a as a5 and ff as 00. The erased fourth byte is
  // therefore 00 in the file.
  EXPECT_EQ(image.substr(6480, 4), std::string("\xff\xa5\x00\x00", 4));
  // Starts at the last byte, 1105919, so the second byte is one too many.
  run = Tool({"read", nand, "nand", std::to_string(8 * 64 * 2160 - 1), "2"});
  EXPECT_EQ(run.err, "nimbrel-sim: read: 2 bytes at offset 1105919 do not fit in the raw NAND (pages with their "
                     "spare bytes) (1105920 bytes)\n");
}

TEST_F(NimbrelSimTest, CreateKeepsWhatAFolderAlreadyHolds) {
  const fs::path dir = temp_.path() / "remains";
  fs::create_directories(dir);
  // Leaves an image without a module.conf, which create must take for the remains of a module and
  // not for a free folder.
  std::ofstream(dir / "emmc-user.img", std::ios::binary) << "user data";
  const ToolRun run = Tool({"create", dir.string(), "--soc", "imx6"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "nimbrel-sim: create: " + dir.string() +
                         ": holds emmc-user.img but no module.conf (the remains of a module?); nothing was changed\n");
  // The refusal must neither overwrite the image nor add a configuration beside it.
  EXPECT_EQ(FileBytes(dir / "emmc-user.img"), "user data");
  EXPECT_FALSE(fs::exists(dir / "module.conf"));
}

// The create help is made from the schema: every option appears, with the
// boards it belongs to where not every board has it.
TEST_F(NimbrelSimTest, CreateHelpListsEveryOptionOfTheSchema) {
  const std::string help = Tool({"create", "--help"}).out;
  for (const char* line : {"\n  --soc imx6|imx7|vybrid|unknown\n", "\n  --storage emmc|nand        ",
                           "\n  --midr X                   main ID register (identifies the core)\n",
                           "\n  --boot-partition           set flags bit 1: boot from the eMMC boot partition\n"
                           "                             [imx6-emmc]\n",
                           "\n  --nand-blocks N            erase blocks of the raw NAND [imx7-nand,\n"
                           "                             vybrid-nand]\n",
                           "\n  --soc imx7 --storage emmc   imx7-emmc: i.MX7 on eMMC\n"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << help;
  }
  // Walks the schema itself, so a newly added option is checked without a change here. Keys
  // without an option cannot be given on the command line and are skipped. The space after the
  // name keeps a longer option with the same beginning from matching.
  for (const ConfigKey& key : ConfigSchema()) {
    if (key.option != nullptr) {
      EXPECT_NE(help.find(std::string("\n  ") + key.option + " "), std::string::npos) << key.option;
    }
  }
  size_t longest = 0;
  // Measures each line as the distance from its start to the next newline, then moves one past
  // that newline.
  for (size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1) {
    longest = std::max(longest, end - at);
  }
  EXPECT_LE(longest, 79u) << "lines fit a terminal";
}

TEST_F(NimbrelSimTest, HelpTeachesEachCommand) {
  ToolRun run = Tool({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  // rfind with position 0 can match only at the very start, so this checks a prefix.
  EXPECT_EQ(run.out.rfind("usage: nimbrel-sim COMMAND ARGS...\n", 0), 0u);
  for (const char* command : {"create", "info", "read", "write", "inspect", "splash"}) {
    run = Tool({command, "--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.rfind(std::string("usage: nimbrel-sim ") + command + " ", 0), 0u) << run.out;
  }
}

}  // namespace
}  // namespace nimbrel::sim
