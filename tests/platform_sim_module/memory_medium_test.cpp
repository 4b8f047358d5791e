/*
 * Tests what a medium held in memory does beyond the contract all media share: going back to a
 * checkpoint, loading an image file it then leaves alone, naming the reason a load fails, and
 * serving a whole module. The tests read the content back in full and compare it with a snapshot
 * or a hand-built model. Host images are read directly from their files, so a write that slipped
 * through the medium would show.
 */
#include "sim/memory_medium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/module.h"
#include "test_files.h"

namespace nimbrel::sim {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::ReadHostFile;
using nimbrel::testing::TempDir;

constexpr uint64_t kSize = 5 * MemoryMedium::kPageBytes + 100;  // the last page is partial

// The step 31 is odd, so the bytes, which wrap at 256, repeat only after 256 of them; a range read
// back a few bytes off does not match. Seed 3 gives 3, 34, 65.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
  return bytes;
}

std::vector<uint8_t> ReadAll(MemoryMedium& medium) {
  std::vector<uint8_t> bytes(medium.size());
  EXPECT_TRUE(medium.Read(0, bytes.data(), bytes.size()));
  return bytes;
}

struct Span {
  uint64_t offset;
  size_t length;
};

// Writes inside one page, across page boundaries, the whole medium, the end.
const Span kWrites[] = {{0, 1}, {10, 100}, {4090, 12}, {4096, 4096}, {3 * 4096 - 1, 4098}, {kSize - 100, 100}, {0, kSize}};

// Reads, writes, ranges outside the medium, zeroing, flush and close are
// the medium contract (medium_contract_test.cpp), run on this medium too.

TEST(MemoryMediumTest, RewindGivesBackTheContentOfTheCheckpoint) {
  MemoryMedium medium(kSize);
  const std::vector<uint8_t> before = Pattern(6000, 3);
  ASSERT_TRUE(medium.Write(2000, before.data(), before.size()));
  // The content is not all zeros here, so a rewind that merely cleared the medium would fail.
  medium.Checkpoint();
  const std::vector<uint8_t> at_checkpoint = ReadAll(medium);
  // The writes pile up without a rewind between them; the one at 3 * 4096 - 1 takes the last byte
  // of a page, a whole page and the first byte of the next.
  for (const Span& span : kWrites) {
    const std::vector<uint8_t> bytes = Pattern(span.length, 0x5A);
    ASSERT_TRUE(medium.Write(span.offset, bytes.data(), bytes.size()));
  }
  medium.Rewind();
  EXPECT_EQ(ReadAll(medium), at_checkpoint);
  // The checkpoint holds for the next run too.
  ASSERT_TRUE(medium.Write(4096, before.data(), 1));
  // This time a single byte differs: offset 4096 held 211 (3 + 2096 * 31, modulo 256) and the
  // write made it 3.
  medium.Rewind();
  EXPECT_EQ(ReadAll(medium), at_checkpoint);
}

TEST(MemoryMediumTest, LoadReadsASparseImageAndNeverWritesIt) {
  TempDir temp;
  const fs::path image = temp / "medium.img";
  std::string expected(kSize, '\0');
  {
    const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the size without writing data, so what the two pwrite calls below skip reads
    // as zeros, as in the expected text.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
    for (const Span& span : {Span{5, 3}, Span{3 * 4096 + 7, 5000}}) {
      const std::string bytes(span.length, 'x');
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(span.offset)), static_cast<ssize_t>(span.length));
      expected.replace(span.offset, span.length, bytes);
    }
    close(fd);
  }
  std::string error;
  auto medium = MemoryMedium::Load(image, kSize, &error);
  ASSERT_TRUE(medium) << error;
  const std::vector<uint8_t> loaded = ReadAll(*medium);
  EXPECT_EQ(std::string(loaded.begin(), loaded.end()), expected);
  ASSERT_TRUE(medium->Write(0, "changed", 7));
  ASSERT_TRUE(medium->Flush());
  EXPECT_EQ(ReadHostFile(image), expected);
}

TEST(MemoryMediumTest, LoadNamesTheFileAndTheProblem) {
  TempDir temp;
  nimbrel::testing::WriteHostFile(temp / "short.img", "abc");
  fs::create_directories(temp / "folder.img");
  const struct {
    const char* file;
    std::string problem;
  } cases[] = {
      {"missing.img", ": missing media file"},
      {"short.img", ": holds 3 bytes, expected 4"},
      {"folder.img", ": not a regular file"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(MemoryMedium::Load(temp / c.file, 4, &error), nullptr);
    EXPECT_EQ(error, (temp / c.file).string() + c.problem);
  }
}

TEST(MemoryMediumTest, ModuleWithMediaInMemoryLeavesItsImagesAsTheyWere) {
  TempDir temp;
  const fs::path dir = temp / "m";
  ModuleConfig config = PresetConfig(SocKind::kImx6);
  config.emmc_user_sectors = 64;
  config.emmc_boot_sectors = 8;
  std::string error;
  ASSERT_TRUE(Module::Create(dir, config, &error)) << error;
  // Taken before the module opens, since a created data area already holds content and cannot be
  // compared with zeros.
  const std::string data_area = ReadHostFile(dir / DescribeMedium(MediumKind::kDataArea).file);
  auto module = Module::Open(dir, &error, MediaStorage::kMemory);
  ASSERT_TRUE(module) << error;
  // The data area's header was loaded.
  uint8_t header[16];
  ASSERT_TRUE(module->data_area().Read(0, header, sizeof(header)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header), sizeof(header)), data_area.substr(0, 16));
  for (Medium* medium : {&module->user_area(), &module->boot_partition(), &module->data_area()}) {
    ASSERT_TRUE(medium->Write(0, "written", 7));
  }
  ASSERT_TRUE(module->Save(&error)) << error;
  // Closing comes before the comparison so that a write made at close would be caught as well.
  module.reset();
  EXPECT_EQ(ReadHostFile(dir / DescribeMedium(MediumKind::kUserArea).file), std::string(64 * 512, '\0'));
  EXPECT_EQ(ReadHostFile(dir / DescribeMedium(MediumKind::kBootPartition).file), std::string(8 * 512, '\0'));
  EXPECT_EQ(ReadHostFile(dir / DescribeMedium(MediumKind::kDataArea).file), data_area);
}

}  // namespace
}  // namespace nimbrel::sim
