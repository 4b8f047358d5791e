// verify of the registry and the file system against the tool's own backups:
// the registry copy the OS would load (eMMC) or the kernel's image (i.MX7
// NAND), and each volume's folders and files.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "ce/storage_api.h"
#include "lab_tools.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own module in its own temporary directory. Tests change the module through
// nimbrel or by writing host files, then have the simulator's verify compare it with a file in the
// module's IMAGES folder.
class VerifyTest : public ::testing::Test {
 protected:
  // The options follow the module path on the simulator's command line. ASSERT_EQ needs a void
  // function, and a failure here leaves only Create, so the test body still goes on.
  void Create(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"create", module_};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(Sim(args).exit_code, 0);
  }
  // Takes a bare file name, because images_ is the host side of \USB HD\IMAGES: a backup that
  // nimbrel saves there can be verified by the same name. Exit code 0 means equal, 1 means a
  // difference, which the last output line names.
  ProcessResult Verify(const char* section, const std::string& file) {
    return Sim({"verify", module_, section, (images_ / file).string()});
  }
  // Must stay declared before module_ and images_: members are initialized in declaration order,
  // and both of their initializers call temp_.path().
  TempDir temp_;
  std::string module_ = (temp_.path() / "module").string();
  fs::path images_ = temp_.path() / "module" / "files" / "USB HD" / "IMAGES";
};

// After a save the backup holds the copy the OS loads; the next save gives
// the copy the OS loads a new (lower) number.
TEST_F(VerifyTest, EmmcRegistryIsTheCopyTheOsLoads) {
  Create({"--soc", "imx6", "--emmc-user-sectors", "0x100000"});
  // Both commands run in one session, so the backup is taken after /f has done its work. Exit code
  // 1 is what these tests expect of a nimbrel run that succeeded.
  ASSERT_EQ(Nimbrel(module_, {"/f", "/s registry,raw,\\USB HD\\IMAGES\\reg.i6r"}).exit_code, 1);
  const ProcessResult same = Verify("registry", "reg.i6r");
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "  registry copy A (user area sector 0x600): 8388608 bytes equal\nthe registry section holds " +
                          (images_ / "reg.i6r").string() + "\n");
  // A second session changes the registry on the module, while reg.i6r stays as it was and so
  // becomes stale.
  ASSERT_EQ(Nimbrel(module_, {"/f"}).exit_code, 1);
  const ProcessResult other = Verify("registry", "reg.i6r");
  EXPECT_EQ(other.exit_code, 1);
  // Sector 0x600 times 512 bytes is 0xc0000, so byte 4 of the copy lies at 0xc0004. The module's
  // value comes first: 0xf7 is lower than the 0xfb in the backup.
  EXPECT_EQ(LastLine(other.out),
            "differs: registry copy A (user area sector 0x600): byte 4 (user area offset 0xc0004) is 0xf7, the file "
            "has 0xfb");
  // 0x7FFFFF is 8388607, one byte less than a copy. The shortage is what gets reported, not a
  // differing byte.
  WriteHostFile(images_ / "short.i6r", std::string(0x7FFFFF, '\0'));
  EXPECT_EQ(LastLine(Verify("registry", "short.i6r").out),
            "differs: the file is shorter than a registry copy (8388608 bytes)");
}

