// nimbrel-sim diff and verify on modules flashed by nimbrel: regions are
// compared where each module's boot flow puts them, files by their paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lab_tools.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

class DiffTest : public ::testing::Test {
 protected:
  // A module of either boot flow with `image` flashed as its OS image.
  void Make(const std::string& dir, bool boot_partition, const std::string& image) {
    std::vector<std::string> create = {"create", dir, "--soc", "imx6", "--emmc-user-sectors", "0x4B000"};
    if (boot_partition) create.push_back("--boot-partition");
    ASSERT_EQ(Sim(create).exit_code, 0);
    WriteHostFile(fs::path(dir) / "files" / "USB HD" / "IMAGES" / "nk.bin", image);
    ASSERT_EQ(Nimbrel(dir, {"/u os,bin,\\USB HD\\IMAGES\\nk.bin"}).exit_code, 1);
  }
  TempDir temp_;
  std::string first_ = (temp_.path() / "first").string();
  std::string second_ = (temp_.path() / "second").string();
};

// The same image in both boot flows lies at other sectors, and is the same.
TEST_F(DiffTest, SameImageInEitherBootFlowIsEqual) {
  Make(first_, false, TwoRecordBin());
  Make(second_, true, TwoRecordBin());
  const ProcessResult run = Sim({"diff", first_, second_});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "the modules hold the same\n");
}

TEST_F(DiffTest, NamesTheRegionAndTheFileThatDiffer) {
  const std::string other = BinImage(0x80000000, 0x200, {{0x80000000, "abcd"}, {0x80000100, "efghijkL"}});
  Make(first_, false, TwoRecordBin());
  Make(second_, false, TwoRecordBin());
  WriteHostFile(fs::path(second_) / "files" / "USB HD" / "IMAGES" / "nk.bin", other);
  ASSERT_EQ(Nimbrel(second_, {"/u os,bin,\\USB HD\\IMAGES\\nk.bin"}).exit_code, 1);
  // The USB stick is no part of the module: its files only when asked.
  const ProcessResult run = Sim({"diff", first_, second_});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out, "region os image: first at byte 0x107\n");
  const ProcessResult with_usb = Sim({"diff", first_, second_, "--with-usb"});
  EXPECT_EQ(with_usb.exit_code, 1) << with_usb.err;
  EXPECT_EQ(with_usb.out,
            "region os image: first at byte 0x107\n"
            "file USB HD/IMAGES/nk.bin: content differs\n");
  const ProcessResult json = Sim({"diff", first_, second_, "--json", "--with-usb"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out,
            "{\"equal\":false,\"differences\":[{\"what\":\"region os image\",\"how\":\"first at byte 0x107\"},"
            "{\"what\":\"file USB HD/IMAGES/nk.bin\",\"how\":\"content differs\"}]}\n");
  EXPECT_EQ(Sim({"diff", first_}).exit_code, 2);
  // One module named twice is opened once: the same, however it is spelt.
  for (const std::string& again : {first_, first_ + "/."}) {
    const ProcessResult same = Sim({"diff", first_, again});
    EXPECT_EQ(same.exit_code, 0) << same.err;
    EXPECT_EQ(same.out, first_ + " and " + again + " are the same module\n");
  }
  EXPECT_EQ(Sim({"diff", first_, (temp_.path() / "nowhere").string()}).exit_code, 2);
}

// Two NAND modules of each board flashed with images that differ in one
// record: the OS image list's data differ at that byte, wherever each
// module's blocks lie, and so does the file.
class NandDiffTest : public ::testing::TestWithParam<const char*> {
 protected:
  void Make(const std::string& dir, const std::string& image) {
    ASSERT_EQ(Sim({"create", dir, "--soc", GetParam()}).exit_code, 0);
    WriteHostFile(fs::path(dir) / "files" / "USB HD" / "IMAGES" / "nk.bin", image);
    ASSERT_EQ(Nimbrel(dir, {"/u os,bin,\\USB HD\\IMAGES\\nk.bin"}).exit_code, 1);
  }
  TempDir temp_;
  std::string first_ = (temp_.path() / "first").string();
  std::string second_ = (temp_.path() / "second").string();
};

