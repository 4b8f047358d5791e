/*
 * Checks how a module directory is created, locked, opened, refused and saved, by comparing the
 * files on disk and the exact error texts with what is expected. The fixture makes one small
 * module per test and leaves it closed; the tests outside the fixture build their own directories,
 * because they need other boards or a place where no module exists yet. Create makes the files,
 * Open takes the lock and gives back the module, and destroying that object lets the lock go, so
 * the lifetime of each returned pointer is part of what is tested.
 */
#include "sim/module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "ce/disk_io.h"
#include "test_files.h"

namespace nimbrel::sim {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::TempDir;

// A small i.MX6 module (the preset's 4 GiB would only be sparse, but small
// images keep the byte checks cheap).
ModuleConfig SmallImx6() {
  ModuleConfig config = PresetConfig(SocKind::kImx6);
  config.emmc_user_sectors = 256;
  config.emmc_boot_sectors = 16;
  return config;
}

// Reads in binary so that image bytes arrive unchanged. A file that can't be opened gives an empty
// string, the same as an empty file, so existence has to be checked separately where it matters.
std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Every file under dir with its contents: what a failed Open must leave unchanged.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Only regular files are read; a directory or a FIFO gets the marker instead, and reading a
    // FIFO here could wait forever for a writer. Links are followed, so a link to a file is
    // recorded with the content of its target.
    files[fs::relative(entry.path(), dir).string()] = entry.is_regular_file() ? FileBytes(entry.path()) : "<dir>";
  }
  return files;
}

// The 1-based number of the line of `text` that starts with `prefix`.
size_t LineStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line;
  for (size_t number = 1; std::getline(lines, line); ++number) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test. No match ends in 0, which no real line number equals.
    if (line.rfind(prefix, 0) == 0) return number;
  }
  return 0;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty temporary path, dir_ would become the relative path "m" and the module would
    // land in the working directory. A fatal failure here also keeps the test body from running.
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path() / "m";
    std::string error;
    ASSERT_TRUE(Module::Create(dir_, SmallImx6(), &error)) << error;
  }

  TempDir temp_;
  fs::path dir_;
};

TEST_F(ModuleTest, CreateLaysOutTheDirectory) {
  EXPECT_EQ(fs::file_size(dir_ / "emmc-user.img"), 256u * 512);
  EXPECT_EQ(fs::file_size(dir_ / "emmc-boot.img"), 16u * 512);
  for (const char* folder : {"files/USB HD/IMAGES", "files/FlashDisk", "files/Windows"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / folder)) << folder;
  }
  const std::string data = FileBytes(dir_ / "bsp-data.img");
  ASSERT_EQ(data.size(), 8192u);
  // The length 16 has to be given: the first byte is zero, so building the string from the bare
  // literal would stop there and yield an empty one.
  const std::string header("\x00\x14\x2d\x00\x4a\x10\x01\x00"
                           "\x01\x00\x01\x00\x00\x00\x10\x0a",
                           16);
  EXPECT_EQ(data.substr(0, 16), header);
  EXPECT_EQ(data.substr(16), std::string(8192 - 16, '\0'));
  EXPECT_EQ(FileBytes(dir_ / "emmc-boot.img"), std::string(16 * 512, '\0'));
  // The name is searched for as a substring, so a temporary with a further suffix would be found
  // too.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("module.conf.new"), std::string::npos) << "no temporary left";
  }
}

TEST_F(ModuleTest, OpenGivesBackTheCreatedModule) {
  std::string error;
  auto module = Module::Open(dir_, &error);
  ASSERT_TRUE(module) << error;
  // Comparing the text forms covers every setting the text holds in one step and gives a readable
  // difference on failure.
  EXPECT_EQ(FormatModuleConfig(module->config()), FormatModuleConfig(SmallImx6()));
  EXPECT_EQ(module->dir(), dir_);
  EXPECT_EQ(module->files_root(), dir_ / "files");
  EXPECT_EQ(module->debug_log_path(), dir_ / "debug.log");
  EXPECT_EQ(module->user_area().size(), 256u * 512);
  EXPECT_EQ(module->boot_partition().size(), 16u * 512);
  EXPECT_EQ(module->data_area().size(), 8192u);
}

TEST_F(ModuleTest, CreateRefusesAnExistingModule) {
  std::string error;
  // The second configuration is for another board, so the refusal can't depend on both
  // configurations being equal.
  EXPECT_FALSE(Module::Create(dir_, PresetConfig(SocKind::kImx7), &error));
  EXPECT_EQ(error, dir_.string() + ": already holds a module (module.conf)");
  EXPECT_EQ(fs::file_size(dir_ / "emmc-user.img"), 256u * 512) << "the old module is untouched";
}

TEST_F(ModuleTest, CreateRefusesAConfigWithoutTextForm) {
  ModuleConfig config = SmallImx6();
  config.version_reply_bytes = 16;
  std::string error;
  const fs::path other = temp_.path() / "other";
  EXPECT_FALSE(Module::Create(other, config, &error));
  // The expected line number is looked up in the formatted text, so adding or moving settings
  // doesn't break the test. The message names a module.conf that is never written, as the last
  // check shows.
  const size_t line = LineStartingWith(FormatModuleConfig(config), "version_reply_bytes = ");
  EXPECT_EQ(error, (other / "module.conf").string() + ":" + std::to_string(line) +
                       ": bad value for version_reply_bytes: '16' is not 20, 12 or 0");
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(ModuleTest, SecondOpenIsRefusedUntilTheFirstCloses) {
  std::string error;
  auto first = Module::Open(dir_, &error);
  ASSERT_TRUE(first) << error;
  // Both opens come from the same process, so the lock has to conflict within one process and not
  // just between two.
  EXPECT_FALSE(Module::Open(dir_, &error));
  EXPECT_EQ(error, "module " + dir_.string() + " is in use by this process (pid " + std::to_string(getpid()) + ")");
  first.reset();
  auto again = Module::Open(dir_, &error);
  EXPECT_TRUE(again) << error;
}

TEST_F(ModuleTest, LockFileHoldsExactlyTheHoldersPid) {
  // What an earlier holder left, longer than any pid.
  std::ofstream(dir_ / Module::kLockFile, std::ios::binary) << "123456789012345678901234567890\n";
  std::string error;
  auto module = Module::Open(dir_, &error);
  ASSERT_TRUE(module) << error;
  // Equality catches leftovers: writing the short pid over the 30 digits without cutting the file
  // would leave their tail behind.
  EXPECT_EQ(FileBytes(dir_ / Module::kLockFile), std::to_string(getpid()) + "\n");
}

TEST_F(ModuleTest, RefusedOpensNameTheFileAndChangeNothing) {
  const std::string conf = (dir_ / "module.conf").string();
  const std::string text = FormatModuleConfig(SmallImx6());
  const auto appended_line = std::count(text.begin(), text.end(), '\n') + 1;
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas can't capture anything and receive the module
    // directory as their argument.
    void (*damage)(const fs::path& dir);
    std::string error;
  };
  // Both size cases start from files of 8192 bytes and miss by a single byte, one below and one
  // above, so the size must match exactly.
  const Case cases[] = {
      {"missing config", [](const fs::path& d) { fs::remove(d / "module.conf"); },
       conf + ": missing (not a module directory)"},
      {"damaged config",
       [](const fs::path& d) { std::ofstream(d / "module.conf", std::ios::app) << "speed = fast\n"; },
       conf + ":" + std::to_string(appended_line) + ": unknown key 'speed'"},
      {"missing user area", [](const fs::path& d) { fs::remove(d / "emmc-user.img"); },
       (dir_ / "emmc-user.img").string() + ": missing media file"},
      {"short boot partition", [](const fs::path& d) { fs::resize_file(d / "emmc-boot.img", 16 * 512 - 1); },
       (dir_ / "emmc-boot.img").string() + ": holds 8191 bytes, expected 8192"},
      {"long data area", [](const fs::path& d) { fs::resize_file(d / "bsp-data.img", 8193); },
       (dir_ / "bsp-data.img").string() + ": holds 8193 bytes, expected 8192"},
      {"lock file a link to another file",
       [](const fs::path& d) {
         // The target lies beside the module directory, outside the snapshot's own tree. An Open
         // that followed the link and wrote its pid would destroy this text.
         std::ofstream(d.parent_path() / "victim") << "precious";
         fs::remove(d / "module.lock");
         fs::create_symlink(d.parent_path() / "victim", d / "module.lock");
       },
       (dir_ / "module.lock").string() + ": is a link, not a file of the module"},
      {"lock file a FIFO",
       [](const fs::path& d) {
         // The old lock file has to go first, since mkfifo fails on a name that exists. Opening a
         // FIFO can block until the other end is opened, so the refusal must also come without
         // waiting.
         fs::remove(d / "module.lock");
         ASSERT_EQ(mkfifo((d / "module.lock").c_str(), 0644), 0);
       },
       (dir_ / "module.lock").string() + ": is not a file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path copy = temp_.path() / "copy";
    fs::remove_all(copy);
    // The intact copy is taken before the damage and moved back at the end, so each case starts
    // from a whole module with one defect.
    fs::copy(dir_, copy, fs::copy_options::recursive);
    k.damage(dir_);
    // Taken after the damage: the refused Open must leave the damaged state as it is, neither
    // repairing it nor adding files.
    const auto before = Snapshot(dir_);
    std::string error;
    EXPECT_FALSE(Module::Open(dir_, &error));
    EXPECT_EQ(error, k.error);
    EXPECT_EQ(Snapshot(dir_), before);
    // The target exists from the link case onward and is not removed between cases, so the FIFO
    // case checks it again.
    if (fs::exists(temp_.path() / "victim")) {
      EXPECT_EQ(FileBytes(temp_.path() / "victim"), "precious");
    }
    // A directory can't be renamed onto one that still has entries, so the damaged one is removed
    // first. The copy must return to dir_ because the expected messages name that path.
    fs::remove_all(dir_);
    fs::rename(copy, dir_);
  }
}

TEST_F(ModuleTest, OpenRefusesAMissingDirectory) {
  std::string error;
  EXPECT_FALSE(Module::Open(temp_.path() / "none", &error));
  const std::string dir = (temp_.path() / "none").string();
  EXPECT_EQ(error, dir + ": no such module directory (make one with nimbrel-sim create " + dir + " --soc imx6|imx7|vybrid)");
}

TEST_F(ModuleTest, EmmcIsDsk1AndItsWritesReachTheImage) {
  std::string error;
  auto module = Module::Open(dir_, &error);
  ASSERT_TRUE(module) << error;
  EXPECT_EQ(module->FindDevice(u"DSK1:"), module->emmc());
  Device* device = module->FindDevice(u"dsk1:");
  ASSERT_NE(device, nullptr);
  // Near misses: another digit, no colon, a trailing character and an empty name. Letter case may
  // differ, but the rest of the name must match in full.
  for (std::u16string_view other : {u"DSK0:", u"DSK1", u"DSK1:x", u""}) {
    EXPECT_EQ(module->FindDevice(other), nullptr);
  }
  uint8_t sector[512];
  // The pattern wraps at 256: index 36 gives 253, and index 37 gives 260, stored as 4.
  // Neighbouring bytes differ, so shifted data would not compare equal.
  for (size_t i = 0; i < sizeof(sector); ++i) sector[i] = static_cast<uint8_t>(i * 7 + 1);
  SG_REQ request{};
  request.sr_start = 3;
  request.sr_num_sec = 1;
  request.sr_num_sg = 1;
  request.sr_sglist[0] = {sector, sizeof(sector)};
  DWORD returned = 1, code = 1;
  ASSERT_TRUE(device->IoControl(IOCTL_DISK_WRITE, &request, sizeof(request), nullptr, 0, &returned, &code));
  // The image is read after Save while the module is still open, so the test doesn't depend on
  // when an unsaved write reaches the file.
  ASSERT_TRUE(module->Save(&error)) << error;
  // Sector 3 starts at byte 3 * 512 = 1536 and ends before 2048.
  EXPECT_EQ(FileBytes(dir_ / "emmc-user.img").substr(3 * 512, 512),
            std::string(reinterpret_cast<const char*>(sector), sizeof(sector)));
}

// Each board's preset makes the board's media, sized by its geometry, and
// only its devices.
TEST(ModuleBoards, EachBoardHasItsMediaAndDevices) {
  struct Case {
    SocKind soc;
    StorageKind storage;
    // The map works both ways: a listed image must exist with this size, and an image not listed
    // must be absent.
    std::map<std::string, uint64_t> files;  // medium image -> bytes
    bool emmc_device;
    bool flash_disk_device;
  };
  // The user area is 8388608 * 512 = 4294967296 bytes, which no 32-bit integer holds, hence the
  // ull suffix. The first NAND image comes to 4096 * 64 * 2160 = 566231040 bytes.
  const Case cases[] = {
      {SocKind::kImx6, StorageKind::kEmmc,
       {{"emmc-user.img", 8388608ull * 512}, {"emmc-boot.img", 8192 * 512}, {"bsp-data.img", 8192}}, true, false},
      // 4096 blocks of 64 raw pages of 2048 + 112 bytes: raw page p at p * 2160.
      {SocKind::kImx7, StorageKind::kNand, {{"nand.img", 4096ull * 64 * 2160}, {"bsp-data.img", 8192}}, false, true},
      {SocKind::kImx7, StorageKind::kEmmc,
       {{"emmc-user.img", 8388608ull * 512}, {"emmc-boot.img", 8192 * 512}, {"bsp-data.img", 8192}}, true, false},
      {SocKind::kVybrid, StorageKind::kNand, {{"nand.img", 2048ull * 64 * 2112}, {"bsp-data.img", 8192}}, false, true},
      {SocKind::kUnknown, StorageKind::kNone, {{"bsp-data.img", 8192}}, false, false},
  };
  const std::vector<std::string> every_image = {"emmc-user.img", "emmc-boot.img", "nand.img", "bsp-data.img"};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(SocKindName(k.soc)) + "-" + StorageKindName(k.storage));
    TempDir temp;
    const fs::path dir = temp.path() / "m";
    std::string error;
    ASSERT_TRUE(Module::Create(dir, PresetConfig(k.soc, k.storage), &error)) << error;
    for (const std::string& image : every_image) {
      const auto want = k.files.find(image);
      // This must be fatal, because file_size throws when the file is missing.
      ASSERT_EQ(fs::exists(dir / image), want != k.files.end()) << image;
      if (want != k.files.end()) {
        EXPECT_EQ(fs::file_size(dir / image), want->second) << image;
      }
    }
    if (k.files.count("nand.img") != 0) {
      // Stored inverted, an erased chip is all zeros and costs no disk.
      struct stat st {};
      ASSERT_EQ(stat((dir / "nand.img").c_str(), &st), 0);
      // The limit is 1 MiB of allocated space, against an apparent length of hundreds of millions
      // of bytes, so the image has to be sparse.
      EXPECT_LT(st.st_blocks * 512, 1 << 20);
    }
    auto module = Module::Open(dir, &error);
    ASSERT_TRUE(module) << error;
    EXPECT_EQ(module->emmc() != nullptr, k.emmc_device);
    EXPECT_EQ(module->FindDevice(u"DSK1:") != nullptr, k.emmc_device);
    EXPECT_EQ(module->FindDevice(u"DSK0:") != nullptr, k.flash_disk_device);
    EXPECT_EQ(module->medium(MediumKind::kNand) != nullptr, k.files.count("nand.img") != 0);
    EXPECT_TRUE(module->Save(&error)) << error;
  }
}

