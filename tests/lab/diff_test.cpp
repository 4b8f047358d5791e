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
  const ProcessResult run = Sim({"diff", first_, second_});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out,
            "region os image: first at byte 0x107\n"
            "file USB HD/IMAGES/nk.bin: content differs\n");
  const ProcessResult json = Sim({"diff", first_, second_, "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out,
            "{\"equal\":false,\"differences\":[{\"what\":\"region os image\",\"how\":\"first at byte 0x107\"},"
            "{\"what\":\"file USB HD/IMAGES/nk.bin\",\"how\":\"content differs\"}]}\n");
  EXPECT_EQ(Sim({"diff", first_}).exit_code, 2);
  EXPECT_EQ(Sim({"diff", first_, (temp_.path() / "nowhere").string()}).exit_code, 2);
}

}  // namespace
}  // namespace nimbrel::testing