TEST_F(VerifyTest, NandRegistryIsTheKernelsImage) {
  Create({"--soc", "imx7"});
  ASSERT_EQ(Nimbrel(module_, {"/s registry,raw,\\USB HD\\IMAGES\\reg.i7r"}).exit_code, 1);
  const std::string image = ReadHostFile(images_ / "reg.i7r");
  // Stops the test before image[100] and changed[100] are indexed in too short a string.
  ASSERT_GT(image.size(), 100u);
  EXPECT_EQ(Verify("registry", "reg.i7r").exit_code, 0);
  std::string changed = image;
  // XOR with a nonzero mask changes the byte whatever its value, so the test need not know the
  // registry's content.
  changed[100] ^= 0x20;
  WriteHostFile(images_ / "changed.i7r", changed);
  const ProcessResult other = Verify("registry", "changed.i7r");
  EXPECT_EQ(other.exit_code, 1);
  char expected[128];
  // The expected text is built from the bytes at hand. The casts to unsigned char prevent sign
  // extension, which could print a byte such as 0x9f as 0xffffff9f.
  std::snprintf(expected, sizeof expected, "differs: registry image: byte 100 (image offset 0x64) is 0x%x, the file has 0x%x",
                static_cast<unsigned char>(image[100]), static_cast<unsigned char>(changed[100]));
  EXPECT_EQ(LastLine(other.out), expected);
  // The whole image matches as far as it goes, so only the size check can tell this file apart.
  WriteHostFile(images_ / "longer.i7r", image + "x");
  EXPECT_EQ(LastLine(Verify("registry", "longer.i7r").out),
            "differs: registry image: " + std::to_string(image.size()) + " bytes on the module, " +
                std::to_string(image.size() + 1) + " in the file");
}

// The volume against the image the tool's backup made of it: a changed
// byte, a file only on the module and one only in the image.
TEST_F(VerifyTest, FileSystemComparesEveryFolderAndFile) {
  Create({"--soc", "imx6", "--emmc-user-sectors", "0x100000"});
  ASSERT_EQ(Nimbrel(module_, {"/f"}).exit_code, 1);  // the session makes the volume
  const fs::path volume = temp_.path() / "module" / "files" / "Hard Disk";
  fs::create_directories(volume / "sub");
  WriteHostFile(volume / "sub" / "a.txt", "hello\n");
  WriteHostFile(volume / "b.bin", "xyz");
  // The backup is taken once, after the files are written. The cases below change the module's
  // side and leave this image alone.
  ASSERT_EQ(Nimbrel(module_, {"/s filesystem,raw,\\USB HD\\IMAGES\\fs.i6f"}).exit_code, 1);
  const ProcessResult same = Verify("filesystem", "fs.i6f");
  EXPECT_EQ(same.exit_code, 0) << same.err;
  // The one folder counted is sub; the volume's root is not included.
  EXPECT_EQ(same.out, "  volume \\Hard Disk: 1 folders, 2 files equal\nthe filesystem section holds " +
                          (images_ / "fs.i6f").string() + "\n");
  const struct {
    const char* change;
    std::string last_line;
  } cases[] = {
      {"byte", "differs: \\Hard Disk\\sub\\a.txt: byte 4 (file offset 0x4) is 0x4f, the file has 0x6f"},
      {"extra", "differs: \\Hard Disk\\c.txt: not in the image"},
      {"missing", "differs: \\Hard Disk\\b.bin: not on the module"},
      {"size", "differs: \\Hard Disk\\b.bin: 4 bytes on the module, 3 in the image"},
  };
  // Each case makes one change, verifies, then restores the volume. The checks are EXPECT, so the
  // restoring lines run even after a mismatch and the next case starts from the backed-up state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string change = c.change;
    // Only the letter at index 4 changes, 'o' (0x6f) to 'O' (0x4f), and the length stays 6, so the
    // bytes themselves must be compared.
    if (change == "byte") WriteHostFile(volume / "sub" / "a.txt", "hellO\n");
    if (change == "extra") WriteHostFile(volume / "c.txt", "extra");
    if (change == "missing") fs::remove(volume / "b.bin");
    // The first three bytes still match the image; the difference is the fourth byte, reported as
    // sizes.
    if (change == "size") WriteHostFile(volume / "b.bin", "xyzw");
    const ProcessResult run = Verify("filesystem", "fs.i6f");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(LastLine(run.out), c.last_line);
    WriteHostFile(volume / "sub" / "a.txt", "hello\n");
    WriteHostFile(volume / "b.bin", "xyz");
    // In the cases that made no c.txt, fs::remove just returns false.
    fs::remove(volume / "c.txt");
  }
  // A volume named outside the module's files is no volume of it: nothing
  // beyond the module is listed or read.
  std::string outside = ReadHostFile(images_ / "fs.i6f").substr(0, 344 + sizeof(PARTINFO));  // no entries
  // The partition record starts at byte 344, so the name field's place in the file is that plus
  // its offset in PARTINFO.
  const size_t volume_name = 344 + offsetof(PARTINFO, szVolumeName);
  // Eight bytes are four UTF-16 little-endian units: backslash, dot, dot and the terminator that
  // ends the name early. The explicit length 8 is needed because the literal holds zero bytes.
  outside.replace(volume_name, 8, std::string("\\\0.\0.\0\0\0", 8));
  WriteHostFile(images_ / "outside.i6f", outside);
  // Joined to the files folder, the name would lead to the module's own folder, which does exist
  // on the host, so the expected refusal does not come from a missing directory.
  EXPECT_EQ(LastLine(Verify("filesystem", "outside.i6f").out),
            "differs: volume \\..: no such volume folder on the module");
  // 500 bytes leave 156 of the record that starts at 344, too few for a whole one.
  WriteHostFile(images_ / "cut.i6f", ReadHostFile(images_ / "fs.i6f").substr(0, 500));
  EXPECT_EQ(LastLine(Verify("filesystem", "cut.i6f").out),
            "differs: the file is not a whole file-system image: the file ends inside partition record 1");
}

