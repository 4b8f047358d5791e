// What every medium promises (sim/medium.h), run over each medium the
// module keeps its media in: in memory, in an image file, and in an image
// file whose writes are gathered a NAND block at a time. The image is read
// back from the host file itself, not through the medium under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/file_medium.h"
#include "sim/medium.h"
#include "sim/memory_medium.h"
#include "test_files.h"

namespace nimbrel::sim {
namespace {

using nimbrel::testing::ReadHostFile;
using nimbrel::testing::TempDir;
using nimbrel::testing::WriteHostFile;

// Five memory pages and a partial one; three whole gathered extents and a
// partial one.
constexpr uint64_t kSize = 5 * MemoryMedium::kPageBytes + 100;
constexpr uint64_t kExtent = 8192;

// Each kind makes a medium of `size` bytes over the image file `image`
// (which it creates, all zeros) and says whether its writes reach the image.
struct MemoryKind {
  static constexpr bool kWritesReachTheImage = false;
  static std::unique_ptr<Medium> Make(const std::filesystem::path& image, uint64_t size, std::string* error) {
    WriteHostFile(image, std::string(size, '\0'));
    return MemoryMedium::Load(image, size, error);
  }
};
struct FileKind {
  static constexpr bool kWritesReachTheImage = true;
  static std::unique_ptr<Medium> Make(const std::filesystem::path& image, uint64_t size, std::string* error) {
    return FileMedium::Create(image, size, error);
  }
};
struct GatheringFileKind {
  static constexpr bool kWritesReachTheImage = true;
  static std::unique_ptr<Medium> Make(const std::filesystem::path& image, uint64_t size, std::string* error) {
    std::unique_ptr<FileMedium> medium = FileMedium::Create(image, size, error);
    if (medium != nullptr) medium->GatherWrites(kExtent);
    return medium;
  }
};

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
  return bytes;
}

template <typename Kind>
class MediumContractTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    medium_.reset();  // a medium still open would write over the new image at its close
    std::string error;
    medium_ = Kind::Make(image_, kSize, &error);
    ASSERT_NE(medium_, nullptr) << error;
  }
  std::vector<uint8_t> ReadAll() {
    std::vector<uint8_t> bytes(medium_->size());
    EXPECT_TRUE(medium_->Read(0, bytes.data(), bytes.size()));
    return bytes;
  }
  std::vector<uint8_t> Image() {
    const std::string text = ReadHostFile(image_);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  void Put(std::vector<uint8_t>* expected, uint64_t offset, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(medium_->Write(offset, bytes.data(), bytes.size()));
    std::copy(bytes.begin(), bytes.end(), expected->begin() + static_cast<ptrdiff_t>(offset));
  }

  TempDir temp_;
  std::filesystem::path image_ = temp_ / "medium.img";
  std::unique_ptr<Medium> medium_;
};

using MediumKinds = ::testing::Types<MemoryKind, FileKind, GatheringFileKind>;
class KindNames {
 public:
  template <typename Kind>
  static std::string GetName(int) {
    if (std::is_same_v<Kind, MemoryKind>) return "Memory";
    if (std::is_same_v<Kind, FileKind>) return "File";
    return "GatheringFile";
  }
};
TYPED_TEST_SUITE(MediumContractTest, MediumKinds, KindNames);

TYPED_TEST(MediumContractTest, IsItsSizeOfZeros) {
  EXPECT_EQ(this->medium_->size(), kSize);
  EXPECT_EQ(this->ReadAll(), std::vector<uint8_t>(kSize, 0));
}

struct Span {
  uint64_t offset;
  size_t length;
};

// Writes inside one page, across page and extent boundaries, the whole
// medium, its end: each reads back, and no byte around it changes.
TYPED_TEST(MediumContractTest, ReadsBackWhatWasWrittenAndZerosElsewhere) {
  const Span writes[] = {{0, 1},    {10, 100},         {4090, 12},         {4096, 4096},
                         {8191, 2}, {3 * 4096 - 1, 4098}, {kSize - 100, 100}, {0, kSize}};
  for (const Span& span : writes) {
    SCOPED_TRACE(std::to_string(span.offset) + "+" + std::to_string(span.length));
    this->Open();
    std::vector<uint8_t> expected(kSize, 0);
    this->Put(&expected, span.offset, Pattern(span.length, static_cast<uint8_t>(span.offset)));
    EXPECT_EQ(this->ReadAll(), expected);
  }
}