// Files a module keeps are never made anew by Create: what is left of a
// module may hold the only copy of someone's data.
TEST(ModuleCreate, RefusesADirectoryHoldingWhatAModuleKeeps) {
  for (const char* kept : {"emmc-user.img", "emmc-boot.img", "nand.img", "bsp-data.img", "registry.txt",
                           "partitions.txt"}) {
    SCOPED_TRACE(kept);
    TempDir temp;
    const fs::path dir = temp.path() / "m";
    nimbrel::testing::WriteHostFile(dir / kept, "precious");
    std::string error;
    // The i.MX6 preset keeps its data in eMMC images, yet a leftover nand.img is refused as well:
    // the check doesn't depend on which files the new module would use.
    EXPECT_FALSE(Module::Create(dir, PresetConfig(SocKind::kImx6), &error));
    EXPECT_EQ(error, dir.string() + ": holds " + kept + " but no module.conf (the remains of a module?); nothing "
                                                        "was changed");
    std::map<std::string, std::string> left = Snapshot(dir);
    left.erase("module.lock");  // the lock Create held while it looked
    EXPECT_EQ(left, (std::map<std::string, std::string>{{kept, "precious"}}));
  }
}

TEST(ModuleCreate, IsRefusedWhileTheDirectoryIsInUse) {
  TempDir temp;
  const fs::path dir = temp.path() / "m";
  std::string error;
  ASSERT_TRUE(Module::Create(dir, SmallImx6(), &error)) << error;
  auto held = Module::Open(dir, &error);
  ASSERT_TRUE(held) << error;
  // Without module.conf the "already holds a module" refusal can't apply. The images are still
  // there, so the expected message also shows that the lock is tried before the search for
  // remains.
  fs::remove(dir / "module.conf");
  EXPECT_FALSE(Module::Create(dir, SmallImx6(), &error));
  EXPECT_EQ(error, "module " + dir.string() + " is in use by this process (pid " + std::to_string(getpid()) + ")");
  EXPECT_FALSE(fs::exists(dir / "module.conf"));
}

TEST(ModuleCreate, DefaultModuleIsMadeOnceAndNeverOverWhatIsThere) {
  TempDir temp;
  // The parent "share" doesn't exist yet, so CreateDefault has to make it too.
  const fs::path dir = temp.path() / "share" / "module";
  ModuleLock made;
  std::string error;
  ASSERT_TRUE(Module::CreateDefault(dir, SmallImx6(), &made, &error)) << error;
  EXPECT_TRUE(made.valid());
  ModuleLock again;
  // Finding a module already there counts as success, but the lock stays invalid; that is how a
  // caller tells whether it was the maker.
  ASSERT_TRUE(Module::CreateDefault(dir, SmallImx6(), &again, &error)) << error;
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.parent_path()), fs::directory_iterator()), 1)
      << "no temporary module is left beside it";
  // The maker holds the module from its creation on: anyone else is refused
  // until the maker's own Open has taken the lock over and let it go.
  EXPECT_FALSE(Module::Open(dir, &error));
  EXPECT_EQ(error, "module " + dir.string() + " is in use by this process (pid " + std::to_string(getpid()) + ")");
  // Handing over the lock lets this Open succeed where the one just before was refused. The lock
  // then belongs to the module, and resetting the module releases it.
  auto module = Module::Open(dir, &error, MediaStorage::kFiles, std::move(made));
  EXPECT_TRUE(module) << error;
  EXPECT_FALSE(made.valid());
  module.reset();
  EXPECT_TRUE(Module::Open(dir, &error)) << error;
}

// A lock that is not the module's own is let go, and the module locked as
// usual.
TEST(ModuleCreate, OpenTakesOverOnlyItsOwnLock) {
  TempDir temp;
  std::string error;
  ModuleLock made;
  ASSERT_TRUE(Module::CreateDefault(temp.path() / "a", SmallImx6(), &made, &error)) << error;
  ASSERT_TRUE(Module::Create(temp.path() / "b", SmallImx6(), &error)) << error;
  auto b = Module::Open(temp.path() / "b", &error, MediaStorage::kFiles, std::move(made));
  EXPECT_TRUE(b) << error;
  // The module opened here is a temporary and closes at the end of the statement, whereas b is
  // still held, so the next Open of its directory must fail.
  EXPECT_TRUE(Module::Open(temp.path() / "a", &error)) << "the lock of a was let go: " << error;
  EXPECT_FALSE(Module::Open(temp.path() / "b", &error));
}

}  // namespace
}  // namespace nimbrel::sim
