// Backup and update of the registry and the config block through the built
// nimbrel binary, with the media set up and read back through nimbrel-sim,
// in both boot flows; and what nimbrel-sim inspect says about the result.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "run_process.h"

namespace nimbrel::testing {
namespace {

using Bytes = std::string;  // raw bytes, as the processes pass them

// Runs the built programs as separate processes on a module kept in a temporary directory, which
// carries the state from one process to the next. The simulator creates the module, puts raw bytes
// on a medium and reads them back, while the program under test performs one command a run. A test
// sets up sectors, saves them to an image, spoils or changes the medium, restores the image, and
// compares bytes. It also matches the simulator's inspection text literally, so a change of
// wording there breaks these tests.
constexpr size_t kSector = 512;
constexpr size_t kCopyBytes = 0x4000 * kSector;
constexpr size_t kBlockBytes = 0xFC00;

Bytes Pattern(size_t size, unsigned seed) {
  Bytes bytes(size, '\0');
  // Since 512 * 11 is a multiple of 256, the first term repeats in every sector; the second shifts
  // each sector by 5 so that a misplaced one shows. With seed 1, byte 0 is 1 and byte 512 is 6.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 11 + i / 512 * 5 + seed);
  return bytes;
}

Bytes RegistryCopy(const char* marker, uint8_t number, unsigned seed) {
  Bytes copy = Pattern(kCopyBytes, seed);
  std::memcpy(copy.data(), marker, 4);
  // The braces make a four-byte string with its zeros kept: the number in the low byte of a
  // little-endian word. Replacing four bytes with four leaves the size alone.
  copy.replace(4, 4, std::string{static_cast<char>(number), 0, 0, 0});
  return copy;
}

// Lower case without leading zeros, as the inspection text prints numbers; the same form serves
// for command arguments.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

class RoundTrip : public ::testing::TestWithParam<bool> {
 protected:
  RoundTrip() : dir_(temp_.path() / "module") {
    std::vector<std::string> create = {NIMBREL_SIM_BINARY, "create", dir_.string(), "--soc", "imx6"};
    if (GetParam()) create.push_back("--boot-partition");
    EXPECT_EQ(RunProcess(create).exit_code, 0);
  }

  // Written out here instead of taken from the layout header, so a change to the layout shows up
  // as a failing test.
  uint64_t base() const { return GetParam() ? 2 : 0x600; }
  std::filesystem::path Images() const { return dir_ / "files" / "USB HD" / "IMAGES"; }

  // Returns the exit code, where 1 is success and 0 failure, the reverse of the usual shell rule.
  // The result is kept in last_ so that a failed assertion can print the error output.
  int Nimbrel(const std::string& command) {
    last_ = RunProcess({NIMBREL_BINARY, "--module", dir_.string(), "--ui", "text", command});
    return last_.exit_code;
  }
  // The bytes go in through the process's standard input, so zeros in them are kept.
  void Write(const char* medium, uint64_t offset, const Bytes& bytes) {
    EXPECT_EQ(RunProcess({NIMBREL_SIM_BINARY, "write", dir_.string(), medium, Hex(offset)}, bytes).exit_code, 0);
  }
  Bytes Read(const char* medium, uint64_t offset, size_t size) {
    ProcessResult run = RunProcess({NIMBREL_SIM_BINARY, "read", dir_.string(), medium, Hex(offset), Hex(size)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
  // A file that cannot be opened gives an empty string, so a missing image fails the comparison
  // and does not throw.
  Bytes FileOf(const std::string& name) {
    std::ifstream in(Images() / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string Inspect() {
    ProcessResult run = RunProcess({NIMBREL_SIM_BINARY, "inspect", dir_.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }

  // Must stay ahead of dir_, whose initialiser uses its path.
  TempDir temp_;
  std::filesystem::path dir_;
  ProcessResult last_;
};

INSTANTIATE_TEST_SUITE_P(BothBootFlows, RoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

TEST_P(RoundTrip, RegistryBackupTakesTheChosenCopyAndAnUpdateRestoresIt) {
  const Bytes a = RegistryCopy("GERK", 7, 1);
  const Bytes b = RegistryCopy("HERK", 5, 2);
  Write("user", base() * kSector, a);
  Write("user", (base() + 0x4000) * kSector, b);
  const std::string places = "registry copy A:    user area sector " + Hex(base()) + ": marker GERK, number 0x7\n" +
                             "registry copy B:    user area sector " + Hex(base() + 0x4000) +
                             ": marker HERK, number 0x5\n" + "registry backup:    copy B\n";
  EXPECT_NE(Inspect().find(places), std::string::npos) << Inspect();

  ASSERT_EQ(Nimbrel("/su registry,raw,\\USB HD\\IMAGES\\reg.i6r"), 1) << last_.err;
  const Bytes saved = FileOf("reg.i6r");
  ASSERT_EQ(saved.size(), kCopyBytes + kSector);
  EXPECT_TRUE(saved == b + Bytes(kSector, '\0'));

  // Both copies invalid, then the update writes copy A and clears copy B.
  ASSERT_EQ(Nimbrel("/cu"), 1) << last_.err;
  ASSERT_EQ(Nimbrel("/u registry,raw,\\USB HD\\IMAGES\\reg.i6r"), 1) << last_.err;
  // Copy A now carries what was saved from B, marker HERK included; the marker does not tie data
  // to a place.
  EXPECT_TRUE(Read("user", base() * kSector, kCopyBytes) == b);
  Bytes clearedB = b;
  // Only the first sector is gone. The rest of B came through both the clear and the update.
  std::fill(clearedB.begin(), clearedB.begin() + kSector, '\0');
  EXPECT_TRUE(Read("user", (base() + 0x4000) * kSector, kCopyBytes) == clearedB);
  EXPECT_NE(Inspect().find("registry copy A:    user area sector " + Hex(base()) + ": marker HERK, number 0x5\n" +
                           "registry copy B:    user area sector " + Hex(base() + 0x4000) +
                           ": invalid (marker 0x00000000)\n" + "registry backup:    copy A\n"),
            std::string::npos);
}

TEST_P(RoundTrip, ConfigBlockBackupAndUpdateMoveTheSameSectors) {
  const char* medium = GetParam() ? "boot" : "user";
  // The preset boot partition holds 8192 sectors: the block ends one sector before its end.
  const uint64_t first = GetParam() ? 8192 - 0x7F : 0x504;
  const Bytes block = Pattern(kBlockBytes, 3);
  Write(medium, first * kSector, block);
  ASSERT_EQ(Nimbrel("/su configblock,raw,\\USB HD\\IMAGES\\block.cfg"), 1) << last_.err;
  // The file puts a 16-byte header before the sectors. The update must strip it again, or the
  // comparison below would be off by 16 bytes.
  EXPECT_TRUE(FileOf("block.cfg") == "KVLIMXCFGBLK1.00" + block);

  // Zeroed first, so that the bytes found afterwards can only come from the update.
  Write(medium, first * kSector, Bytes(kBlockBytes, '\0'));
  ASSERT_EQ(Nimbrel("/u configblock,raw,\\USB HD\\IMAGES\\block.cfg"), 1) << last_.err;
  EXPECT_TRUE(Read(medium, first * kSector, kBlockBytes) == block);
  const std::string place = std::string("config block:       ") + (GetParam() ? "boot partition" : "user area") +
                            " sector " + Hex(first) + ": header ";
  EXPECT_NE(Inspect().find(place), std::string::npos);
}

TEST_P(RoundTrip, FileSystemBackupAndRestoreGoThroughTheStoreOfTheEmmc) {
  const std::filesystem::path volume = dir_ / "files" / "Hard Disk";
  std::filesystem::create_directories(volume / "sub");
  // The temporary stream closes at the end of the statement, so the data is in the file before the
  // next process starts.
  std::ofstream(volume / "sub" / "a.txt", std::ios::binary) << "hello";
  ASSERT_EQ(Nimbrel("/su filesystem,raw,\\USB HD\\IMAGES\\fs.i6f"), 1) << last_.err;
  std::filesystem::remove_all(volume / "sub");
  ASSERT_EQ(Nimbrel("/u filesystem,raw,\\USB HD\\IMAGES\\fs.i6f"), 1) << last_.err;
  std::ifstream in(volume / "sub" / "a.txt", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "hello");
  // The figures agree: 0x7b0000 sectors of 512 bytes are 0xf6000000 bytes, or 3936 MiB, and the 5
  // bytes used are the restored "hello".
  EXPECT_NE(Inspect().find("partition:          DSK1: Part00: sectors 0x50000..0x7fffff, 0xf6000000 bytes (3936 MiB), "
                           "type 0x0b, volume \\Hard Disk, 0x5 bytes (5 bytes) used\n"),
            std::string::npos)
      << Inspect();
}

TEST_P(RoundTrip, AFailedBackupLeavesNoFile) {
  // The failing code is an option of create, so the fixture's module is removed and made again.
  std::filesystem::remove_all(dir_);
  std::vector<std::string> create = {NIMBREL_SIM_BINARY, "create", dir_.string(), "--soc", "imx6",
                                     "--fail-disk-code", "0x80002004"};
  if (GetParam()) create.push_back("--boot-partition");
  ASSERT_EQ(RunProcess(create).exit_code, 0);
  EXPECT_EQ(Nimbrel("/su registry,raw,\\USB HD\\IMAGES\\reg.i6r"), 0);
  EXPECT_FALSE(std::filesystem::exists(Images() / "reg.i6r"));
  // The config block backup meets the failing code only in the boot flow. In the user-area flow it
  // succeeds, and its file must exist.
  EXPECT_EQ(Nimbrel("/su configblock,raw,\\USB HD\\IMAGES\\block.cfg"), GetParam() ? 0 : 1);
  EXPECT_EQ(std::filesystem::exists(Images() / "block.cfg"), !GetParam());
}

TEST_P(RoundTrip, InspectShowsWhatTheBootAreaWritersLeft) {
  // An SPL of 0x1000 bytes (boot data at 0x907420, image length 0x1400) and
  // an SPL-flow bootloader with a legacy header named "lab", 0x1234 data bytes.
  Bytes spl = Pattern(0x1000, 4);
  // Explicit lengths are needed in these replacements, since a literal with zero bytes in it would
  // otherwise end at the first one.
  spl.replace(0, 4, "\xD1\x00\x20\x40", 4);
  spl.replace(16, 4, "\x20\x74\x90\x00", 4);
  // 0x1400 counts 0x400 bytes that the file does not hold, which leaves the 0x1000 reported below.
  spl.replace(0x24, 4, "\x00\x14\x00\x00", 4);
  Bytes loader = Pattern(0x2000, 5);
  loader.replace(0, 4, "\x27\x05\x19\x56", 4);
  loader.replace(12, 4, "\x00\x00\x12\x34", 4);
  loader.replace(32, 4, "lab\0", 4);
  std::ofstream(Images() / "spl", std::ios::binary) << spl;
  std::ofstream(Images() / "u-boot.spl", std::ios::binary) << loader;
  ASSERT_EQ(Nimbrel("/u spl,raw,\\USB HD\\IMAGES\\spl"), 1) << last_.err;
  ASSERT_EQ(Nimbrel("/u bootloader,spl,\\USB HD\\IMAGES\\u-boot.spl"), 1) << last_.err;
  const std::string area = GetParam() ? "boot partition" : "user area";
  // No raw bootloader was written, yet its line counts data from sector 7 on. The SPL's 8 sectors
  // cover 2 to 9, so 3 of them count, and the loader's 0x2000 bytes add 16: 19, or 0x13.
  const std::string expected =
      "spl:                " + area + " sector 0x2: i.MX vector table, boot data 0x00907420, image length " +
      "0x1400 bytes (5 KiB), SPL 0x1000 bytes (4 KiB)\n" +
      "bootloader:         " + area + " sector 0x7: 0x13 of 0x4f9 sectors hold data (an image's bytes from file " +
      "offset 0xe00; its mark is not stored)\n" +
      "spl bootloader:     " + area + " sector 0x8a: legacy image 'lab', 0x1234 bytes (4660 bytes) of data\n";
  EXPECT_NE(Inspect().find(expected), std::string::npos) << Inspect();
}

}  // namespace
}  // namespace nimbrel::testing