TYPED_TEST(MediumContractTest, LaterWritesOverwriteEarlierOnes) {
  std::vector<uint8_t> expected(kSize, 0);
  this->Put(&expected, 1000, Pattern(10000, 1));
  this->Put(&expected, 5000, Pattern(3000, 2));
  this->Put(&expected, 0, Pattern(1, 3));
  EXPECT_EQ(this->ReadAll(), expected);
}

// A range that leaves the medium (also by wrapping) moves nothing either way.
TYPED_TEST(MediumContractTest, RangesOutsideTheMediumMoveNothing) {
  std::vector<uint8_t> expected(kSize, 0);
  this->Put(&expected, kSize - 64, Pattern(64, 9));
  std::vector<uint8_t> buffer(16, 0xAA);
  for (const Span& span : {Span{kSize - 15, 16}, Span{kSize, 1}, Span{UINT64_MAX, 16}, Span{UINT64_MAX - 4, 16}}) {
    EXPECT_FALSE(this->medium_->Write(span.offset, buffer.data(), span.length)) << span.offset;
    EXPECT_FALSE(this->medium_->Read(span.offset, buffer.data(), span.length)) << span.offset;
    EXPECT_FALSE(this->medium_->Zero(span.offset, span.length)) << span.offset;
  }
  EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0xAA));
  EXPECT_EQ(this->ReadAll(), expected);
  // The end itself is inside: an empty range there moves nothing and succeeds.
  EXPECT_TRUE(this->medium_->Read(kSize, buffer.data(), 0));
  EXPECT_TRUE(this->medium_->Write(kSize, buffer.data(), 0));
}

// Zeroed ranges (an erase, a hole) read as 0x00; whole extents, parts of
// one, and ranges across them; what is around them stays.
TYPED_TEST(MediumContractTest, ZeroedRangesReadAsZerosAndLeaveTheirNeighbours) {
  std::vector<uint8_t> expected(kSize, 0);
  this->Put(&expected, 0, Pattern(kSize, 5));
  for (const Span& span : {Span{kExtent, kExtent}, Span{100, 50}, Span{2 * kExtent - 10, 20}, Span{kSize - 1, 1}}) {
    ASSERT_TRUE(this->medium_->Zero(span.offset, span.length)) << span.offset;
    std::fill_n(expected.begin() + static_cast<ptrdiff_t>(span.offset), span.length, 0);
  }
  EXPECT_EQ(this->ReadAll(), expected);
  // Written again after the zero, a range holds the new bytes.
  this->Put(&expected, kExtent + 8, Pattern(16, 7));
  ASSERT_TRUE(this->medium_->Flush());
  EXPECT_EQ(this->ReadAll(), expected);
}

// A flush changes nothing a reader sees; after it (and at close) a medium
// whose writes reach its image holds them there, and one kept in memory
// leaves its image as it was.
TYPED_TEST(MediumContractTest, FlushAndCloseKeepTheContentAndTheImagePromise) {
  std::vector<uint8_t> expected(kSize, 0);
  this->Put(&expected, 3000, Pattern(9000, 11));
  ASSERT_TRUE(this->medium_->Zero(4000, 100));
  std::fill_n(expected.begin() + 4000, 100, 0);
  ASSERT_TRUE(this->medium_->Flush());
  EXPECT_EQ(this->ReadAll(), expected);
  const std::vector<uint8_t> zeros(kSize, 0);
  EXPECT_EQ(this->Image(), TypeParam::kWritesReachTheImage ? expected : zeros);

  this->Put(&expected, 20000, Pattern(100, 13));  // not flushed: close writes it
  this->medium_.reset();
  EXPECT_EQ(this->Image(), TypeParam::kWritesReachTheImage ? expected : zeros);
}

// WriteHeld hands every write and zero so far to the image (no sync): a
// medium whose writes reach its image holds them there at once, gathered
// or not; the content a reader sees is unchanged.
TYPED_TEST(MediumContractTest, WriteHeldPutsEveryWriteInTheImageAtOnce) {
  std::vector<uint8_t> expected(kSize, 0);
  this->Put(&expected, 0, Pattern(kSize, 17));
  ASSERT_TRUE(this->medium_->Zero(kExtent, kExtent));  // an erase of a whole extent
  std::fill_n(expected.begin() + kExtent, kExtent, 0);
  this->Put(&expected, 2 * kExtent + 5, Pattern(300, 19));  // held, where gathering
  ASSERT_TRUE(this->medium_->WriteHeld());
  EXPECT_EQ(this->ReadAll(), expected);
  const std::vector<uint8_t> zeros(kSize, 0);
  EXPECT_EQ(this->Image(), TypeParam::kWritesReachTheImage ? expected : zeros);
}

}  // namespace
}  // namespace nimbrel::sim
