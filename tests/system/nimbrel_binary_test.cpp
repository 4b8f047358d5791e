// The built nimbrel binary on fresh modules: exit codes, stderr and the
// module's debug log, exactly.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "module_fixture.h"
#include "run_process.h"
#include "sim/module.h"
#include "sim/module_config.h"

namespace nimbrel {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class NimbrelBinary : public ::testing::Test {
 protected:
  std::filesystem::path MakeModule(sim::SocKind soc, const char* name = "module") {
    std::filesystem::path dir = temp_.path() / name;
    std::string error;
    EXPECT_TRUE(sim::Module::Create(dir, sim::PresetConfig(soc), &error)) << error;
    return dir;
  }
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
  const std::string debug = "WARNING: nimbrel: Unknown Command parameter: x\n\r" + formats;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(ReadFile(module / "debug.log").substr(0, debug.size()), debug);
  EXPECT_EQ(run.err.substr(0, debug.size()), debug);
}

TEST_F(NimbrelBinary, RefusedBReportsTheLetterOnEverySoc) {
  for (sim::SocKind soc : {sim::SocKind::kImx6, sim::SocKind::kImx7, sim::SocKind::kVybrid}) {
    std::filesystem::path module = MakeModule(soc, sim::SocKindName(soc));
    ProcessResult run = Nimbrel(module, {"/b"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(ReadFile(module / "debug.log").rfind("WARNING: nimbrel: Unsupported Command parameter: b\n\r", 0), 0u);
  }
}

TEST_F(NimbrelBinary, UnrecognisedModuleCannotOpenTheLibrary) {
  std::filesystem::path module = MakeModule(sim::SocKind::kUnknown);
  ProcessResult run = Nimbrel(module, {});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "ERROR: UpdateLib: This processor is not supported (procID: ffffffff)\n\r"
            "ERROR: Init UpdateLib failed.\n");
}

TEST_F(NimbrelBinary, ARecognisedProcessorWithoutABackEndRefusesEveryLetter) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kUnknown);
  config.midr = 0x411FC091;  // a Cortex-A9 r1
  std::filesystem::path module = temp_.path() / "a9";
  std::string error;
  ASSERT_TRUE(sim::Module::Create(module, config, &error)) << error;
  ProcessResult run = Nimbrel(module, {"/f"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "WARNING: nimbrel: Unsupported Command parameter: f\n\r"
            "ERROR: UpdateLib: This processor is not supported (procID: 2)\n\r"
            "ERROR: Init UpdateLib failed.\n");
}

// A Vybrid module whose flash driver will not give its geometry: the
// library open fails.
TEST_F(NimbrelBinary, TheFirstCommandDecidesWhetherAFailedOpenIsShown) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kVybrid);
  config.refused_flash_codes = {0x80002030};
  std::filesystem::path module = temp_.path() / "vybrid";
  std::string error;
  ASSERT_TRUE(sim::Module::Create(module, config, &error)) << error;
  ProcessResult shown = Nimbrel(module, {"/f", "/ce"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.err, "ERROR: Init UpdateLib failed.\n");
  ProcessResult quiet = Nimbrel(module, {"/fue", "/c"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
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
  EXPECT_EQ(run.err, "Registry: Registry successfully saved\nnimbrel: the module resets\n");
}

TEST_F(NimbrelBinary, MissingOrDamagedModuleIsReportedAndLeftAlone) {
  ProcessResult missing = Nimbrel(temp_.path() / "nowhere", {"/f"});
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("nowhere"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "nowhere"));

  std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  std::string conf = ReadFile(module / "module.conf");
  std::string damaged = conf + "bogus_key = 1\n";
  std::ofstream(module / "module.conf", std::ios::binary) << damaged;
  std::string before_log = ReadFile(module / "debug.log");
  ProcessResult run = Nimbrel(module, {"/f"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("module.conf"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("bogus_key"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(module / "module.conf"), damaged);
  EXPECT_EQ(ReadFile(module / "debug.log"), before_log);
}

TEST_F(NimbrelBinary, AModuleInUseIsRefused) {
  std::filesystem::path module = MakeModule(sim::SocKind::kImx6);
  std::string error;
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
  ProcessResult run = RunProcess({NIMBREL_BINARY, "--ui", "text", "/x"}, "", {"XDG_DATA_HOME=" + data_home});
  EXPECT_EQ(run.exit_code, 0);
  std::filesystem::path module = temp_.path() / "data" / "nimbrel" / "module";
  EXPECT_NE(run.err.find("made the default module " + module.string()), std::string::npos) << run.err;
  std::string error;
  std::unique_ptr<sim::Module> made = sim::Module::Open(module, &error);
  ASSERT_NE(made, nullptr) << error;
  EXPECT_EQ(made->config().soc, sim::SocKind::kImx6);
  EXPECT_EQ(made->config().version_words[0] >> 16, 0u);  // Kestrin
  made.reset();

  // A default module that lost its config is reported, not made anew over its media.
  ASSERT_EQ(RunProcess({NIMBREL_SIM_BINARY, "write", module.string(), "user", "0"}, "KEEP").exit_code, 0);
  std::filesystem::remove(module / "module.conf");
  ProcessResult lost = RunProcess({NIMBREL_BINARY, "--ui", "text", "/fu"}, "", {"XDG_DATA_HOME=" + data_home});
  EXPECT_EQ(lost.exit_code, 0);
  EXPECT_NE(lost.err.find((module / "module.conf").string()), std::string::npos) << lost.err;
  EXPECT_FALSE(std::filesystem::exists(module / "module.conf"));
  char kept[4] = {};
  std::ifstream(module / "emmc-user.img", std::ios::binary).read(kept, sizeof(kept));
  EXPECT_EQ(std::string(kept, sizeof(kept)), "KEEP");
}

// Eight first uses at once: one makes the default module, every other finds
// it (or is refused while another holds it); none sees half a module.
TEST_F(NimbrelBinary, FirstUsesAtOnceMakeTheDefaultModuleOnce) {
  constexpr int kProcesses = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::filesystem::path data_home = temp_.path() / ("data" + std::to_string(round));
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
      made += run.err.find("made the default module " + module.string()) != std::string::npos;
      const bool ran = run.err.find("Unknown Command parameter: x") != std::string::npos;
      const bool in_use = run.err.find("nimbrel: module " + module.string() + " is in use by another process") == 0;
      EXPECT_TRUE(ran || in_use) << run.err;
    }
    EXPECT_EQ(made, 1);
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(module.parent_path())) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"module"}) << "no half-made module is left";
    EXPECT_EQ(std::filesystem::file_size(module / "emmc-user.img"), 8388608ull * 512);
    std::string error;
    EXPECT_NE(sim::Module::Open(module, &error), nullptr) << error;
  }
}

TEST_F(NimbrelBinary, HostOptions) {
  ProcessResult help = RunProcess({NIMBREL_BINARY, "--help"});
  EXPECT_EQ(help.exit_code, 1);
  EXPECT_NE(help.out.find("--module DIR"), std::string::npos);
  EXPECT_NE(help.out.find("~/.local/share/nimbrel/module"), std::string::npos);
  ProcessResult version = RunProcess({NIMBREL_BINARY, "--version"});
  EXPECT_EQ(version.out, "nimbrel 7.9.0\n");
  ProcessResult bad = RunProcess({NIMBREL_BINARY, "--frobnicate"});
  EXPECT_EQ(bad.exit_code, 0);
  EXPECT_EQ(bad.err, "nimbrel: unknown host option --frobnicate (see nimbrel --help)\n");
  ProcessResult no_value = RunProcess({NIMBREL_BINARY, "--module"});
  EXPECT_EQ(no_value.err, "nimbrel: --module needs a value (see nimbrel --help)\n");
  ProcessResult bad_ui = RunProcess({NIMBREL_BINARY, "--ui", "gui"});
  EXPECT_EQ(bad_ui.err, "nimbrel: --ui takes tui or text, not gui\n");
}

}  // namespace
}  // namespace nimbrel
