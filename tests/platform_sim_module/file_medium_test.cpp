#include "sim/file_medium.h"

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace nimbrel::sim {
namespace {

using nimbrel::testing::ReadHostFile;
using nimbrel::testing::TempDir;

constexpr uint64_t kRun = FileMedium::kWritebackBytes;

std::string Pattern(size_t bytes, unsigned seed) {
  std::string text(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>((i * 131 + seed) >> 3);
  return text;
}

class FileMediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    medium_ = FileMedium::Create(path_, kMediumBytes, &error);
    ASSERT_NE(medium_, nullptr) << error;
  }

  static constexpr uint64_t kMediumBytes = 3 * kRun;
  TempDir temp_;
  std::filesystem::path path_ = temp_ / "medium.img";
  std::unique_ptr<FileMedium> medium_;
};

TEST_F(FileMediumTest, CreatedImageIsZerosOfTheSize) {
  EXPECT_EQ(ReadHostFile(path_), std::string(kMediumBytes, '\0'));
  EXPECT_FALSE(medium_->unflushed());
}

// Runs that pass the writeback size, stop short of it, restart elsewhere
// and end at the medium's end: the image file holds exactly what was
// written, however the writeback was cut.
TEST_F(FileMediumTest, WritesAroundTheWritebackSizeLandExactly) {
  struct Piece {
    uint64_t offset;
    size_t bytes;
  };
  const Piece pieces[] = {
      {0, 64 << 10},                       // a run starts
      {64 << 10, kRun - (64 << 10) - 512},  // just short of the size
      {kRun - 512, 1024},                   // crosses it
      {kRun + 4096, 100},                   // a new run after a gap
      {2 * kRun + 7, kRun - 7},             // a run that ends with the medium
      {512, 512},                           // rewrites inside a started run
  };
  std::string expected(kMediumBytes, '\0');
  unsigned seed = 1;
  for (const Piece& piece : pieces) {
    const std::string bytes = Pattern(piece.bytes, seed++);
    ASSERT_TRUE(medium_->Write(piece.offset, bytes.data(), bytes.size())) << piece.offset;
    expected.replace(piece.offset, bytes.size(), bytes);
  }
  ASSERT_TRUE(medium_->Flush());
  EXPECT_EQ(ReadHostFile(path_), expected);
  std::string back(kMediumBytes, '\0');
  ASSERT_TRUE(medium_->Read(0, back.data(), back.size()));
  EXPECT_EQ(back, expected);
}

TEST_F(FileMediumTest, OnlyWritesLeaveSomethingToFlush) {
  char byte = 'x';
  EXPECT_FALSE(medium_->Write(kMediumBytes, &byte, 1));  // outside: nothing written
  EXPECT_TRUE(medium_->Read(0, &byte, 1));
  EXPECT_FALSE(medium_->unflushed());
  EXPECT_TRUE(medium_->Flush());

  ASSERT_TRUE(medium_->Write(kMediumBytes - 1, &byte, 1));
  EXPECT_TRUE(medium_->unflushed());
  ASSERT_TRUE(medium_->Flush());
  EXPECT_FALSE(medium_->unflushed());
}

TEST_F(FileMediumTest, ReopenedImageStartsWithNothingToFlush) {
  const std::string bytes = Pattern(kRun + 1, 9);
  ASSERT_TRUE(medium_->Write(100, bytes.data(), bytes.size()));
  ASSERT_TRUE(medium_->Flush());
  medium_.reset();
  std::string error;
  auto reopened = FileMedium::Open(path_, kMediumBytes, &error);
  ASSERT_NE(reopened, nullptr) << error;
  EXPECT_FALSE(reopened->unflushed());
  std::string back(bytes.size(), '\0');
  ASSERT_TRUE(reopened->Read(100, back.data(), back.size()));
  EXPECT_EQ(back, bytes);
}

}  // namespace
}  // namespace nimbrel::sim
