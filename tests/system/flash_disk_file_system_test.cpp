// The file-system section of both NAND boards through the built binaries:
// files put into the flash disk's volume (the host folder files/FlashDisk)
// are backed up into an image whose header, store, partition record and
// entries are checked byte by byte, restored onto a changed volume after a
// registry clearing in the same run (the i.MX7 holds the flash disk off
// around it), and a damaged image is refused with its reason, leaving the
// volume as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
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

uint64_t Le(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= uint64_t{static_cast<uint8_t>(bytes.at(at + i))} << (8 * i);
  return value;
}

// A UTF-16 field of `bytes` bytes: the text, then zeros.
std::string Utf16Field(const std::string& text, size_t bytes) {
  std::string field(bytes, '\0');
  for (size_t i = 0; i < text.size(); ++i) field[2 * i] = text[i];
  return field;
}

struct Board {
  const char* name;
  sim::SocKind soc;
  // The disk's 512-byte sectors: on the i.MX7 the allocation area of the
  // 512 MiB layout, blocks 33 to 4095; on the Vybrid the blocks above the
  // 64 MiB raw region, 513 to 2047 (128 KiB blocks, 256 sectors each).
  uint64_t store_sectors;
};

class FlashDiskFileSystem : public ::testing::TestWithParam<Board> {
 protected:
  void SetUp() override {
    module_ = temp_.path() / "module";
    std::string error;
    ASSERT_TRUE(sim::Module::Create(module_, sim::PresetConfig(GetParam().soc), &error)) << error;
    volume_ = module_ / "files" / "FlashDisk";
  }
  ProcessResult Nimbrel(const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {NIMBREL_BINARY, "--module", module_.string(), "--ui", "text"};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return RunProcess(argv);
  }
  fs::path Usb(const char* name) const { return module_ / "files" / "USB HD" / name; }
  std::string Partitions() const { return ReadHostFile(module_ / "partitions.txt"); }
  std::string PartitionLine() const {
    return "\"DSK0:\" \"Part00\" 0x0b 0 " + std::to_string(GetParam().store_sectors) + " mounted \"\\\\FlashDisk\"\n";
  }
  // The volume the tests back up: a folder with a file of 20000 bytes (three
  // pieces of the copy) and a file at the top.
  std::string PutFiles() {
    std::string big(20000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    WriteHostFile(volume_ / "docs" / "a.bin", big);
    WriteHostFile(volume_ / "z.txt", "last entry");
    return big;
  }
  // A backup into a new file of the USB folder.
  std::string BackUp(const char* name = "fs.img") {
    ProcessResult run = Nimbrel({"/s filesystem,raw,\\USB HD\\" + std::string(name)});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    return ReadHostFile(Usb(name));
  }

  TempDir temp_;
  fs::path module_;
  fs::path volume_;
};

TEST_P(FlashDiskFileSystem, AFreshModuleHasOnePartitionOverTheDisk) {
  ASSERT_EQ(Nimbrel({"/f"}).exit_code, 1);  // a session makes the table
  EXPECT_EQ(Partitions(),
            "# Partitions of the module's stores: store, partition, type, first sector, sectors,\n"
            "# mounted or dismounted, volume folder.\n" +
                PartitionLine());
}

TEST_P(FlashDiskFileSystem, BackupRecordsTheStoreThePartitionAndEveryEntry) {
  const std::string big = PutFiles();
  const std::string image = BackUp();
  const size_t entries = 344 + 296;
  ASSERT_EQ(image.size(), entries + 4 * 560 + 20000 + 10);

  // Header: magic, version, size, the fixed words, TFAT asked by the profile,
  // the profile's folder.
  EXPECT_EQ(image.substr(0, 4), "HSXK");
  const uint64_t fixed[] = {2, 344, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1};
  for (size_t i = 0; i < std::size(fixed); ++i) EXPECT_EQ(Le(image, 4 + 4 * i, 4), fixed[i]) << i;
  EXPECT_EQ(image.substr(36, 64), Utf16Field("FlashDisk", 64));
  // The store: its size, its device, sectors, 512 bytes a sector, no room
  // left, one partition.
  EXPECT_EQ(Le(image, 100, 4), 240u);
  EXPECT_EQ(image.substr(104, 16), Utf16Field("DSK0:", 16));
  EXPECT_EQ(Le(image, 100 + 176, 8), GetParam().store_sectors);
  EXPECT_EQ(Le(image, 100 + 184, 4), 512u);
  EXPECT_EQ(Le(image, 100 + 192, 8), 0u);
  EXPECT_EQ(Le(image, 100 + 200, 8), 0u);
  EXPECT_EQ(Le(image, 100 + 228, 4), 1u);
  EXPECT_EQ(Le(image, 340, 4), 0u);
  // The partition: used bytes, name, volume, the rest of the store, FAT32.
  EXPECT_EQ(Le(image, 344, 4), 20010u);
  EXPECT_EQ(image.substr(344 + 4, 64), Utf16Field("Part00", 64));
  EXPECT_EQ(image.substr(344 + 132, 128), Utf16Field("\\FlashDisk", 128));
  EXPECT_EQ(Le(image, 344 + 264, 8), UINT64_MAX);
  EXPECT_EQ(Le(image, 344 + 292, 1), 0x0Bu);

  // Entries depth first in listing order, each file followed by its bytes.
  struct Entry {
    const char* path;
    uint32_t attributes;
    std::string content;
  };
  const Entry expected[] = {{"\\FlashDisk", 0x10, ""},
                            {"\\FlashDisk\\docs", 0x10, ""},
                            {"\\FlashDisk\\docs\\a.bin", 0x80, big},
                            {"\\FlashDisk\\z.txt", 0x80, "last entry"}};
  size_t at = entries;
  for (const Entry& e : expected) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(Le(image, at, 4) & 0x10, e.attributes & 0x10);
    EXPECT_EQ(Le(image, at + 28, 4), 0u);
    EXPECT_EQ(Le(image, at + 32, 4), e.content.size());
    EXPECT_EQ(image.substr(at + 40, 520), Utf16Field(e.path, 520));
    EXPECT_EQ(image.substr(at + 560, e.content.size()), e.content);
    at += 560 + e.content.size();
  }
}