// On both NAND boards: the registry image the kernel would load and the
// flash disk's volume against the tool's own backups of them.
class NandVerifyTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Boards, NandVerifyTest, ::testing::Values("imx7", "vybrid"));

TEST_P(NandVerifyTest, RegistryAndFileSystemMatchTheBackups) {
  TempDir temp;
  const std::string module = (temp.path() / "m").string();
  ASSERT_EQ(Sim({"create", module, "--soc", GetParam()}).exit_code, 0);
  ASSERT_EQ(Nimbrel(module, {"/f"}).exit_code, 1);  // the session makes the volume
  const fs::path volume = temp.path() / "m" / "files" / "FlashDisk";
  WriteHostFile(volume / "a.txt", "hi\n");
  // One run saves both backups, so its single exit code covers the two commands.
  ASSERT_EQ(Nimbrel(module, {"/s registry,raw,\\USB HD\\IMAGES\\reg.bak",
                             "/s filesystem,raw,\\USB HD\\IMAGES\\fs.bak"})
                .exit_code,
            1);
  const fs::path images = temp.path() / "m" / "files" / "USB HD" / "IMAGES";
  const std::string image = ReadHostFile(images / "reg.bak");
  const ProcessResult registry = Sim({"verify", module, "registry", (images / "reg.bak").string()});
  EXPECT_EQ(registry.exit_code, 0) << registry.err;
  // The image's size is not fixed by the test, so the expected count comes from the backup just
  // read.
  EXPECT_EQ(registry.out, "  registry image: " + std::to_string(image.size()) +
                              " bytes equal\nthe registry section holds " + (images / "reg.bak").string() + "\n");
  const ProcessResult files = Sim({"verify", module, "filesystem", (images / "fs.bak").string()});
  EXPECT_EQ(files.exit_code, 0) << files.err;
  EXPECT_EQ(files.out, "  volume \\FlashDisk: 0 folders, 1 files equal\nthe filesystem section holds " +
                           (images / "fs.bak").string() + "\n");
  // The text keeps its length of 3, so the difference is found at byte 1, 'o' (0x6f) on the module
  // against 'i' (0x69) in the backup. This has to follow the equal check above.
  WriteHostFile(volume / "a.txt", "ho\n");
  EXPECT_EQ(LastLine(Sim({"verify", module, "filesystem", (images / "fs.bak").string()}).out),
            "differs: \\FlashDisk\\a.txt: byte 1 (file offset 0x1) is 0x6f, the file has 0x69");
}

}  // namespace
}  // namespace nimbrel::testing
