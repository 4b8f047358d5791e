// What the module's file system cannot hold, through the built binaries on
// every board: names that differ only in case (the module does not tell
// them apart) and a volume whose files do not fit its partition fail the
// backup with their reason before an image is written, and an image that
// names one file twice is refused before the restore changes anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "run_process.h"
#include "sim/module.h"
#include "sim/module_config.h"
#include "test_files.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::HostTree;
using testing::ProcessResult;
using testing::ReadHostFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteHostFile;

struct Board {
  const char* name;
  sim::SocKind soc;
  sim::StorageKind storage;
  const char* volume;  // the file system's volume folder
};

// `text` as the UTF-16 bytes of an image's path field.
std::string Utf16(const std::string& text) {
  std::string bytes;
  for (char c : text) bytes += std::string{c, '\0'};
  return bytes;
}

class FileSystemLimits : public ::testing::TestWithParam<Board> {
 protected:
  void SetUp() override {
    module_ = temp_.path() / "module";
    std::string error;
    ASSERT_TRUE(sim::Module::Create(module_, sim::PresetConfig(GetParam().soc, GetParam().storage), &error)) << error;
    volume_ = module_ / "files" / GetParam().volume;
    // A session makes the partition table.
    ASSERT_EQ(Nimbrel({"/f"}).exit_code, 1);
  }
  ProcessResult Nimbrel(const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {NIMBREL_BINARY, "--module", module_.string(), "--ui", "text"};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return RunProcess(argv);
  }
  fs::path Image() const { return module_ / "files" / "USB HD" / "fs.img"; }
  std::string Volume() const { return "\\" + std::string(GetParam().volume); }
  // The command fails with exactly this reason as its last line.
  void ExpectFailure(const std::string& command, const std::string& reason) {
    ProcessResult run = Nimbrel({command});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string line = "nimbrel: " + command + " failed: section filesystem, format raw, file \\usb hd\\fs.img: " +
                             reason + "\n";
    ASSERT_GE(run.err.size(), line.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << run.err;
  }
  // The volume's partition made `sectors` long.
  void ShrinkPartition(int sectors) {
    const fs::path table = module_ / "partitions.txt";
    const std::string shrunk = std::regex_replace(
        ReadHostFile(table), std::regex("(\"Part00\" 0x0b [0-9]+) [0-9]+"), "$1 " + std::to_string(sectors));
    ASSERT_NE(shrunk, ReadHostFile(table));
    WriteHostFile(table, shrunk);
  }

  TempDir temp_;
  fs::path module_;
  fs::path volume_;
};

TEST_P(FileSystemLimits, NamesThatDifferOnlyInCaseFailTheBackupNamingTheSecond) {
  WriteHostFile(volume_ / "docs" / "Foo.txt", "upper");
  WriteHostFile(volume_ / "docs" / "foo.txt", "lower");
  ExpectFailure("/s filesystem,raw,\\USB HD\\fs.img", Volume() + "\\docs\\foo.txt cannot be reached");
  EXPECT_FALSE(fs::exists(Image()));
  // Folders too.
  fs::remove(volume_ / "docs" / "foo.txt");
  WriteHostFile(volume_ / "DOCS" / "other.txt", "other");
  ExpectFailure("/s filesystem,raw,\\USB HD\\fs.img", Volume() + "\\docs cannot be reached");
  EXPECT_FALSE(fs::exists(Image()));
}

// An image that names a file twice, as an older backup of such names did,
// would restore one file over the other.
TEST_P(FileSystemLimits, AnImageNamingAFileTwiceIsRefusedAndTheVolumeStays) {
  WriteHostFile(volume_ / "docs" / "Foo.txt", "upper");
  WriteHostFile(volume_ / "docs" / "goo.txt", "other");
  ASSERT_EQ(Nimbrel({"/s filesystem,raw,\\USB HD\\fs.img"}).exit_code, 1);
  std::string image = ReadHostFile(Image());
  const std::string second = Utf16(Volume() + "\\docs\\goo.txt");
  const size_t at = image.find(second);
  ASSERT_NE(at, std::string::npos);
  image.replace(at, second.size(), Utf16(Volume() + "\\docs\\foo.txt"));
  WriteHostFile(Image(), image);
  WriteHostFile(volume_ / "docs" / "Foo.txt", "changed");
  const std::map<std::string, std::string> before = HostTree(volume_);
  ExpectFailure("/u filesystem,raw,\\USB HD\\fs.img",
                "file-system image file " + Volume() + "\\docs\\foo.txt is named twice (names that differ only in case "
                                                       "are one name)");
  EXPECT_EQ(HostTree(volume_), before);
}

// The restore measures the files against the partition; so does the
// backup, before it writes anything. A volume filled to the byte fits.
TEST_P(FileSystemLimits, AVolumeFilledPastItsPartitionFailsTheBackup) {
  ShrinkPartition(16);
  WriteHostFile(volume_ / "a.bin", std::string(8000, 'a'));
  WriteHostFile(volume_ / "docs" / "b.bin", std::string(193, 'b'));
  ExpectFailure("/s filesystem,raw,\\USB HD\\fs.img",
                Volume() + ": its files take 8193 bytes, more than partition Part00 holds (8192 bytes)");
  EXPECT_FALSE(fs::exists(Image()));

  WriteHostFile(volume_ / "docs" / "b.bin", std::string(192, 'b'));
  const std::map<std::string, std::string> full = HostTree(volume_);
  ProcessResult run = Nimbrel({"/s filesystem,raw,\\USB HD\\fs.img"});
  ASSERT_EQ(run.exit_code, 1) << run.err;
  fs::remove_all(volume_ / "docs");
  run = Nimbrel({"/u filesystem,raw,\\USB HD\\fs.img"});
  ASSERT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(HostTree(volume_), full);
}

INSTANTIATE_TEST_SUITE_P(EveryBoard, FileSystemLimits,
                         ::testing::Values(Board{"imx6", sim::SocKind::kImx6, sim::StorageKind::kEmmc, "Hard Disk"},
                                           Board{"imx7_emmc", sim::SocKind::kImx7, sim::StorageKind::kEmmc, "Hard Disk"},
                                           Board{"imx7_nand", sim::SocKind::kImx7, sim::StorageKind::kNand, "FlashDisk"},
                                           Board{"vybrid", sim::SocKind::kVybrid, sim::StorageKind::kNand,
                                                 "FlashDisk"}),
                         [](const ::testing::TestParamInfo<Board>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel
