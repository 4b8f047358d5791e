// The built nimbrel binary on fresh modules: exit codes, stderr and the
// module's debug log, exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "module_fixture.h"
#include "run_process.h"
#include "test_files.h"
#include "tests/update_imx6/bin_image_builder.h"
#include "sim/module.h"
#include "sim/module_config.h"

namespace nimbrel {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;

// Binary mode keeps the \r\n and \n\r pairs that the expected strings spell out. A file that
// cannot be opened gives an empty string and no error, so a comparison of two reads cannot tell a
// missing file from an empty one; tests that care about existence ask std::filesystem::exists as
// well.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GoogleTest builds a new fixture object for each test, so each one has its own temporary folder,
// and modules, host folders and log files of different tests cannot meet.
class NimbrelBinary : public ::testing::Test {
 protected:
  // Gives back the path even when creation failed: a fatal ASSERT needs a function returning void,
  // so a failure is recorded here and the test goes on with that path. A test that makes more than
  // one module must pass different names, because they share the folder.
  std::filesystem::path MakeModule(sim::SocKind soc, const char* name = "module") {
    std::filesystem::path dir = temp_.path() / name;
    std::string error;
    EXPECT_TRUE(sim::Module::Create(dir, sim::PresetConfig(soc), &error)) << error;
    return dir;
  }
  // The strings in commands are appended as they are after the host options, so a test can also
  // put more host options such as -q or -v in front, or the separator "--". The text interface is
  // fixed here, which gives plain lines on stderr to compare.
  ProcessResult Nimbrel(const std::filesystem::path& module, std::vector<std::string> commands) {
    std::vector<std::string> argv = {NIMBREL_BINARY, "--module", module.string(), "--ui", "text"};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return RunProcess(argv);
  }
  TempDir temp_;
};

TEST_F(NimbrelBinary, UnknownLetterListsTheFormatsOfTheSoc) {
  std::filesystem::path module = MakeModule(sim::SocKind::kImx7);
  ProcessResult run = Nimbrel(module, {"/x"});
  const std::string formats =
      "Supported formats:\r\n"
      "i.MX7 os image: section: os, fileformat: bin\r\n"
      "i.MX7 config block: section: configblock, fileformat: raw\r\n"
      "i.MX7 Registry: section: registry, fileformat: raw\r\n"
      "i.MX7 bootloader image: section: bootloader, fileformat: raw\r\n"
      "i.MX7 filesystem image: section: filesystem, fileformat: raw\r\n"
      "i.MX7 splash screen: section: splashscreen, fileformat: raw\r\n";
  // The warning ends in \n\r while the format list ends its lines in \r\n; the two orders are part
  // of the expected bytes.
  const std::string debug = "WARNING: nimbrel: Unknown Command parameter: x\n\r" + formats;
  // Under the default convention 1 is success and 0 is failure, so the zeros asserted through
  // these tests mostly stand for a refused or failed run. ExitStatusFollowsTheConventionAsked
  // holds the table.
  EXPECT_EQ(run.exit_code, 0);
  // Just the beginning is compared because more follows on stderr once the letter is dealt with,
  // such as the line about the main dialog needing a terminal. substr from 0 is clipped and does
  // not throw, so output that is too short shows up as a mismatch.
  EXPECT_EQ(ReadFile(module / "debug.log").substr(0, debug.size()), debug);
  EXPECT_EQ(run.err.substr(0, debug.size()), debug);
}

TEST_F(NimbrelBinary, RefusedBReportsTheLetterOnEverySoc) {
  for (sim::SocKind soc : {sim::SocKind::kImx6, sim::SocKind::kImx7, sim::SocKind::kVybrid}) {
    // The SoC's name becomes the folder name, which keeps the three modules of this loop apart in
    // the one temporary folder.
    std::filesystem::path module = MakeModule(soc, sim::SocKindName(soc));
    ProcessResult run = Nimbrel(module, {"/b"});
    EXPECT_EQ(run.exit_code, 0);
    // rfind with position 0 tests for a prefix: it can match at the very start or not at all, so
    // the warning must be the first thing in the log.
    EXPECT_EQ(ReadFile(module / "debug.log").rfind("WARNING: nimbrel: Unsupported Command parameter: b\n\r", 0), 0u);
  }
}

TEST_F(NimbrelBinary, UnrecognisedModuleCannotOpenTheLibrary) {
  std::filesystem::path module = MakeModule(sim::SocKind::kUnknown);
  // The full text of stderr is compared, so the tool's two ERROR lines must come first and the
  // host's plain reason last. An unidentified processor is reported as ffffffff, while the next
  // test gets a small id for one that is identified.
  ProcessResult run = Nimbrel(module, {});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "ERROR: UpdateLib: This processor is not supported (procID: ffffffff)\n\r"
            "ERROR: Init UpdateLib failed.\n"
            "nimbrel: the update library did not open: the processor is not recognised\n");
}

TEST_F(NimbrelBinary, ARecognisedProcessorWithoutABackEndRefusesEveryLetter) {
  // Starting from the unknown preset and setting just the processor id register separates two
  // failures: the processor is now identified, as id 2, yet no back end serves it. The reason line
  // therefore differs from the one for an unrecognised processor.
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kUnknown);
  config.midr = 0x411FC091;  // a Cortex-A9 r1
  std::filesystem::path module = temp_.path() / "a9";
  std::string error;
  ASSERT_TRUE(sim::Module::Create(module, config, &error)) << error;
  // The expected text also fixes the order of work: the letter is refused first, with a warning,
  // and the library's failure to open is reported after it.
  ProcessResult run = Nimbrel(module, {"/f"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "WARNING: nimbrel: Unsupported Command parameter: f\n\r"
            "ERROR: UpdateLib: This processor is not supported (procID: 2)\n\r"
            "ERROR: Init UpdateLib failed.\n"
            "nimbrel: the update library did not open: the processor (SoC id 2) has no back end in this tool\n");
}

// A Vybrid module whose flash driver will not give its geometry: the
// library open fails. The first command decides whether the tool's box is
// shown; the host's reason line comes either way.
TEST_F(NimbrelBinary, TheFirstCommandDecidesWhetherAFailedOpenIsShown) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kVybrid);
  config.refused_flash_codes = {0x80002030};
  std::filesystem::path module = temp_.path() / "vybrid";
  std::string error;
  ASSERT_TRUE(sim::Module::Create(module, config, &error)) << error;
  ProcessResult shown = Nimbrel(module, {"/f", "/ce"});
  EXPECT_EQ(shown.exit_code, 0);
  const std::string reason =
      "nimbrel: the update library did not open: the flash driver \"DSK0:\" refused its geometry (error 31)\n";
  EXPECT_EQ(shown.err, "ERROR: Init UpdateLib failed.\n" + reason);
  // The same module again, now with /fue in front. The "Init UpdateLib failed" line is gone
  // although a plain /c follows, so a later command does not bring it back; the reason line is the
  // same as in the first run.
  ProcessResult quiet = Nimbrel(module, {"/fue", "/c"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, reason);
}

TEST_F(NimbrelBinary, WithoutATerminalTheMainDialogIsNotShown) {
  std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  ProcessResult run = Nimbrel(module, {});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "nimbrel: the \"Nimbrel\" dialog needs a person at a terminal; give commands on the command line or "
            "run in a terminal (--ui tui)\n");
}

TEST_F(NimbrelBinary, ARebootEndsTheBatchWithSuccess) {
  std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  ProcessResult run = Nimbrel(module, {"/f", "/r", "/c"});
  EXPECT_EQ(run.exit_code, 1);
  // The save ran and showed its box; the clear after the reset never ran.
  EXPECT_EQ(run.err,
            "Registry: Registry successfully saved\nnimbrel: registry saved to the persistent store\n"
            "nimbrel: the module resets\n");
}

TEST_F(NimbrelBinary, MissingOrDamagedModuleIsReportedAndLeftAlone) {
  // A folder named with --module is not made when it is missing, unlike the default module, which
  // is made on first use. The existence check below holds that difference.
  ProcessResult missing = Nimbrel(temp_.path() / "nowhere", {"/f"});
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("nowhere"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "nowhere"));

  std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  std::string conf = ReadFile(module / "module.conf");
  // The rest of the file stays valid, so the refusal can come from nothing but the unknown key,
  // and the message has to name both the file and that key.
  std::string damaged = conf + "bogus_key = 1\n";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the binary reads it. A named stream would need an explicit close here.
  std::ofstream(module / "module.conf", std::ios::binary) << damaged;
  std::string before_log = ReadFile(module / "debug.log");
  ProcessResult run = Nimbrel(module, {"/f"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("module.conf"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("bogus_key"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(module / "module.conf"), damaged);
  // A module whose configuration is refused is not written to: neither the configuration nor the
  // debug log changes, so the complaint goes to stderr alone.
  EXPECT_EQ(ReadFile(module / "debug.log"), before_log);
}

// A value out of its field's range is refused with its line by both
// binaries and by create, never loaded with another meaning.
TEST_F(NimbrelBinary, AnOutOfRangeModuleConfValueIsRefusedWithItsLine) {
  const std::filesystem::path module = MakeModule(sim::SocKind::kImx7);
  std::string conf = ReadFile(module / "module.conf");
  const size_t at = conf.find("\nnand_flips = none\n");
  ASSERT_NE(at, std::string::npos);
  const size_t line = static_cast<size_t>(std::count(conf.begin(), conf.begin() + at + 1, '\n')) + 1;
  // 19 is the length of the searched text with both its newlines: 1 + 10 + 3 + 4 + 1. The
  // replacement has the same two newlines, so the line number worked out above still holds. Page 6
  // and byte 7 are in range and 499 is not a bit number; cut down to three bits it would pass for
  // bit 3.
  conf.replace(at, 19, "\nnand_flips = 6:7:499\n");
  std::ofstream(module / "module.conf", std::ios::binary) << conf;
  const std::string reason = (module / "module.conf").string() + ":" + std::to_string(line) +
                             ": bad value for nand_flips: '6:7:499' is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to 7)\n";
  ProcessResult run = Nimbrel(module, {"/f"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "nimbrel: " + reason);
  // The simulator's program must give the same reason behind its own prefix, but with exit status
  // 1, since it does not follow the module's convention. Its stdout must not list bit flips taken
  // from the bad value.
  ProcessResult info = RunProcess({NIMBREL_SIM_BINARY, "info", module.string()});
  EXPECT_EQ(info.exit_code, 1);
  EXPECT_EQ(info.err, "nimbrel-sim: info: " + reason);
  EXPECT_EQ(info.out.find("NAND bit flips"), std::string::npos) << info.out;

  const std::filesystem::path other = temp_.path() / "other";
  ProcessResult create =
      RunProcess({NIMBREL_SIM_BINARY, "create", other.string(), "--soc", "imx7", "--nand-flip", "6:7:499"});
  // A bad value on the command line gives status 2 and has no file and line to name, while a bad
  // value in module.conf gave 1. The check of the folder shows that the value is refused before
  // anything is created.
  EXPECT_EQ(create.exit_code, 2);
  EXPECT_EQ(create.err, "nimbrel-sim: create: --nand-flip: '6:7:499' is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to "
                        "7) (see 'nimbrel-sim create --help')\n");
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(NimbrelBinary, AModuleInUseIsRefused) {
  std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  std::string error;
  // The handle has to stay alive until both programs have run, because holding the module open in
  // this process is what makes them report it as in use. Opening it in a temporary would release
  // it at once.
  std::unique_ptr<sim::Module> held = sim::Module::Open(module, &error);
  ASSERT_NE(held, nullptr) << error;
  ProcessResult run = Nimbrel(module, {"/f"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("in use"), std::string::npos) << run.err;
  ProcessResult sim_run = RunProcess({NIMBREL_SIM_BINARY, "info", module.string()});
  EXPECT_NE(sim_run.exit_code, 0);
  EXPECT_NE(sim_run.err.find("in use"), std::string::npos) << sim_run.err;
}

TEST_F(NimbrelBinary, DefaultModuleIsMadeOnFirstUseAsAKestrinImx6) {
  std::string data_home = (temp_.path() / "data").string();
  // No --module is given, so the module's place comes from XDG_DATA_HOME with nimbrel/module below
  // it. The variable points into the temporary folder, which keeps the test away from the user's
  // own default module.
  ProcessResult run = RunProcess({NIMBREL_BINARY, "--ui", "text", "/x"}, "", {"XDG_DATA_HOME=" + data_home});
  EXPECT_EQ(run.exit_code, 0);
  std::filesystem::path module = temp_.path() / "data" / "nimbrel" / "module";
  EXPECT_NE(run.err.find("made the default module " + module.string()), std::string::npos) << run.err;
  std::string error;
  std::unique_ptr<sim::Module> made = sim::Module::Open(module, &error);
  ASSERT_NE(made, nullptr) << error;
  EXPECT_EQ(made->config().soc, sim::SocKind::kImx6);
  EXPECT_EQ(made->config().version_words[0] >> 16, 0u);  // Kestrin
  // The handle must be released before the simulator writes to the module below, or that run would
  // be refused because the module is in use.
  made.reset();

  // A default module that lost its config is reported, not made anew over its media.
  ASSERT_EQ(RunProcess({NIMBREL_SIM_BINARY, "write", module.string(), "user", "0"}, "KEEP").exit_code, 0);
  // With the configuration alone removed, the folder and its media are still there. The next run
  // must treat that as a damaged module: making a new one would replace the storage image that
  // holds KEEP.
  std::filesystem::remove(module / "module.conf");
  ProcessResult lost = RunProcess({NIMBREL_BINARY, "--ui", "text", "/fu"}, "", {"XDG_DATA_HOME=" + data_home});
  EXPECT_EQ(lost.exit_code, 0);
  EXPECT_NE(lost.err.find((module / "module.conf").string()), std::string::npos) << lost.err;
  EXPECT_FALSE(std::filesystem::exists(module / "module.conf"));
  // Four bytes are read directly because the user area's image is 4 GiB long, and ReadFile would
  // load the whole of it into memory.
  char kept[4] = {};
  std::ifstream(module / "emmc-user.img", std::ios::binary).read(kept, sizeof(kept));
  EXPECT_EQ(std::string(kept, sizeof(kept)), "KEEP");
}

// Eight first uses at once: one makes the default module and always runs
// on it; every other finds it (or is refused while another holds it); none
// sees half a module.
TEST_F(NimbrelBinary, FirstUsesAtOnceMakeTheDefaultModuleOnce) {
  constexpr int kProcesses = 8;
  // Three rounds, each with a fresh data folder, give the race three chances to fall differently.
  // A folder used again would already hold a module, and no run could be the maker.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::filesystem::path data_home = temp_.path() / ("data" + std::to_string(round));
    // The vector gets its full size before a thread starts, because each thread writes its result
    // through a reference to one element and a reallocation would leave those references dangling.
    // The results are read after the join, so they need no lock.
    std::vector<ProcessResult> runs(kProcesses);
    std::vector<std::thread> threads;
    for (ProcessResult& run : runs) {
      threads.emplace_back([&run, &data_home] {
        run = RunProcess({NIMBREL_BINARY, "--ui", "text", "/x"}, "", {"XDG_DATA_HOME=" + data_home.string()});
      });
    }
    for (std::thread& thread : threads) thread.join();
    const std::filesystem::path module = data_home / "nimbrel" / "module";
    int made = 0;
    for (const ProcessResult& run : runs) {
      const bool maker = run.err.find("made the default module " + module.string()) != std::string::npos;
      made += maker;
      const bool ran = run.err.find("Unknown Command parameter: x") != std::string::npos;
      const bool in_use =
          run.err.find("nimbrel: module " + module.string() + " is in use by another process") != std::string::npos;
      // The conditional has two rules in it. The maker must have run the command and must not have
      // been turned away; another process may have run it or been told that the module is in use,
      // but it must show one of the two.
      EXPECT_TRUE(maker ? ran && !in_use : ran || in_use) << run.err;
    }
    EXPECT_EQ(made, 1);
    std::vector<std::string> beside;
    // Looks for leftovers next to the module: a staging folder from a process that lost the race
    // would appear here as a second name.
    for (const auto& entry : std::filesystem::directory_iterator(module.parent_path())) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"module"}) << "no half-made module is left";
    // 8388608 sectors of 512 bytes are 4294967296 bytes, one more than 32 bits can hold, hence the
    // unsigned long long factor. The full size shows that the storage image was not left half
    // made.
    EXPECT_EQ(std::filesystem::file_size(module / "emmc-user.img"), 8388608ull * 512);
    std::string error;
    EXPECT_NE(sim::Module::Open(module, &error), nullptr) << error;
  }
}

TEST_F(NimbrelBinary, HostFoldersAndTheLogMayNotReachIntoTheModule) {
  const std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  const std::string conf = ReadFile(module / "module.conf");
  const std::string m = module.string();
  struct Case {
    std::vector<std::string> options;
    std::string err;
  };
  // The cases cover the module itself, the same with a trailing slash, a folder above it and a
  // folder inside it, then a log over an existing image and a log whose path goes through "..".
  // The messages repeat the path as it was typed, so the check has to resolve the path without
  // changing what is shown.
  const Case cases[] = {
      {{"--usb", m}, "nimbrel: --usb " + m + ": the folder holds the module " + m + "; show a folder outside it\n"},
      {{"--usb", m + "/"}, "nimbrel: --usb " + m + "/: the folder holds the module " + m + "; show a folder outside it\n"},
      {{"--usb", temp_.path().string()},
       "nimbrel: --usb " + temp_.path().string() + ": the folder holds the module " + m + "; show a folder outside it\n"},
      {{"--usb", m + "/files/FlashDisk"},
       "nimbrel: --usb " + m + "/files/FlashDisk: the folder lies inside the module " + m + "; show a folder outside it\n"},
      {{"--log", m + "/emmc-boot.img"},
       "nimbrel: --log " + m + "/emmc-boot.img: the file lies inside the module " + m + "; name a file outside it\n"},
      {{"--log", m + "/files/../new.log"},
       "nimbrel: --log " + m + "/files/../new.log: the file lies inside the module " + m + "; name a file outside it\n"},
  };
  const std::string boot = ReadFile(module / "emmc-boot.img");
  for (const Case& c : cases) {
    std::vector<std::string> argv = {NIMBREL_BINARY, "--module", m, "--ui", "text"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // With --usb naming the module's own folder, this save would land on its module.conf. The
    // refusal must therefore come before the command runs, which the unchanged configuration and
    // boot image after the loop confirm.
    argv.push_back("/su configblock,raw,\\USB HD\\module.conf");
    ProcessResult run = RunProcess(argv);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(ReadFile(module / "module.conf"), conf);
  EXPECT_EQ(ReadFile(module / "emmc-boot.img"), boot);
  EXPECT_FALSE(std::filesystem::exists(module / "new.log"));
  // A folder beside the module, and a log beside it, are fine.
  std::filesystem::create_directory(temp_.path() / "usb");
  ProcessResult beside = RunProcess({NIMBREL_BINARY, "--module", m, "--ui", "text", "--usb",
                                     (temp_.path() / "usb").string(), "--log", (temp_.path() / "x.log").string(),
                                     "/su configblock,raw,\\USB HD\\cb.cfg"});
  EXPECT_EQ(beside.exit_code, 1) << beside.err;
  EXPECT_TRUE(std::filesystem::exists(temp_.path() / "usb" / "cb.cfg"));
}

TEST_F(NimbrelBinary, TheModulesDebugLogIsNeverFollowedOutOfIt) {
  const std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  std::ofstream(temp_.path() / "victim") << "precious";
  // The log has to go first, since create_symlink fails when the name is already taken.
  std::filesystem::remove(module / "debug.log");
  std::filesystem::create_symlink(temp_.path() / "victim", module / "debug.log");
  ProcessResult run = Nimbrel(module, {"/x"});
  EXPECT_EQ(run.exit_code, 0);
  // The run ends with this one line, and the unknown letter /x is not reported: with no debug log
  // of its own, the tool does not get to the commands.
  EXPECT_EQ(run.err, "nimbrel: cannot open the debug log " + (module / "debug.log").string() + "\n");
  EXPECT_EQ(ReadFile(temp_.path() / "victim"), "precious");
}

TEST_F(NimbrelBinary, HostOptions) {
  ProcessResult help = RunProcess({NIMBREL_BINARY, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--module DIR"), std::string::npos);
  EXPECT_NE(help.out.find("~/.local/share/nimbrel/module"), std::string::npos);
  ProcessResult version = RunProcess({NIMBREL_BINARY, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "nimbrel 7.9.0\n");
  ProcessResult sim_version = RunProcess({NIMBREL_SIM_BINARY, "--version"});
  EXPECT_EQ(sim_version.exit_code, 0);
  EXPECT_EQ(sim_version.out, "nimbrel-sim 7.9.0\n");
  ProcessResult bad = RunProcess({NIMBREL_BINARY, "--frobnicate"});
  // Status 0 is returned both for help that was shown and for an option that was refused, so under
  // the default convention the status does not tell these apart and the text on stderr has to.
  EXPECT_EQ(bad.exit_code, 0);
  EXPECT_EQ(bad.err, "nimbrel: unknown host option --frobnicate (see nimbrel --help)\n");
  ProcessResult no_value = RunProcess({NIMBREL_BINARY, "--module"});
  EXPECT_EQ(no_value.err, "nimbrel: --module needs a value (see nimbrel --help)\n");
  ProcessResult bad_ui = RunProcess({NIMBREL_BINARY, "--ui", "gui"});
  EXPECT_EQ(bad_ui.err, "nimbrel: --ui takes tui or text, not gui\n");
}

// The module's convention by default; the Unix one by option or environment,
// the option winning. A reboot counts as success.
TEST_F(NimbrelBinary, ExitStatusFollowsTheConventionAsked) {
  const std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  const std::string ok = "/fu";
  const std::string fails = "/ue os,bin,\\USB HD\\none.bin";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> options;
    std::string command;
    int exit_code;
  };
  // In the rows that set both, the option and the variable disagree, and the expected status fits
  // the option. The last two rows fail in the host itself, by an unknown option and by a missing
  // module, and still give the Unix 1. In the last row --module appears twice; a success would
  // give 0, so the expected 1 shows that the later one counts.
  const Case cases[] = {
      {{}, {}, ok, 1},
      {{}, {}, fails, 0},
      {{}, {"--exit-status", "unix"}, ok, 0},
      {{}, {"--exit-status", "unix"}, fails, 1},
      {{}, {"--exit-status", "unix"}, "/r", 0},
      {{}, {"--exit-status", "module"}, "/r", 1},
      {{"NIMBREL_EXIT_STATUS=unix"}, {}, ok, 0},
      {{"NIMBREL_EXIT_STATUS=unix"}, {}, fails, 1},
      {{"NIMBREL_EXIT_STATUS=unix"}, {"--exit-status", "module"}, ok, 1},
      {{"NIMBREL_EXIT_STATUS=module"}, {"--exit-status", "unix"}, fails, 1},
      {{"NIMBREL_EXIT_STATUS="}, {}, ok, 1},
      {{}, {"--exit-status", "unix", "--frobnicate"}, ok, 1},
      {{"NIMBREL_EXIT_STATUS=unix"}, {"--module", (temp_.path() / "nowhere").string()}, ok, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {NIMBREL_BINARY, "--module", module.string(), "--ui", "text"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // The command goes in last because host options are refused once a command has been seen.
    argv.push_back(c.command);
    ProcessResult run = RunProcess(argv, "", c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << ::testing::PrintToString(c.env) << ::testing::PrintToString(c.options)
                                          << c.command << "\n" << run.err;
  }
}

TEST_F(NimbrelBinary, HelpNamesTheExitConventionsAndBadValuesAreRefused) {
  ProcessResult help = RunProcess({NIMBREL_BINARY, "--exit-status", "unix", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("  --exit-status unix|module\n"), std::string::npos);
  ProcessResult option = RunProcess({NIMBREL_BINARY, "--exit-status", "posix", "/fu"});
  EXPECT_EQ(option.exit_code, 0);
  EXPECT_EQ(option.err, "nimbrel: --exit-status takes unix or module, not posix\n");
  // The value is compared with its case: Unix with a capital is refused just as posix is. With no
  // valid convention chosen, the status is the default one for failure, 0.
  ProcessResult env = RunProcess({NIMBREL_BINARY, "/fu"}, "", {"NIMBREL_EXIT_STATUS=Unix"});
  EXPECT_EQ(env.exit_code, 0);
  EXPECT_EQ(env.err, "nimbrel: NIMBREL_EXIT_STATUS takes unix or module, not Unix\n");
}

TEST_F(NimbrelBinary, AHostOptionAfterTheCommandsIsRefused) {
  const std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  const std::string before = ReadFile(module / "debug.log");
  const std::string usage = "usage: nimbrel [HOST OPTIONS] [COMMANDS]\n";
  struct Case {
    std::vector<std::string> commands;
    std::string err;
  };
  const Case cases[] = {
      {{"/fu", "--usb", "/tmp"}, "nimbrel: the host option --usb comes after the commands; host options come first\n" + usage},
      {{"/su configblock,raw,\\USB HD\\cb.cfg", "--module", "x"},
       "nimbrel: the host option --module comes after the commands; host options come first\n" + usage},
      {{"/fu", "/c", "-q"}, "nimbrel: the host option -q comes after the commands; host options come first\n" + usage},
      {{"/fu", "--help"}, "nimbrel: the host option --help comes after the commands; host options come first\n" + usage},
  };
  for (const Case& c : cases) {
    ProcessResult run = Nimbrel(module, c.commands);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, c.err);
    // Stdout stays empty even in the row that ends in --help: there it is an option in the wrong
    // place and does not print the help.
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(ReadFile(module / "debug.log"), before) << "nothing ran";
  // After "--" the rest is the tool's, whatever it looks like.
  ProcessResult separated = Nimbrel(module, {"--", "/fu", "--usb"});
  EXPECT_EQ(separated.exit_code, 1) << separated.err;
  // /fu reports through the host's line alone, while /f also shows the tool's own box "Registry
  // successfully saved". The word --usb after it is passed to the tool and adds nothing to stderr.
  EXPECT_EQ(separated.err, "nimbrel: registry saved to the persistent store\n");
}

// The host's own lines of a run: those that start with "nimbrel: ".
std::string HostLines(const std::string& err) {
  std::string lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // The prefix must stand at the start of the line, so the tool's own "WARNING: nimbrel: ..." is
    // left out. getline drops the newline and it is put back here, which lets the result be
    // compared with whole expected lines.
    if (line.rfind("nimbrel: ", 0) == 0) lines += line + "\n";
  }
  return lines;
}

// A registry save or clear ends with a host line saying what it did, on
// every board (the sectors and block counts agree with what inspect shows
// of the module); -q leaves only the tool's own boxes.
TEST_F(NimbrelBinary, RegistrySaveAndClearSayWhatTheyDidOnEveryBoard) {
  const std::string saved = "nimbrel: registry saved to the persistent store\n";
  struct Case {
    sim::SocKind soc;
    sim::StorageKind storage;
    std::string cleared;  // the line of the first clear after a save
    std::string again;    // the line of a second clear
  };
  // A clear on NAND erases the blocks that hold a registry, so the second clear finds none and
  // says 0. On eMMC it zeroes fixed sectors, so the second clear says the same as the first, which
  // an empty again stands for.
  const std::string nand_once = "nimbrel: registry cleared (1 NAND block erased)\n";
  const std::string nand_none = "nimbrel: registry cleared (0 NAND blocks erased)\n";
  const Case cases[] = {
      {sim::SocKind::kImx6, sim::StorageKind::kEmmc,
       "nimbrel: registry cleared (the first sector of both copies zeroed: eMMC sectors 0x600 and 0x4600)\n", ""},
      {sim::SocKind::kImx7, sim::StorageKind::kEmmc,
       "nimbrel: registry cleared (the first sector of both copies zeroed: eMMC sectors 0x2 and 0x4002)\n", ""},
      {sim::SocKind::kImx7, sim::StorageKind::kNand, nand_once, nand_none},
      {sim::SocKind::kVybrid, sim::StorageKind::kNand, nand_once, nand_none},
  };
  for (const Case& c : cases) {
    // The storage kind is part of the name because the i.MX7 comes up twice, once with each kind.
    // The check after the loop relies on this form when it opens imx6-emmc.
    const std::string name = std::string(sim::SocKindName(c.soc)) + "-" + sim::StorageKindName(c.storage);
    SCOPED_TRACE(name);
    const std::filesystem::path module = temp_.path() / name;
    std::string error;
    ASSERT_TRUE(sim::Module::Create(module, sim::PresetConfig(c.soc, c.storage), &error)) << error;
    ProcessResult save = Nimbrel(module, {"/f"});
    EXPECT_EQ(save.exit_code, 1);
    EXPECT_NE(save.err.find("Registry: Registry successfully saved\n" + saved), std::string::npos) << save.err;
    EXPECT_EQ(HostLines(save.err), saved);
    const std::string inspected = RunProcess({NIMBREL_SIM_BINARY, "inspect", module.string()}).out;
    if (c.storage == sim::StorageKind::kNand) {
      // One block holds the saved registry: "registry blocks:    N (...)".
      const std::string label = "registry blocks:";
      const size_t at = inspected.find(label);
      ASSERT_NE(at, std::string::npos) << inspected;
      // Cuts out what lies between the label and the next " (", and the line after it strips the
      // padding: from "registry blocks:    5 (" the cut leaves "    5" and then "5". A list of two
      // blocks would need a separator, which the digit test below rejects.
      std::string blocks = inspected.substr(at + label.size(), inspected.find(" (", at) - at - label.size());
      blocks.erase(0, blocks.find_first_not_of(' '));
      EXPECT_EQ(blocks.find_first_not_of("0123456789"), std::string::npos) << "one block: " << blocks;
    }
    // Two clears in one run, first in the form without a box and then in the one with it. The host
    // line must follow both, so the expected text is the first clear's line and then the second's.
    ProcessResult clear = Nimbrel(module, {"/cu", "/c"});
    EXPECT_EQ(clear.exit_code, 1);
    EXPECT_NE(clear.err.find("Registry: Registry successfully cleared\n"), std::string::npos) << clear.err;
    EXPECT_EQ(HostLines(clear.err), c.cleared + (c.again.empty() ? c.cleared : c.again));
    ProcessResult quiet = RunProcess(
        {NIMBREL_BINARY, "--module", module.string(), "--ui", "text", "-q", "/f", "/cu"});
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(HostLines(quiet.err), "");
    EXPECT_NE(quiet.err.find("Registry: Registry successfully saved\n"), std::string::npos) << quiet.err;
  }
  // The i.MX6 registry copies lie where the clear said.
  const std::string inspected = RunProcess({NIMBREL_SIM_BINARY, "inspect", (temp_.path() / "imx6-emmc").string()}).out;
  // Ties the sector numbers in the clear's message to what the simulator itself finds in the
  // storage, so the message cannot drift away from the layout.
  EXPECT_NE(inspected.find("registry copy A:    user area sector 0x600:"), std::string::npos) << inspected;
  EXPECT_NE(inspected.find("registry copy B:    user area sector 0x4600:"), std::string::npos) << inspected;
}

// A save the OS cannot persist fails with its reason, and says nothing of
// what was done.
TEST_F(NimbrelBinary, AFailedRegistrySaveHasNoResultLine) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
  config.registry_flush_fails = true;
  const std::filesystem::path module = temp_.path() / "failing";
  std::string error;
  ASSERT_TRUE(sim::Module::Create(module, config, &error)) << error;
  ProcessResult run = Nimbrel(module, {"/fu"});
  EXPECT_EQ(run.exit_code, 0);
  // The host lines are compared whole, so a line claiming that the registry was saved would fail
  // the test even if the failure line were also there.
  EXPECT_EQ(HostLines(run.err), "nimbrel: /fu failed: the registry could not be saved (error 29)\n");
}

TEST_F(NimbrelBinary, CommandsAfterTheTwentiethAreIgnoredWithAWarning) {
  const std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  std::vector<std::string> twenty(20, "/fu");
  std::string saved;
  for (int i = 0; i < 20; ++i) saved += "nimbrel: registry saved to the persistent store\n";
  // Exactly twenty commands is the limit and must give no warning. With two more, the first twenty
  // still run and the status is still success; the warning comes before their output and names the
  // two that were dropped.
  ProcessResult exact = Nimbrel(module, twenty);
  EXPECT_EQ(exact.exit_code, 1);
  EXPECT_EQ(exact.err, saved);
  std::vector<std::string> more = twenty;
  more.insert(more.end(), {"/c", "/r"});
  ProcessResult run = Nimbrel(module, more);
  EXPECT_EQ(run.exit_code, 1);
  // The clear and the reboot did not run: no box, no reset, no result line.
  EXPECT_EQ(run.err, "nimbrel: warning: the tool runs the first 20 commands only; ignored: /c /r\n" + saved);
}

// Text mode on a pipe: the progress lines name the section and the file,
// start at 0% and end at 100% (the registry backup's own reports stop one
// chunk short), and
// a success ends with what was saved or written; -q leaves only the tool's
// own lines.
TEST_F(NimbrelBinary, ProgressAndResultLinesInTextMode) {
  const std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  const std::filesystem::path usb = temp_.path() / "usb";
  std::filesystem::create_directory(usb);
  // Options are placed in front of the command, since they would be refused after it. The module
  // and the USB folder are shared by the runs, so files written by one case are there for the
  // next.
  auto run = [&](std::vector<std::string> options, const std::string& command) {
    std::vector<std::string> argv = {NIMBREL_BINARY, "--module", module.string(), "--ui", "text", "--usb",
                                     usb.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(command);
    return RunProcess(argv);
  };
  // Builds the expected progress text: a label X with 0 and 25 gives "X 0%" and "X 25%", each on a
  // line of its own.
  auto lines = [](const std::string& label, std::initializer_list<int> percents) {
    std::string text;
    for (int percent : percents) text += label + " " + std::to_string(percent) + "%\n";
    return text;
  };
  // Two records, the second 128 KiB on: four 64 KiB windows, each one report.
  const std::vector<uint8_t> bin = testing::BuildBinImage(
      0x80200000, 0x20000 + 70000, {{0x80200000, {'a', 'b', 'c'}}, {0x80220000, std::vector<uint8_t>(70000, 0x5A)}});
  // The image spans 0x20000 + 70000 = 201072 bytes, a little over three windows of 65536, so there
  // are four steps of 25%. The file is shorter, because the gap between the records is not stored:
  // 70003 bytes of data and 51 of framing make the 70054 bytes that the result line reports.
  testing::WriteHostFile(usb / "nk.bin", std::string(bin.begin(), bin.end()));
  struct Case {
    std::vector<std::string> options;
    std::string command;
    int exit_code;
    std::string err;
  };
  // The order of the rows matters: the registry and config block updates read the files that
  // earlier rows saved. The commands also mix the case of the names, NK.bin for nk.bin and Reg.i6r
  // for reg.i6r, so the lookup must ignore case, and the messages show the path in lower case.
  const Case cases[] = {
      {{}, "/u os,bin,\\USB HD\\NK.bin", 1,
       lines("Update... os from \\usb hd\\nk.bin", {0, 25, 50, 75, 100}) +
           "nimbrel: os updated from \\usb hd\\nk.bin (70054 bytes)\n"},
      {{}, "/su registry,raw,\\USB HD\\Reg.i6r", 1,
       lines("Section Backup registry to \\usb hd\\reg.i6r", {0, 25, 50, 75, 100}) +
           "nimbrel: registry saved to \\usb hd\\reg.i6r (8389120 bytes)\n"},
      {{}, "/u registry,raw,\\USB HD\\reg.i6r", 1,
       lines("Update... registry from \\usb hd\\reg.i6r", {0, 25, 50, 75, 100}) +
           "nimbrel: registry updated from \\usb hd\\reg.i6r (8389120 bytes)\n"},
      {{}, "/su configblock,raw,\\USB HD\\cb.cfg", 1,
       lines("Section Backup configblock to \\usb hd\\cb.cfg", {0, 25, 50, 75, 100}) +
           "nimbrel: configblock saved to \\usb hd\\cb.cfg (64528 bytes)\n"},
      {{"-q"}, "/su registry,raw,\\USB HD\\reg.i6r", 1, ""},
      {{"--quiet"}, "/u configblock,raw,\\USB HD\\cb.cfg", 1, ""},
      {{}, "/u os,bin,\\USB HD\\none.bin", 0, "Update... os from \\usb hd\\none.bin 0%\nERROR: Update Failed.\nERROR: Update failed.\n" "nimbrel: /u os,bin,\\USB HD\\none.bin failed: section os, format bin, file \\usb hd\\none.bin: the file does not exist\n"},
      {{"-q"}, "/u os,bin,\\USB HD\\none.bin", 0, "ERROR: Update Failed.\nERROR: Update failed.\n" "nimbrel: /u os,bin,\\USB HD\\none.bin failed: section os, format bin, file \\usb hd\\none.bin: the file does not exist\n"},
  };
  for (const Case& c : cases) {
    ProcessResult result = run(c.options, c.command);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(result.err, c.err) << c.command;
  }
  EXPECT_EQ(std::filesystem::file_size(usb / "reg.i6r"), 8389120u);
}

std::filesystem::path RepoPath(const std::string& relative) {
  // The file lies two folders below the root, so three steps up lead from
  // tests/system/nimbrel_binary_test.cpp to the repository. Moving this file to another depth
  // breaks the tests that read the README and the scripts.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / relative;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A closing newline does not add an empty last entry, and an empty text gives an empty list, so
  // callers have to check before they index. A \r before the newline stays in the line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A man page as its reader sees the text: roff's escapes of "-" and "\" undone.
std::string ManText(const std::filesystem::path& page) {
  std::string text = ReadFile(page);
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // Turns \-\-module into --module and \e into a single backslash. The extra step of i passes
    // over the second character of the pair; the bound keeps a backslash at the very end of the
    // text from reading beyond it, and other escapes are copied unchanged.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == 'e')) {
      plain += text[i + 1] == '-' ? '-' : '\\';
      ++i;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What a run appended to the module's debug log since `before` bytes.
std::string LogSince(const std::filesystem::path& module, size_t before) { return ReadFile(module / "debug.log").substr(before); }

// `text` without the lines that hold `part`.
std::string WithoutLinesHolding(const std::string& text, const std::string& part) {
  std::string kept;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Lines are split at \n alone, so a \r stays with its line and the text that is kept matches
    // the log byte for byte. A last line without a newline gains one.
    if (line.find(part) == std::string::npos) kept += line + "\n";
  }
  return kept;
}

// The i.MX7 NAND driver writes its bad-block table and an "ERROR:" line at
// every unload: in text mode stderr shows the debug output only for a
// command that failed (its own lines, before the reason), all of it with -v,
// and debug.log keeps all of it in every case.
TEST_F(NimbrelBinary, DebugOutputReachesStderrOnlyForAFailedCommandOrWithVerbose) {
  const std::filesystem::path module = MakeModule(sim::SocKind::kImx7);
  const std::string unloading = "FMD_Deinit: FMD Driver is unloading";

  // This run also saves cb.cfg in the module's own USB HD folder. The updates below read that
  // file, and it is copied into the other two modules, so this step has to come first.
  ProcessResult first = Nimbrel(module, {"-q", "/su configblock,raw,\\USB HD\\cb.cfg"});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.err, "");
  const std::string first_log = ReadFile(module / "debug.log");
  EXPECT_EQ(first_log.rfind("Not BBT_SIGN 1 : 0xFFFFFFFF\r\n", 0), 0u) << first_log;
  EXPECT_NE(first_log.find("No BBT Found"), std::string::npos);
  EXPECT_NE(first_log.find(unloading), std::string::npos);

  // The log grows from run to run, so its size is noted before each run and LogSince takes just
  // what that run added.
  size_t before = ReadFile(module / "debug.log").size();
  ProcessResult update = Nimbrel(module, {"/u configblock,raw,\\USB HD\\cb.cfg"});
  EXPECT_EQ(update.exit_code, 1);
  // The tool reports no step of a NAND config block: the line shows its start and its end.
  EXPECT_EQ(update.err,
            "Update... configblock from \\usb hd\\cb.cfg 0%\nUpdate... configblock from \\usb hd\\cb.cfg 100%\n"
            "nimbrel: configblock updated from \\usb hd\\cb.cfg (8208 bytes)\n");
  const std::string update_log = LogSince(module, before);
  EXPECT_NE(update_log.find(unloading), std::string::npos) << update_log;

  before = ReadFile(module / "debug.log").size();
  ProcessResult verbose = Nimbrel(module, {"-v", "/u configblock,raw,\\USB HD\\cb.cfg"});
  EXPECT_EQ(verbose.exit_code, 1);
  const std::string verbose_log = LogSince(module, before);
  EXPECT_NE(verbose_log.find(unloading), std::string::npos) << verbose_log;
  // The host's lines come from the dialog's thread, between the debug lines.
  std::string debug_shown = verbose.err;
  for (const std::string host_line :
       {"Update... configblock from \\usb hd\\cb.cfg 0%\n", "Update... configblock from \\usb hd\\cb.cfg 100%\n",
        "nimbrel: configblock updated from \\usb hd\\cb.cfg (8208 bytes)\n"}) {
    const size_t at = debug_shown.find(host_line);
    ASSERT_NE(at, std::string::npos) << host_line << verbose.err;
    // Removes one copy of each host line from wherever it landed. What is left must equal the log
    // exactly, so a host line printed twice, or a debug line lost or repeated, fails the
    // comparison.
    debug_shown.erase(at, host_line.size());
  }
  EXPECT_EQ(debug_shown, verbose_log);

  // Every block where the config block may go fails its erase.
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx7);
  config.nand_faults.erase_fails = {28, 29, 30, 31, 32};
  const std::filesystem::path failing = temp_.path() / "failing";
  std::string error;
  ASSERT_TRUE(sim::Module::Create(failing, config, &error)) << error;
  // This save leaves a file in the USB HD folder, so the folder is there for the copy that
  // follows. The log size is taken after it, which keeps this run's lines out of the comparison.
  ProcessResult made = Nimbrel(failing, {"-q", "/su configblock,raw,\\USB HD\\old.cfg"});
  ASSERT_EQ(made.exit_code, 1) << made.err;
  std::filesystem::copy_file(module / "files/USB HD/cb.cfg", failing / "files/USB HD/cb.cfg");
  before = ReadFile(failing / "debug.log").size();
  ProcessResult failed = Nimbrel(failing, {"/u configblock,raw,\\USB HD\\cb.cfg"});
  EXPECT_EQ(failed.exit_code, 0);
  const std::string failed_log = LogSince(failing, before);
  const std::string reason =
      "nimbrel: /u configblock,raw,\\USB HD\\cb.cfg failed: section configblock, format raw, file \\usb hd\\cb.cfg: "
      "erasing NAND block 28 failed\n";
  // Guards the subtraction below: with a log shorter than the reason, the unsigned difference
  // would wrap round and substr would throw instead of reporting a failed check.
  ASSERT_GE(failed_log.size(), reason.size());
  // The reason goes into the debug log too, as its last line. That is why the expected stderr
  // below is the log's text without the unload line, and does not add the reason again.
  EXPECT_EQ(failed_log.substr(failed_log.size() - reason.size()), reason);
  EXPECT_NE(failed_log.find("Error erasing block 28, marking it as bad.\r\n"), std::string::npos) << failed_log;
  EXPECT_NE(failed_log.find(unloading), std::string::npos);
  // The command's own lines, after the tool's boxes; the unload after it
  // belongs to no command.
  EXPECT_EQ(failed.err, "Update... configblock from \\usb hd\\cb.cfg 0%\nERROR: Update Failed.\nERROR: Update failed.\n" +
                            WithoutLinesHolding(failed_log, unloading));

  // A power cut fails the command too: its lines so far, then the cut.
  sim::ModuleConfig cut = sim::PresetConfig(sim::SocKind::kImx7);
  const std::filesystem::path cut_module = temp_.path() / "cut";
  ASSERT_TRUE(sim::Module::Create(cut_module, cut, &error)) << error;
  ASSERT_EQ(Nimbrel(cut_module, {"-q", "/su configblock,raw,\\USB HD\\old.cfg"}).exit_code, 1);
  std::filesystem::copy_file(module / "files/USB HD/cb.cfg", cut_module / "files/USB HD/cb.cfg");
  // The cut is set by editing module.conf after the preparing save. Since the driver writes its
  // bad-block table at unload, a cut at the first write set from the beginning could already hit
  // that save.
  std::string conf = ReadFile(cut_module / "module.conf");
  const std::string knob = "cut_power_at_write = none";
  ASSERT_NE(conf.find(knob), std::string::npos);
  conf.replace(conf.find(knob), knob.size(), "cut_power_at_write = 1");
  testing::WriteHostFile(cut_module / "module.conf", conf);
  before = ReadFile(cut_module / "debug.log").size();
  ProcessResult cut_run = Nimbrel(cut_module, {"-q", "/u configblock,raw,\\USB HD\\cb.cfg"});
  const std::string cut_log = LogSince(cut_module, before);
  EXPECT_EQ(cut_log.rfind("Finding configblock...\r\n", 0), 0u) << cut_log;
  // Even with -q the lines of the interrupted command are shown, followed by the cut; the progress
  // lines are not.
  EXPECT_EQ(cut_run.err, cut_log + "nimbrel: power cut after 1 device writes\n");
}

// The README's examples of nimbrel, run as written by bash with the built
// programs on the PATH, in a home of their own: the default module there
// holds the BIN image the examples name, and lab/imx6 is a module beside it.
// Every example line of the README is in the table, so a new one is run too.
TEST(Readme, NimbrelExamplesRunAsWritten) {
  TempDir home;
  // The folder of the built binary goes to the front of PATH, so the bare word nimbrel in an
  // example starts the program under test and not an installed one.
  const std::filesystem::path bin_dir = std::filesystem::path(NIMBREL_BINARY).parent_path();
  const std::filesystem::path default_module = home.path() / "data" / "nimbrel" / "module";
  std::string error;
  ASSERT_TRUE(sim::Module::Create(default_module, sim::PresetConfig(sim::SocKind::kImx6), &error)) << error;
  ASSERT_TRUE(sim::Module::Create(home.path() / "lab" / "imx6", sim::PresetConfig(sim::SocKind::kImx6), &error)) << error;
  ASSERT_TRUE(sim::Module::Create(home.path() / "lab" / "spare", sim::PresetConfig(sim::SocKind::kImx6), &error)) << error;
  std::filesystem::create_directory(home.path() / "images");
  const std::vector<uint8_t> bin = testing::BuildBinImage(0x80200000, 3, {{0x80200000, {'a', 'b', 'c'}}});
  // What the README's dump of lab/imx6's OS image gives, for the update after it.
  testing::WriteHostFile(home.path() / "images" / "nk.bin", std::string(bin.begin(), bin.end()));
  // The same image is needed in two places: examples without --usb read it from the default
  // module's own USB HD folder, the others from the images folder in the home.
  testing::WriteHostFile(default_module / "files" / "USB HD" / "IMAGES" / "nk.bin", std::string(bin.begin(), bin.end()));

  struct Example {
    std::string line;  // as the README has it
    int exit_code;
    std::string out;
    // Just the end is compared, because progress lines and the list of formats come before it.
    std::string err_end;  // what stderr ends with
  };
  const std::string updated = "nimbrel: os updated from \\usb hd\\images\\nk.bin (" + std::to_string(bin.size()) + " bytes)\n";
  const Example examples[] = {
      {"nimbrel '/u os,bin,\\USB HD\\IMAGES\\nk.bin' /f /r", 1, "",
       updated + "Registry: Registry successfully saved\nnimbrel: registry saved to the persistent store\n"
                 "nimbrel: the module resets\n"},
      {"nimbrel --module lab/imx6 --usb ~/images '/su registry,raw,\\USB HD\\reg.i6r'", 1, "",
       "nimbrel: registry saved to \\usb hd\\reg.i6r (8389120 bytes)\n"},
      {"nimbrel /x                        # lists the supported formats", 0, "",
       "i.MX6 SPL: section: spl, fileformat: raw\r\n"
       "nimbrel: the \"Nimbrel\" dialog needs a person at a terminal; give commands on the command line or run in a "
       "terminal (--ui tui)\n"},
      {"nimbrel --exit-status unix '/u os,bin,\\USB HD\\IMAGES\\nk.bin' && echo flashed", 0, "flashed\n", updated},
      {"nimbrel --module lab/spare --usb ~/images '/u os,bin,\\USB HD\\nk.bin'", 1, "",
       "nimbrel: os updated from \\usb hd\\nk.bin (" + std::to_string(bin.size()) + " bytes)\n"},
  };
  // Each indented line that runs nimbrel (not its output lines, not the usage).
  std::vector<std::string> readme_examples;
  std::istringstream readme(ReadFile(RepoPath("README.md")));
  for (std::string line; std::getline(readme, line);) {
    // Takes lines indented by four spaces that begin with the command, leaves out the usage line
    // with its bracket, and strips the indentation so that the text equals the table's entry.
    if (line.rfind("    nimbrel ", 0) == 0 && line.rfind("    nimbrel [", 0) != 0) readme_examples.push_back(line.substr(4));
  }
  // The splash walk-through works in /tmp/m6, a path a test may not take.
  const std::string splash = "nimbrel --module /tmp/m6 '/u splashscreen,raw,\\USB HD\\IMAGES\\logo.kss'";
  std::vector<std::string> tabled;
  for (const Example& e : examples) tabled.push_back(e.line);
  tabled.push_back(splash);
  // The lists are compared in order as well, so the table has to follow the README, and the splash
  // example, added last here, has to be the last one there.
  EXPECT_EQ(readme_examples, tabled);

  for (const Example& e : examples) {
    SCOPED_TRACE(e.line);
    // HOME makes ~ point into the temporary folder, the cd makes lab/imx6 resolve, and unsetting
    // NIMBREL_EXIT_STATUS keeps the caller's choice from changing the results. The example is
    // appended unquoted, so its own quotes, its trailing comment and its "&& echo flashed" are
    // read by bash as a user's would be.
    const std::string script = "export HOME='" + home.path().string() + "' XDG_DATA_HOME='" +
                               (home.path() / "data").string() + "' PATH='" + bin_dir.string() +
                               ":/usr/bin:/bin' && unset NIMBREL_EXIT_STATUS && cd \"$HOME\" && " + e.line;
    ProcessResult run = RunProcess({"/bin/bash", "--norc", "-c", script});
    EXPECT_EQ(run.exit_code, e.exit_code) << run.err;
    EXPECT_EQ(run.out, e.out);
    // This has to be a fatal check: with a shorter stderr the unsigned subtraction in the next
    // line would wrap and substr would throw.
    ASSERT_GE(run.err.size(), e.err_end.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - e.err_end.size()), e.err_end) << run.err;
  }
  EXPECT_EQ(std::filesystem::file_size(home.path() / "images" / "reg.i6r"), 8389120u);
}

// The man pages are built from --help: every option and command line of the
// help stands in the page as it is, and each nimbrel-sim command has its own
// subsection holding its help.
TEST(ManPages, HoldEveryOptionAndCommandOfTheHelp) {
  const std::filesystem::path man = std::filesystem::path(NIMBREL_BINARY).parent_path() / "share/man/man1";
  const std::vector<std::string> nimbrel = Lines(ManText(man / "nimbrel.1"));
  ASSERT_FALSE(nimbrel.empty());
  EXPECT_EQ(nimbrel[0], ".TH NIMBREL 1 \"\" \"nimbrel 7.9.0\" \"User Commands\"");
  EXPECT_TRUE(HasLine(nimbrel, ".SH HOST OPTIONS"));
  int options = 0;
  for (const std::string& line : Lines(RunProcess({NIMBREL_BINARY, "--help"}).out)) {
    // Help lines with an option or a command begin with two spaces and then a dash or a slash;
    // headings and further explanation are passed over.
    if (line.rfind("  -", 0) != 0 && line.rfind("  /", 0) != 0) continue;
    ++options;
    EXPECT_TRUE(HasLine(nimbrel, line)) << line;
  }
  // Without this a help text in another layout would match no line, and the loop would pass having
  // checked nothing.
  EXPECT_GT(options, 0);

  const std::vector<std::string> sim = Lines(ManText(man / "nimbrel-sim.1"));
  ASSERT_FALSE(sim.empty());
  EXPECT_EQ(sim[0], ".TH NIMBREL-SIM 1 \"\" \"nimbrel-sim 7.9.0\" \"User Commands\"");
  bool listing = false;
  for (const std::string& line : Lines(RunProcess({NIMBREL_SIM_BINARY, "--help"}).out)) {
    // The flag stays set from the heading on, so indented lines before the command list, such as
    // options, are not taken for commands.
    if (line == "Commands:") listing = true;
    if (!listing || line.rfind("  ", 0) != 0) continue;
    EXPECT_TRUE(HasLine(sim, line)) << line;
    // The name runs from column 2 to the next space: in "  info DIR" that space is at 6, so four
    // characters are taken. A name with nothing after it also works, because substr clips the
    // oversized count.
    const std::string command = line.substr(2, line.find(' ', 2) - 2);
    EXPECT_TRUE(HasLine(sim, ".SS " + command)) << command;
    // The first line of the command's own help is taken to be its usage. at throws when that help
    // printed nothing, which fails the test where plain indexing would be undefined.
    const std::string usage = Lines(RunProcess({NIMBREL_SIM_BINARY, command, "--help"}).out).at(0);
    EXPECT_TRUE(HasLine(sim, usage)) << usage;
  }
}

// The completion scripts load in bash and complete what each program takes.
TEST(BashCompletion, CompletesOptionsAndCommands) {
  const std::filesystem::path completions = RepoPath("share/bash-completion/completions");
  struct Case {
    std::string script;
    std::string words;
    // The index of the word being completed, with the program itself as word 0: in "nimbrel --ex"
    // it is 1, and in "nimbrel --ui ''" it is 2, an empty word that brings up both values.
    int current;
    std::string replies;
  };
  const std::string sim = NIMBREL_SIM_BINARY;
  const Case cases[] = {
      {"nimbrel", "nimbrel --ex", 1, "--exit-status\n"},
      {"nimbrel", "nimbrel --exit-status u", 2, "unix\n"},
      {"nimbrel", "nimbrel --ui ''", 2, "tui\ntext\n"},
      {"nimbrel", "nimbrel /fu --mo", 2, ""},
      {"nimbrel", "nimbrel --quiet /s", 2, "/s\n/su\n/sue\n"},
      {"nimbrel", "nimbrel /su con", 2, "configblock,raw,\n"},
      {"nimbrel-sim", sim + " in", 1, "info\ninspect\n"},
      {"nimbrel-sim", sim + " create dir --so", 3, "--soc\n--soc-code\n"},
      {"nimbrel-sim", sim + " mksplash in.png out.kss --fi", 4, "--fit\n"},
      {"nimbrel-sim", sim + " mksplash in.png out.kss --fit 1920x1080 --background g", 7, "green\ngray\ngrey\n"},
      {"nimbrel-sim", sim + " dump dir sp", 3, "spl\nsplashscreen\n"},
      {"nimbrel-sim", sim + " dump dir os nk.bin --a", 5, "--address\n"},
  };
  for (const Case& c : cases) {
    const std::string function = c.script == "nimbrel" ? "_nimbrel" : "_nimbrel_sim";
    // Does by hand what bash does at a Tab press: it loads the script, checks with complete -p
    // that a completion is registered, fills in the words and the index, calls the function and
    // prints the replies one to a line. The steps are joined with &&, so a failing one shows in
    // the exit status.
    const std::string program = "source '" + (completions / c.script).string() + "' && complete -p " + c.script +
                                " >/dev/null && COMP_WORDS=(" + c.words + ") && COMP_CWORD=" +
                                std::to_string(c.current) + " && " + function +
                                " && printf '%s\\n' \"${COMPREPLY[@]}\"";
    ProcessResult run = RunProcess({"/bin/bash", "--norc", "-c", program});
    EXPECT_EQ(run.exit_code, 0) << c.words << "\n" << run.err;
    // printf with no arguments still prints its format once, so an empty reply list comes out as a
    // single newline and is treated as no replies. The row with --mo after /fu expects that, in
    // line with host options being refused after a command.
    EXPECT_EQ(run.out == "\n" ? "" : run.out, c.replies) << c.words;
  }
}

// The script that makes the demo's BIN image, against the tests' own encoder:
// records in order, byte sums as checksums, the image from the first record
// to the end of the last.
TEST_F(NimbrelBinary, TheBinImageScriptWritesWhatTheEncoderDoes) {
  const std::filesystem::path dir = temp_.path();
  testing::WriteHostFile(dir / "a", "abc");
  // Bytes of 0xFF make the checksum telling: 70000 times 255 is 17850000, which does not fit in 16
  // bits, and bytes read as signed would add up to a negative number.
  testing::WriteHostFile(dir / "b", std::string(70000, '\xFF'));
  ProcessResult made = RunProcess({"/bin/bash", RepoPath("scripts/make-bin-image").string(), (dir / "nk.bin").string(),
                                   "0x80200000=" + (dir / "a").string(), "0x80220000=" + (dir / "b").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::vector<uint8_t> expected = testing::BuildBinImage(
      0x80200000, 0x20000 + 70000,
      {{0x80200000, {'a', 'b', 'c'}, 0x61 + 0x62 + 0x63},
       {0x80220000, std::vector<uint8_t>(70000, 0xFF), 70000u * 0xFF}},
      true, 0x80200000);
  EXPECT_EQ(ReadFile(dir / "nk.bin"), std::string(expected.begin(), expected.end()));

  // The first record holds three bytes from 0x80200000 and so ends at 0x80200003; the second
  // starts at 0x80200002, one byte too early. Bad input of this kind gives status 1, while the run
  // without arguments below gives 2.
  ProcessResult overlap = RunProcess({"/bin/bash", RepoPath("scripts/make-bin-image").string(),
                                      (dir / "x.bin").string(), "0x80200000=" + (dir / "a").string(),
                                      "0x80200002=" + (dir / "a").string()});
  EXPECT_EQ(overlap.exit_code, 1);
  EXPECT_EQ(overlap.err,
            "make-bin-image: the record at 0x80200002 overlaps or precedes the one before (ending at 0x80200003)\n");

  // The help explains the records and what each board bounds, and is no error.
  ProcessResult help = RunProcess({"/bin/bash", RepoPath("scripts/make-bin-image").string(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: make-bin-image OUT.bin ADDRESS=FILE [ADDRESS=FILE ...]\n", 0), 0u) << help.out;
  // The sizes in the help agree with each other: 0x7FFFE00 is 128 MiB less 512 bytes, 22 windows
  // of 5 MiB are 110 MiB and 12 are 60 MiB. The lines are matched whole, so a change of spacing in
  // the help has to be made here too.
  for (const char* line : {"  ADDRESS SIZE CHECKSUM DATA   one record per FILE; CHECKSUM is the sum of its",
                           "  i.MX6, i.MX7 eMMC   at most 0x7FFFE00 bytes (128 MiB less the descriptor",
                           "  i.MX7 NAND          at most 110 MiB (22 windows of 5 MiB)",
                           "  Vybrid              at most 60 MiB (12 windows of 5 MiB)"}) {
    EXPECT_TRUE(HasLine(Lines(help.out), line)) << line;
  }
  ProcessResult bare = RunProcess({"/bin/bash", RepoPath("scripts/make-bin-image").string()});
  EXPECT_EQ(bare.exit_code, 2);
  // Usage goes to stderr when the arguments are missing and to stdout when --help asks for it.
  EXPECT_EQ(bare.err, "usage: make-bin-image OUT.bin ADDRESS=FILE [ADDRESS=FILE ...]\n");
}

}  // namespace
}  // namespace nimbrel