TEST_P(FlashDiskFileSystem, RestoreRecreatesThePartitionAndBringsTheFilesBack) {
  PutFiles();
  const fs::file_time_type written = fs::last_write_time(volume_ / "docs" / "a.bin");
  const std::map<std::string, std::string> before = HostTree(volume_);
  BackUp();

  // The volume changes; a registry clearing runs first in the same batch.
  fs::remove_all(volume_ / "docs");
  WriteHostFile(volume_ / "z.txt", "changed");
  WriteHostFile(volume_ / "new" / "junk", "junk");
  ProcessResult run = Nimbrel({"/c", "/u filesystem,raw,\\USB HD\\fs.img"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("nimbrel: filesystem updated from \\usb hd\\fs.img (22890 bytes)\n"), std::string::npos)
      << run.err;

  EXPECT_EQ(HostTree(volume_), before);
  // Times are kept to the 100 ns of a FILETIME.
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  EXPECT_EQ(std::chrono::floor<Ticks>(fs::last_write_time(volume_ / "docs" / "a.bin")),
            std::chrono::floor<Ticks>(written));
  EXPECT_EQ(Partitions().substr(Partitions().find("\"DSK0:\"")), PartitionLine());
  // A second backup gives the big file's record (but its object id) and
  // bytes again; folders get new times, as the restore makes them anew.
  const std::string first = ReadHostFile(Usb("fs.img"));
  const std::string again = BackUp("again.img");
  ASSERT_EQ(again.size(), first.size());
  const size_t file_record = 344 + 296 + 2 * 560;
  EXPECT_TRUE(again.compare(file_record, 36, first, file_record, 36) == 0);
  EXPECT_TRUE(again.compare(file_record + 40, 520 + 20000, first, file_record + 40, 520 + 20000) == 0);
}

TEST_P(FlashDiskFileSystem, ADamagedImageIsRefusedAndTheVolumeStaysAsItWas) {
  PutFiles();
  const std::string image = BackUp();
  WriteHostFile(volume_ / "z.txt", "changed");
  const std::map<std::string, std::string> before = HostTree(volume_);
  const std::string table = Partitions();

  struct Case {
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {image.substr(0, 344 + 296 + 3 * 560 + 100), "file-system image file \\FlashDisk\\docs\\a.bin is cut short"},
      {image.substr(0, 300), "not a file-system image (shorter than its 344-byte header)"},
      {image + std::string(40, '\0') + Utf16Field("\\Elsewhere", 520), "file-system image has bytes after its last partition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteHostFile(Usb("bad.img"), c.bytes);
    ProcessResult run = Nimbrel({"/u filesystem,raw,\\USB HD\\bad.img"});
    EXPECT_EQ(run.exit_code, 0);
    const std::string line = "nimbrel: /u filesystem,raw,\\USB HD\\bad.img failed: section filesystem, format raw, "
                             "file \\usb hd\\bad.img: " + c.reason + "\n";
    ASSERT_GE(run.err.size(), line.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line);
    EXPECT_EQ(HostTree(volume_), before);
    EXPECT_EQ(Partitions(), table);
  }
}

TEST_P(FlashDiskFileSystem, InspectListsTheFlashDiskPartition) {
  PutFiles();
  ASSERT_EQ(Nimbrel({"/f"}).exit_code, 1);
  char last[32];
  std::snprintf(last, sizeof last, "0x%llx", static_cast<unsigned long long>(GetParam().store_sectors - 1));
  ProcessResult text = RunProcess({NIMBREL_SIM_BINARY, "inspect", module_.string()});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const std::string line = "partition:          DSK0: Part00: sectors 0x0.." + std::string(last);
  ASSERT_NE(text.out.find(line), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(", type 0x0b, volume \\FlashDisk, 0x4e2a bytes (20010 bytes) used\n", text.out.find(line)),
            std::string::npos)
      << text.out;
  ProcessResult json = RunProcess({NIMBREL_SIM_BINARY, "inspect", module_.string(), "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const std::string object = "\"store\": \"DSK0:\", \"partition\": \"Part00\", \"first_sector\": 0, \"sectors\": " +
                             std::to_string(GetParam().store_sectors) +
                             ", \"type\": 11, \"volume\": \"\\\\FlashDisk\", \"mounted\": true, \"used_bytes\": 20010";
  EXPECT_NE(json.out.find(object), std::string::npos) << json.out;
}

INSTANTIATE_TEST_SUITE_P(NandBoards, FlashDiskFileSystem,
                         ::testing::Values(Board{"imx7_nand", sim::SocKind::kImx7, 4063 * 256},
                                           Board{"vybrid_nand", sim::SocKind::kVybrid, 1535 * 256}),
                         [](const ::testing::TestParamInfo<Board>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel
