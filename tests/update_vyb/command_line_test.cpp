// Whole nimbrel runs on a fresh simulated Vybrid module: updates, a backup,
// the registry clearing, and a power cut that ends the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "sim/module.h"
#include "sim/vybrid/flash_driver.h"
#include "src/flashlayout/flash_layout.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

class VybridCommandLineTest : public ::testing::Test {
 protected:
  void Create(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {NIMBREL_SIM_BINARY, "create", dir_.string(), "--soc", "vybrid"};
    argv.insert(argv.end(), options.begin(), options.end());
    const ProcessResult made = RunProcess(argv);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  ProcessResult Nimbrel(const std::string& command) {
    return RunProcess({NIMBREL_BINARY, "--module", dir_.string(), "--ui", "text", command});
  }
  void PutImage(const std::string& name, const std::string& bytes) {
    WriteHostFile(dir_ / "files" / "USB HD" / "IMAGES" / name, bytes);
  }
  std::string Image(const std::string& name) { return ReadHostFile(dir_ / "files" / "USB HD" / "IMAGES" / name); }
  VybridNandLayout Record() {
    std::string error;
    auto module = sim::Module::Open(dir_, &error);
    VybridNandLayout record{};
    EXPECT_TRUE(module && module->data_area().Read(0x10, &record, sizeof record)) << error;
    return record;
  }

  // Raw pages (data + spare) of a block, as the module holds them.
  std::vector<std::string> BlockPages(uint32_t block) {
    std::string error;
    auto module = sim::Module::Open(dir_, &error);
    EXPECT_NE(module, nullptr) << error;
    std::vector<std::string> pages;
    for (uint32_t p = 0; module && p < 64; ++p) {
      std::string raw(2112, '\0');
      EXPECT_TRUE(module->flash_driver()->LoadPage(block * 64 + p, reinterpret_cast<uint8_t*>(raw.data())));
      pages.push_back(raw);
    }
    return pages;
  }
  // The image a one-block registry of the kernel holds, read from the
  // block's data bytes by its header (magic, generation, index 0 of 1).
  std::string RegistryBlockImage(uint32_t block, uint32_t generation) {
    const std::vector<std::string> pages = BlockPages(block);
    if (pages.empty()) return {};
    const std::string& first = pages[0];
    auto word = [&first](size_t at) {
      return static_cast<uint32_t>(static_cast<uint8_t>(first[at]) | static_cast<uint8_t>(first[at + 1]) << 8 |
                                   static_cast<uint8_t>(first[at + 2]) << 16 |
                                   static_cast<uint32_t>(static_cast<uint8_t>(first[at + 3])) << 24);
    };
    EXPECT_EQ(first.substr(0, 16), "OVAKRNILSIGE1YRT") << "block " << block;
    EXPECT_EQ(word(16), generation);
    EXPECT_EQ(word(20), 0u);
    EXPECT_EQ(word(24), 1u);
    std::string data;
    for (const std::string& page : pages) data += page.substr(0, 2048);
    return data.substr(36, word(28));
  }

  TempDir temp_;
  std::filesystem::path dir_ = temp_.path() / "vybrid";
};

// The NAND fault knobs the flash driver honours are module settings of the
// Vybrid board too: a factory-marked block 511 sends the splash to 510.
TEST_F(VybridCommandLineTest, FactoryMarkedBlocksAreModuleSettings) {
  Create({"--nand-bad-block", "511"});
  PutImage("splash.dat", std::string(5000, 's'));
  const ProcessResult run = Nimbrel("/u splashscreen,raw,\\usb hd\\images\\splash.dat");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(Record().splashBlocks[0], 510);
}

TEST_F(VybridCommandLineTest, UpdatesBackUpAndClearOnAFreshModule) {
  Create();
  PutImage("eboot.img", std::string(300000, 'b'));
  PutImage("splash.dat", std::string(5000, 's'));
  EXPECT_EQ(Nimbrel("/u bootloader,raw,\\usb hd\\images\\eboot.img").exit_code, 1);
  EXPECT_EQ(Nimbrel("/u splashscreen,raw,\\usb hd\\images\\splash.dat").exit_code, 1);
  // The factory's registry block is at N = 512: the splash takes 511.
  EXPECT_EQ(Record().splashBlocks[0], 511);
  EXPECT_EQ(Nimbrel("/su configblock,raw,\\usb hd\\images\\cfg.cfg").exit_code, 1);
  const std::string backup = Image("cfg.cfg");
  ASSERT_EQ(backup.size(), 10240u);
  EXPECT_EQ(backup.substr(0, 16), "KAVOLINCONFIGBLK");
  EXPECT_EQ(Nimbrel("/u configblock,raw,\\usb hd\\images\\cfg.cfg").exit_code, 1);
  EXPECT_EQ(Nimbrel("/c").exit_code, 1);
  const ProcessResult inspect = RunProcess({NIMBREL_SIM_BINARY, "inspect", dir_.string()});
  EXPECT_NE(inspect.out.find("registry blocks:    none\n"), std::string::npos)
      << inspect.out;
  EXPECT_NE(inspect.out.find("splash blocks:      1 of 16: 511, 1 decode\n"), std::string::npos);
  EXPECT_NE(inspect.out.find("bootloader:         blocks with data in 1-9 1 2 3; bad none\n"), std::string::npos);
}

// The registry sections, the save and the clear on a fresh module: the
// backup is the kernel's image as its block holds it, an update is what
// the module boots with, a save stores the running registry, and a clear
// leaves the kernel nothing to load, the listed blocks untouched.
TEST_F(VybridCommandLineTest, RegistryBackupUpdateSaveAndClearEndToEnd) {
  Create();
  PutImage("splash.dat", std::string(5000, 's'));
  ASSERT_EQ(Nimbrel("/u splashscreen,raw,\\usb hd\\images\\splash.dat").exit_code, 1);
  ASSERT_EQ(Record().splashBlocks[0], 511);  // the factory's registry is in block N = 512
  const std::vector<std::string> splash = BlockPages(511);
  const std::string defaults = ReadHostFile(dir_ / "registry.txt");

  ProcessResult run = Nimbrel("/s registry,raw,\\usb hd\\images\\reg.ivr");
  EXPECT_EQ(run.exit_code, 1);
  // The tool reports no step here: the progress line shows the start and the end.
  EXPECT_EQ(run.err, "Section Backup registry to \\usb hd\\images\\reg.ivr 0%\n"
                     "Section Backup registry to \\usb hd\\images\\reg.ivr 100%\n"
                     "nimbrel: registry saved to \\usb hd\\images\\reg.ivr (" +
                         std::to_string(defaults.size()) + " bytes)\n");
  EXPECT_EQ(Image("reg.ivr"), RegistryBlockImage(512, 0));
  EXPECT_EQ(Image("reg.ivr"), defaults);

  const std::string lab = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kavolin\\Lab]\n\"Marker\" = dword:0x00000007\n";
  PutImage("new.ivr", Image("reg.ivr") + lab);
  run = RunProcess({NIMBREL_BINARY, "--module", dir_.string(), "--ui", "text", "/u registry,raw,\\usb hd\\images\\new.ivr",
                    "/r"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Update... registry from \\usb hd\\images\\new.ivr 0%\n"
                     "Update... registry from \\usb hd\\images\\new.ivr 100%\n"
                     "nimbrel: registry updated from \\usb hd\\images\\new.ivr (" +
                         std::to_string(defaults.size() + lab.size()) + " bytes)\nnimbrel: the module resets\n");
  // Into the next block down past the splash; the factory's block erased.
  EXPECT_EQ(RegistryBlockImage(510, 1), Image("new.ivr"));
  EXPECT_EQ(BlockPages(512), std::vector<std::string>(64, std::string(2112, '\xFF')));
  std::string booted = ReadHostFile(dir_ / "registry.txt");
  EXPECT_NE(booted.find(lab), std::string::npos) << booted;

  // The running registry changed on the host, then saved (four flushes).
  const std::string seven = "\"Marker\" = dword:0x00000007";
  ASSERT_NE(booted.find(seven), std::string::npos);
  booted.replace(booted.find(seven), seven.size(), "\"Marker\" = dword:0x00000009");
  WriteHostFile(dir_ / "registry.txt", booted);
  run = Nimbrel("/f");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Registry: Registry successfully saved\nnimbrel: registry saved to the persistent store\n");
  EXPECT_EQ(RegistryBlockImage(510, 5), booted);
  ASSERT_EQ(Nimbrel("/su registry,raw,\\usb hd\\images\\saved.ivr").exit_code, 1);
  EXPECT_EQ(Image("saved.ivr"), booted);

  // An empty file: the kernel refuses it and keeps what it has.
  PutImage("empty.ivr", "");
  run = Nimbrel("/u registry,raw,\\usb hd\\images\\empty.ivr");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "Update... registry from \\usb hd\\images\\empty.ivr 0%\n"
            "ERROR: Update Failed.\nERROR: Update failed.\nnimbrel: /u registry,raw,\\usb hd\\images\\empty.ivr failed: "
            "section registry, format raw, file \\usb hd\\images\\empty.ivr: the kernel refused the registry image of 0 "
            "bytes (error 87)\n");
  EXPECT_EQ(RegistryBlockImage(510, 5), booted);

  run = RunProcess({NIMBREL_BINARY, "--module", dir_.string(), "--ui", "text", "/c", "/r"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "Registry: Registry successfully cleared\nnimbrel: registry cleared (1 NAND block erased)\n"
            "nimbrel: the module resets\n");
  EXPECT_EQ(BlockPages(510), std::vector<std::string>(64, std::string(2112, '\xFF')));
  EXPECT_EQ(BlockPages(511), splash);
  EXPECT_EQ(Record().splashBlocks[0], 511);
  // Nothing to load: the OS starts from its defaults.
  EXPECT_EQ(ReadHostFile(dir_ / "registry.txt"), defaults);
  const ProcessResult inspect = RunProcess({NIMBREL_SIM_BINARY, "inspect", dir_.string()});
  EXPECT_NE(inspect.out.find("registry blocks:    none\n"), std::string::npos)
      << inspect.out;
  run = Nimbrel("/s registry,raw,\\usb hd\\images\\after.ivr");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "Section Backup registry to \\usb hd\\images\\after.ivr 0%\n"
            "ERROR: Backup error when generating file.\n\\usb hd\\images\\after.ivr\nERROR: Backup failed.\n"
            "nimbrel: /s registry,raw,\\usb hd\\images\\after.ivr failed: section registry, format raw, file "
            "\\usb hd\\images\\after.ivr: the kernel refused to read the registry (error 2)\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "files" / "USB HD" / "IMAGES" / "after.ivr"));
}

// Eight random flips in every code word of every read: the driver and the
// kernel still read every page exactly, for the tool and for a reboot.
TEST_F(VybridCommandLineTest, EightRandomFlipsAChunkLeaveEveryReadExact) {
  Create({"--nand-random-flips", "8", "--nand-random-seed", "5"});
  const std::string defaults = RegistryBlockImage(512, 0);  // the factory's
  // A running registry the factory's image does not have, saved and booted.
  const std::string lab = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kavolin\\Lab]\n\"Marker\" = dword:0x00000007\n";
  WriteHostFile(dir_ / "registry.txt", defaults + lab);
  const std::string splash(3 * 2048 + 7, 'p');
  PutImage("splash.dat", splash);
  const ProcessResult run = RunProcess({NIMBREL_BINARY, "--module", dir_.string(), "--ui", "text",
                                        "/u splashscreen,raw,\\usb hd\\images\\splash.dat",
                                        "/su configblock,raw,\\usb hd\\images\\cb.cfg",
                                        "/su registry,raw,\\usb hd\\images\\reg.ivr", "/f", "/r"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(Image("cb.cfg").substr(0, 16), "KAVOLINCONFIGBLK");
  EXPECT_EQ(Image("cb.cfg").size(), 10240u);
  EXPECT_EQ(Image("reg.ivr"), defaults);
  EXPECT_NE(ReadHostFile(dir_ / "registry.txt").find(lab), std::string::npos);
  EXPECT_EQ(Record().splashBlocks[0], 511);
  // The stored pages themselves carry no flips: they are the reads'.
  std::string stored;
  for (const std::string& page : BlockPages(511)) stored += page.substr(0, 2048);
  EXPECT_EQ(stored.substr(0, splash.size()), splash);
}

// The power goes while the new splash screen is written beside the old one:
// the kernel keeps the old list, whose blocks are untouched.
TEST_F(VybridCommandLineTest, PowerCutEndsTheProcessAndLeavesNoStaleList) {
  Create();
  PutImage("splash.dat", std::string(3 * 128 * 1024, 's'));
  ASSERT_EQ(Nimbrel("/u splashscreen,raw,\\usb hd\\images\\splash.dat").exit_code, 1);
  ASSERT_EQ(Record().splashBlocks[0], 511);
  std::string conf = ReadHostFile(dir_ / "module.conf");
  const std::string knob = "cut_power_at_write = none";
  ASSERT_NE(conf.find(knob), std::string::npos);
  conf.replace(conf.find(knob), knob.size(), "cut_power_at_write = 71");
  WriteHostFile(dir_ / "module.conf", conf);
  PutImage("splash.dat", std::string(3 * 128 * 1024, 't'));
  const ProcessResult run = Nimbrel("/u splashscreen,raw,\\usb hd\\images\\splash.dat");
  EXPECT_EQ(run.err, "Update... splashscreen from \\usb hd\\images\\splash.dat 0%\nnimbrel: power cut after 71 device writes\n");
  EXPECT_EQ(Record().splashBlocks[0], 511);
  EXPECT_EQ(Record().splashBlocks[3], 0);
  std::string stored;
  for (uint32_t block : {511u, 510u, 509u}) {
    for (const std::string& page : BlockPages(block)) stored += page.substr(0, 2048);
  }
  EXPECT_EQ(stored, std::string(3 * 128 * 1024, 's'));
}

// A flash driver that answers 0xFFFFFFFF to the erase or the page program:
// the update fails naming the request, no block is marked bad for it, and
// once the fault is gone the next update succeeds.
TEST_F(VybridCommandLineTest, AFailingDriverCodeRetiresNoBlock) {
  const struct {
    const char* code;
    const char* command;
    const char* reason;
  } cases[] = {
      {"0x80002018", "/u bootloader,raw,\\usb hd\\images\\b.img",
       "the flash driver answered 0xFFFFFFFF to request 0x80002018 (erase of NAND block 1)"},
      {"0x80002028", "/u splashscreen,raw,\\usb hd\\images\\s.dat",
       "the flash driver answered 0xFFFFFFFF to request 0x80002028 (program of NAND page "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::filesystem::remove_all(dir_);
    Create({"--fail-flash-code", c.code});
    PutImage("b.img", std::string(300000, 'b'));
    PutImage("s.dat", std::string(5000, 's'));
    for (int run = 0; run < 2; ++run) {
      const ProcessResult failed = Nimbrel(c.command);
      EXPECT_EQ(failed.exit_code, 0);
      EXPECT_NE(failed.err.find(c.reason), std::string::npos) << failed.err;
    }
    std::string error;
    auto module = sim::Module::Open(dir_, &error);
    ASSERT_NE(module, nullptr) << error;
    for (uint32_t b = 0; b < 2048; ++b) ASSERT_FALSE(module->flash_driver()->MarkedBad(b)) << "block " << b;
    module.reset();
    std::string conf = ReadHostFile(dir_ / "module.conf");
    const std::string knob = std::string("failing_flash_codes = ") + c.code;
    ASSERT_NE(conf.find(knob), std::string::npos);
    conf.replace(conf.find(knob), knob.size(), "failing_flash_codes = none");
    WriteHostFile(dir_ / "module.conf", conf);
    const ProcessResult fine = Nimbrel(c.command);
    EXPECT_EQ(fine.exit_code, 1) << fine.err;
  }
}

}  // namespace
}  // namespace nimbrel::testing