INSTANTIATE_TEST_SUITE_P(Boards, NandDiffTest, ::testing::Values("imx7", "vybrid"));

TEST_P(NandDiffTest, NamesTheListAndTheFileThatDiffer) {
  Make(first_, TwoRecordBin());
  Make(second_, TwoRecordBin());
  EXPECT_EQ(Sim({"diff", first_, second_}).out, "the modules hold the same\n");
  // The second image goes into other blocks than the first: the list is
  // compared by its data, not by block numbers.
  WriteHostFile(fs::path(second_) / "files" / "USB HD" / "IMAGES" / "nk.bin",
                BinImage(0x80000000, 0x200, {{0x80000000, "abcd"}, {0x80000100, "efghijkL"}}));
  ASSERT_EQ(Nimbrel(second_, {"/u os,bin,\\USB HD\\IMAGES\\nk.bin"}).exit_code, 1);
  const ProcessResult run = Sim({"diff", first_, second_});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out, "region os image: first at byte 0x107\n");
  const ProcessResult two_windows = [&] {
    WriteHostFile(fs::path(second_) / "files" / "USB HD" / "IMAGES" / "nk.bin",
                  BinImage(0x80000000, 0x600000, {{0x80000000, "abcd"}, {0x80500000, "efgh"}}));
    EXPECT_EQ(Nimbrel(second_, {"/u os,bin,\\USB HD\\IMAGES\\nk.bin"}).exit_code, 1);
    return Sim({"diff", first_, second_});
  }();
  EXPECT_EQ(two_windows.out, "region os image: sizes differ (5242880 and 10485760 bytes)\n");
}

// Each bootloader copy is a region of its own name; the Vybrid's one copy
// is the bootloader.
TEST_P(NandDiffTest, NamesEachBootloaderCopy) {
  Make(first_, TwoRecordBin());
  Make(second_, TwoRecordBin());
  WriteHostFile(fs::path(second_) / "files" / "USB HD" / "bl.img", std::string(5000, '\x5A'));
  ASSERT_EQ(Nimbrel(second_, {"/u bootloader,raw,\\USB HD\\bl.img"}).exit_code, 1);
  EXPECT_EQ(Sim({"diff", first_, second_}).out, std::string(GetParam()) == "vybrid"
                                                    ? "region bootloader: first at byte 0x0\n"
                                                    : "region bootloader first copy: first at byte 0x0\n"
                                                      "region bootloader second copy: first at byte 0x0\n");
}

// The partition records: name, type, sectors, mounted and folder, as each
// module's table holds them; a module that has no table yet is compared by
// the table it would get.
TEST(PartitionDiffTest, NamesThePartitionRecordThatDiffers) {
  TempDir temp;
  const std::string first = (temp.path() / "first").string(), second = (temp.path() / "second").string();
  for (const std::string& dir : {first, second}) {
    ASSERT_EQ(Sim({"create", dir, "--soc", "imx6", "--emmc-user-sectors", "0x100000"}).exit_code, 0);
  }
  ASSERT_EQ(Nimbrel(second, {"/u os,bin,\\USB HD\\IMAGES\\nk.bin"}).exit_code, 0);  // no such file; the session makes the table
  EXPECT_EQ(Sim({"diff", first, second}).out, "the modules hold the same\n");
  EXPECT_FALSE(fs::exists(fs::path(first) / "partitions.txt"));
  const fs::path table = fs::path(second) / "partitions.txt";
  std::string text = ReadHostFile(table);
  const size_t mounted = text.find(" mounted \"");
  ASSERT_NE(mounted, std::string::npos) << text;
  text.replace(mounted, 9, " dismounted ");
  WriteHostFile(table, text);
  const ProcessResult run = Sim({"diff", first, second});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out,
            "partition DSK1:/Part00: type 0xb, 720896 sectors, mounted at \\Hard Disk against type 0xb, 720896 "
            "sectors, dismounted at \\Hard Disk\n");
}

}  // namespace
}  // namespace nimbrel::testing
