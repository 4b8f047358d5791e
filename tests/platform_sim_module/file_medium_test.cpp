#include "sim/file_medium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// The same small range read again after a write or zero over part of it,
// and again with nothing between, answers the medium as it is now.
TEST_F(FileMediumTest, ARangeReadAgainSeesTheWritesAndZerosBetween) {
  constexpr uint64_t kAt = 10000;
  constexpr size_t kBytes = 2160;
  std::string model(kBytes, '\0');
  const auto expect = [&](const char* after) {
    for (int twice = 0; twice < 2; ++twice) {
      std::string back(kBytes, 'x');
      ASSERT_TRUE(medium_->Read(kAt, back.data(), back.size())) << after;
      ASSERT_EQ(back, model) << after;
    }
  };
  expect("nothing");
  const std::string data = Pattern(100, 3);
  ASSERT_TRUE(medium_->Write(kAt + 2100, data.data(), data.size()));  // across its end
  model.replace(2100, 60, data.substr(0, 60));
  expect("a write");
  ASSERT_TRUE(medium_->Zero(kAt + 2110, 8192));
  model.replace(2110, 50, std::string(50, '\0'));
  expect("a zero");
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

// Gathered writes against a plain copy of the medium: writes inside one
// extent, across extents, zeros of whole and partial extents, in an order
// that moves the hold around. Reads always answer the copy; after a flush,
// and after the medium closes, the image file holds it.
class GatheredFileMediumTest : public ::testing::Test {
 protected:
  // Extents that do not fall on the host's 4 KiB pages, as NAND blocks of
  // 64 x 2160 bytes do not; the last one is short.
  static constexpr uint64_t kExtent = 6000;
  static constexpr uint64_t kBytes = 5 * kExtent - 1000;

  void SetUp() override {
    std::string error;
    model_ = Pattern(kBytes, 77);  // an image that holds data already
    auto plain = FileMedium::Create(path_, kBytes, &error);
    ASSERT_NE(plain, nullptr) << error;
    ASSERT_TRUE(plain->Write(0, model_.data(), model_.size()) && plain->Flush());
    plain.reset();
    medium_ = FileMedium::Open(path_, kBytes, &error);
    ASSERT_NE(medium_, nullptr) << error;
    medium_->GatherWrites(kExtent);
  }

  void Write(uint64_t offset, size_t bytes, unsigned seed) {
    const std::string data = Pattern(bytes, seed);
    ASSERT_TRUE(medium_->Write(offset, data.data(), data.size())) << offset;
    model_.replace(offset, bytes, data);
  }
  void Zero(uint64_t offset, uint64_t bytes) {
    ASSERT_TRUE(medium_->Zero(offset, bytes)) << offset;
    model_.replace(offset, bytes, std::string(bytes, '\0'));
  }
  void ExpectReads() {
    const std::pair<uint64_t, size_t> ranges[] = {{0, kBytes},         {kExtent - 10, 20},        {kExtent + 1, 50},
                                                  {2 * kExtent, kExtent}, {3 * kExtent + 100, 7}, {kBytes - 1, 1}};
    for (const auto& [offset, bytes] : ranges) {
      std::string back(bytes, '\0');
      ASSERT_TRUE(medium_->Read(offset, back.data(), bytes)) << offset;
      ASSERT_EQ(back, model_.substr(offset, bytes)) << offset;
    }
  }

  TempDir temp_;
  std::filesystem::path path_ = temp_ / "gathered.img";
  std::unique_ptr<FileMedium> medium_;
  std::string model_;
};

TEST_F(GatheredFileMediumTest, ReadsFlushAndCloseSeeEveryWriteAndZero) {
  Write(kExtent + 10, 100, 1);          // holds extent 1 (read from the file)
  Write(kExtent + 5000, 1000, 2);       // its last bytes
  ExpectReads();
  Write(3 * kExtent + 7, 2160, 3);      // moves the hold: extent 1 to the file
  Write(2 * kExtent - 50, 100, 4);      // across extents 1 and 2, straight to the file
  ExpectReads();
  Zero(3 * kExtent, kExtent);           // the held extent zeroed whole: its changes go
  Write(3 * kExtent + 2160, 2160, 5);   // and the zeros are held
  ExpectReads();
  Zero(3 * kExtent + 4000, 1500);       // part of the held extent: the rest stays
  Zero(0, kExtent);                     // a whole extent elsewhere: the hold moves there
  ExpectReads();
  ASSERT_TRUE(medium_->Flush());
  EXPECT_FALSE(medium_->unflushed());
  EXPECT_EQ(ReadHostFile(path_), model_);
  Write(4 * kExtent + 1, 500, 6);       // the short last extent, left held
  Write(10, 5, 7);
  ExpectReads();
  EXPECT_TRUE(medium_->unflushed());
  medium_.reset();
  EXPECT_EQ(ReadHostFile(path_), model_);
}

// WriteHeld hands the held extent and the erased ones to the file, with no
// sync and with the hold kept: the file holds every write at once.
TEST_F(GatheredFileMediumTest, WriteHeldPutsEveryWriteAndEraseInTheFile) {
  Write(kExtent + 10, 100, 1);   // held
  Zero(2 * kExtent, kExtent);    // held as zeros: extent 1 goes to the file
  Write(3 * kExtent + 7, 300, 2);  // held: extent 2 let go, stale until punched
  EXPECT_NE(ReadHostFile(path_), model_);
  ASSERT_TRUE(medium_->WriteHeld());
  EXPECT_EQ(ReadHostFile(path_), model_);
  EXPECT_TRUE(medium_->unflushed()) << "no sync";
  Write(3 * kExtent + 400, 10, 3);  // the hold went on where it was
  ExpectReads();
  ASSERT_TRUE(medium_->WriteHeld());
  EXPECT_EQ(ReadHostFile(path_), model_);
}

TEST_F(GatheredFileMediumTest, AZeroedExtentIsReadAndHeldWithoutItsOldBytes) {
  Zero(kExtent, kExtent);
  Zero(2 * kExtent, kExtent);  // extent 1 is no longer held, but known to be zeros
  Write(kExtent + 3, 10, 8);
  Zero(3 * kExtent, kExtent);
  Write(3 * kExtent - 5, 10, 9);  // across extents 2 and 3, both known zeros before
  Write(4 * kExtent, 10, 10);     // the hold leaves the extents written
  ExpectReads();
  ASSERT_TRUE(medium_->Flush());
  EXPECT_EQ(ReadHostFile(path_), model_);
}

// Extents zeroed whole over bytes the file holds: reads answer zeros at
// once, also across them and after the hold has moved on; after a flush or
// at close the file holds zeros there, as holes where left unwritten.
TEST_F(GatheredFileMediumTest, ZeroedExtentsReachTheFileAsHolesUnlessWrittenSince) {
  const auto hole = [this](uint64_t offset, uint64_t bytes) {
    const int fd = open(path_.c_str(), O_RDONLY);
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    close(fd);
    return data < 0 || static_cast<uint64_t>(data) >= offset + bytes;
  };
  Zero(2 * kExtent, kExtent);
  Zero(kExtent, kExtent);              // the hold moves on
  Write(3 * kExtent + 7, 100, 11);     // and on
  ExpectReads();
  Write(kExtent - 5, 10, 12);          // across extents 0 and 1, straight to the file
  ExpectReads();
  Zero(3 * kExtent, kExtent);          // the held extent, its write dropped
  Write(3 * kExtent + 2160, 50, 13);   // and written since
  Zero(4 * kExtent, kBytes - 4 * kExtent);  // the short last extent, whole
  Write(2 * kExtent + 4000, 20, 14);   // extent 2 held again and written
  Zero(2 * kExtent, kExtent);          // and zeroed again
  Zero(3 * kExtent + 4000, 100);       // part of extent 3, not held
  ExpectReads();
  ASSERT_TRUE(medium_->Flush());
  EXPECT_EQ(ReadHostFile(path_), model_);
  // The host punches only whole 4 KiB pages: these lie inside extents 2 and 4.
  EXPECT_TRUE(hole(12288, 4096));
  EXPECT_TRUE(hole(24576, 4096));
  EXPECT_FALSE(hole(3 * kExtent, kExtent));
  Zero(0, kExtent);
  Write(3 * kExtent, 5, 15);           // extent 0 left erased at close
  medium_.reset();
  EXPECT_EQ(ReadHostFile(path_), model_);
}

// An image with holes when gathering begins: extents wholly in a hole read
// as zeros, an extent with data anywhere in it reads its data, and writes
// into a former hole read back and reach the file.
TEST(GatheredFileMediumHoles, ReadsAnswerTheImageAroundItsHoles) {
  constexpr uint64_t kExtent = 6000;
  constexpr uint64_t kBytes = 5 * kExtent - 1000;
  TempDir temp;
  const auto path = temp / "holes.img";
  std::string model(kBytes, '\0');
  std::string error;
  const auto put = [&](FileMedium& medium, uint64_t offset, size_t bytes, unsigned seed) {
    const std::string data = Pattern(bytes, seed);
    ASSERT_TRUE(medium.Write(offset, data.data(), data.size())) << offset;
    model.replace(offset, bytes, data);
  };
  {
    auto plain = FileMedium::Create(path, kBytes, &error);
    ASSERT_NE(plain, nullptr) << error;
    put(*plain, 10, 100, 1);                  // extent 0
    put(*plain, 2 * kExtent + 2500, 100, 2);  // the middle of extent 2, holes around it
    put(*plain, kBytes - 3, 3, 3);            // the end of the short last extent
    ASSERT_TRUE(plain->Flush());
  }
  auto medium = FileMedium::Open(path, kBytes, &error);
  ASSERT_NE(medium, nullptr) << error;
  medium->GatherWrites(kExtent);
  const auto expect_reads = [&] {
    for (uint64_t offset = 0; offset < kBytes; offset += 500) {
      const size_t bytes = static_cast<size_t>(std::min<uint64_t>(500, kBytes - offset));
      std::string back(bytes, '\0');
      ASSERT_TRUE(medium->Read(offset, back.data(), bytes)) << offset;
      ASSERT_EQ(back, model.substr(offset, bytes)) << offset;
    }
    std::string whole(kBytes, '\0');
    ASSERT_TRUE(medium->Read(0, whole.data(), whole.size()));
    ASSERT_EQ(whole, model);
  };
  expect_reads();
  put(*medium, kExtent + 7, 50, 4);      // extent 1, a hole until now
  put(*medium, 3 * kExtent + 1, 20, 5);  // extent 3: the hold moves on
  expect_reads();
  ASSERT_TRUE(medium->Flush());
  EXPECT_EQ(ReadHostFile(path), model);
}

}  // namespace
}  // namespace nimbrel::sim
