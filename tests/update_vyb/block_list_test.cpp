// The OS image and the splash screen in block lists, and the registry
// clearing, through the back end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/update_imx6/bin_image_builder.h"
#include "vybrid_backend_fixture.h"

namespace nimbrel::testing {
namespace {

using SplashTest = VybridBackendTest;
using OsImageTest = VybridBackendTest;
using RegistryClearTest = VybridBackendTest;

constexpr uint32_t kMiB = 1024 * 1024;
// The image start and the address of the single record in BinImage are the same value, so the
// payload begins at offset 0 of the image and block contents can be compared without a shift.
constexpr uint32_t kImageStart = 0x80200000;

// The callback is handed over as an integer and carries no context pointer, so the positions have
// to land in a global. A test clears it before it registers the callback, or positions from an
// earlier test would be counted.
std::vector<DWORD> g_progress;
void RecordProgress(DWORD position) { g_progress.push_back(position); }

// With 2048 data bytes a page, 5000 bytes fill two pages and 904 bytes of a third. The top block
// follows from the flash size: 16 MB in blocks of 128 KiB gives block 128.
TEST_F(SplashTest, FiveThousandBytesTakeThreePagesOfTheTopBlock) {
  const Bytes splash = PatternBytes(5000, 1);
  ASSERT_TRUE(Update(u"splashscreen", u"raw", "splash.dat", splash));
  const VybridNandLayout record = KernelRecord();
  EXPECT_EQ(record.splashBlocks[0], 128);
  for (uint32_t i = 1; i < kVybridSplashBlocks; ++i) EXPECT_EQ(record.splashBlocks[i], 0) << i;
  ExpectBlockHolds(128, splash, 0);
}

// The limit is the list's 16 entries of 128 KiB, exactly 2 MiB. One byte more is refused with the
// top block still erased, while the full size uses each entry, from 128 down to 113.
TEST_F(SplashTest, SizeLimit) {
  EXPECT_FALSE(Update(u"splashscreen", u"raw", "big.dat", Bytes(2 * kMiB + 1, 0x11)));
  EXPECT_TRUE(Erased(128));
  EXPECT_TRUE(Update(u"splashscreen", u"raw", "full.dat", PatternBytes(2 * kMiB, 2)));
  const VybridNandLayout record = KernelRecord();
  for (uint32_t i = 0; i < kVybridSplashBlocks; ++i) EXPECT_EQ(record.splashBlocks[i], 128 - i) << i;
}

// A program failure in the second block retires it; its replacement at list
// position 1 is written from its first page.
TEST_F(SplashTest, FailingBlocksAreRetiredAtTheSameListPosition) {
  // Block 128 takes the first part. Block 127 fails while being programmed and 126 while being
  // erased, so the second part ends up in 125 and the third in 124, and the list closes up without
  // gaps.
  driver_->faults().nand.program_fails = {127};
  driver_->faults().nand.erase_fails = {126};
  const Bytes splash = PatternBytes(3 * kVyBlockBytes, 3);
  ASSERT_TRUE(Update(u"splashscreen", u"raw", "splash.dat", splash));
  const VybridNandLayout record = KernelRecord();
  EXPECT_EQ(std::vector<WORD>(record.splashBlocks, record.splashBlocks + 4), (std::vector<WORD>{128, 125, 124, 0}));
  ExpectBlockHolds(128, splash, 0);
  // The offset follows the list position, not the block number: 125 is second in the list, so it
  // holds the splash from its second block's worth of bytes on.
  ExpectBlockHolds(125, splash, kVyBlockBytes);
  ExpectBlockHolds(124, splash, 2 * kVyBlockBytes);
  // A retired block is recognised by a zero in the first byte after the page data, the start of
  // the spare area.
  EXPECT_EQ(Raw(127 * kVyPagesPerBlock)[kVyData], 0);  // marked
  EXPECT_EQ(Raw(126 * kVyPagesPerBlock)[kVyData], 0);
}

// Once the new list is stored the old splash's blocks are erased; one that
// does not erase is retired, and the update stands.
TEST_F(SplashTest, AnOldBlockThatDoesNotEraseAfterTheStoreIsRetired) {
  ASSERT_TRUE(Update(u"splashscreen", u"raw", "old.dat", PatternBytes(2 * kVyBlockBytes, 5)));
  driver_->faults().nand.erase_fails = {127};
  const Bytes splash = PatternBytes(5000, 6);
  ASSERT_TRUE(Update(u"splashscreen", u"raw", "new.dat", splash));
  const VybridNandLayout record = KernelRecord();
  EXPECT_EQ(std::vector<WORD>(record.splashBlocks, record.splashBlocks + 2), (std::vector<WORD>{126, 0}));
  ExpectBlockHolds(126, splash, 0);
  EXPECT_TRUE(Erased(128));
  EXPECT_EQ(Raw(127 * kVyPagesPerBlock)[kVyData], 0);  // marked
  const std::u16string debug = Debug();
  EXPECT_NE(debug.find(u"Block 127 of the old image did not erase and is retired. The update has succeeded.\r\n"),
            std::u16string::npos);
}

Bytes BinImage(const Bytes& image) {
  return BuildBinImage(kImageStart, static_cast<uint32_t>(image.size()), {{kImageStart, image}});
}

// The image is padded with 0xFF to a whole window of 5 MiB. Its 300000 bytes would fit in three
// blocks, yet the list gets 40 entries, 128 down to 89, and the old entries 60 and 61 are gone.
TEST_F(OsImageTest, SmallImageLiesFlatInTheListedBlocks) {
  const Bytes image = PatternBytes(300000, 4);
  VybridNandLayout old = KernelRecord();
  old.imageBlocks[0] = 60;
  old.imageBlocks[1] = 61;
  SetRecord(old);
  ASSERT_TRUE(Update(u"os", u"bin", "nk.bin", BinImage(image)));
  const VybridNandLayout record = KernelRecord();
  Bytes window = image;
  window.resize(5 * kMiB, 0xFF);
  for (uint32_t i = 0; i < 40; ++i) {
    ASSERT_EQ(record.imageBlocks[i], 128 - i) << i;
    ExpectBlockHolds(128 - i, window, size_t{i} * kVyBlockBytes);
  }
  // A zero entry ends the list, so exactly one window of 40 blocks is named.
  EXPECT_EQ(record.imageBlocks[40], 0);
}

TEST_F(OsImageTest, CompressedFormatFails) {
  EXPECT_FALSE(Update(u"os", u"compressed", "nk.bin", BinImage(PatternBytes(1000, 1))));
  EXPECT_TRUE(Erased(128));
}

// 62 MiB passes the byte limit of 512 blocks but needs a 13th window: it is
// refused before the old list is touched.
TEST_F(OsImageTest, WindowsMustFitTheList) {
  // The new size is set before the module is rebuilt, and the top block becomes 200 * 8 = 1600.
  // Thirteen windows of 40 blocks would need 520 entries, more than the 512 the list can take.
  record_.flashSizeMB = 200;
  TearDown();
  module_.reset();
  SetUp();
  VybridNandLayout old = KernelRecord();
  old.imageBlocks[0] = 1500;
  SetRecord(old);
  // The header announces 62 MiB while the only record carries 16 bytes, which keeps the file small
  // and still exercises the size check.
  const Bytes header = BuildBinImage(kImageStart, 62 * kMiB, {{kImageStart, Bytes(16, 1)}});
  EXPECT_FALSE(Update(u"os", u"bin", "big.bin", header));
  EXPECT_EQ(KernelRecord().imageBlocks[0], 1500);
  EXPECT_TRUE(Erased(1600));
}

// An image that ends on a window's end takes only its own windows: 20 MiB
// is four windows of 40 blocks, one byte more a fifth; 60 MiB, all 12
// windows the list holds, is accepted.
TEST_F(OsImageTest, AnImageEndingOnAWindowsEndTakesOnlyItsWindows) {
  record_.flashSizeMB = 128;
  TearDown();
  module_.reset();
  SetUp();
  struct Case {
    uint32_t bytes;
    size_t blocks;
  };
  for (const Case& c : {Case{20 * kMiB, 160}, Case{20 * kMiB + 1, 200}, Case{60 * kMiB, 480}}) {
    const Bytes image = PatternBytes(c.bytes, 7);
    ASSERT_TRUE(Update(u"os", u"bin", "nk.bin", BinImage(image))) << c.bytes;
    const VybridNandLayout record = KernelRecord();
    size_t listed = 0;
    while (listed < kVybridImageBlocks && record.imageBlocks[listed] != 0) ++listed;
    EXPECT_EQ(listed, c.blocks) << c.bytes;
    Bytes windows = image;  // the last window's bytes past the image are 0xFF, programmed
    windows.resize(c.blocks * kVyBlockBytes, 0xFF);
    ExpectBlockHolds(record.imageBlocks[0], windows, 0);
    ExpectBlockHolds(record.imageBlocks[c.blocks - 1], windows, (c.blocks - 1) * size_t{kVyBlockBytes});
  }
}

// Progress is the window bytes done so far against the image size: 5/12 of 65535 is 27306 and
// 10/12 is 54612. The third window ends at 15 of 12 MiB, which would give 81918, so the last value
// has to be capped at 65535.
TEST_F(OsImageTest, ProgressPerWindowStaysInRange) {
  record_.flashSizeMB = 32;
  TearDown();
  module_.reset();
  SetUp();
  g_progress.clear();
  ASSERT_TRUE(UpdateLib_SetParamInt(handle_, u"callback", reinterpret_cast<UpdateLibInt>(&RecordProgress)));
  const Bytes image = PatternBytes(12 * kMiB, 5);
  ASSERT_TRUE(Update(u"os", u"bin", "nk.bin", BinImage(image)));
  EXPECT_EQ(g_progress, (std::vector<DWORD>{27306, 54612, 65535}));
  const VybridNandLayout record = KernelRecord();
  EXPECT_EQ(record.imageBlocks[119], 256 - 119);
  EXPECT_EQ(record.imageBlocks[120], 0);
  Bytes windows = image;  // the last window's bytes past the image are 0xFF, programmed
  windows.resize(15 * kMiB, 0xFF);
  // Entry 90 starts at 11.25 MiB and still holds image data. Entry 119 lies wholly beyond the 12
  // MiB of the image and holds only padding.
  ExpectBlockHolds(256 - 90, windows, size_t{90} * kVyBlockBytes);
  ExpectBlockHolds(256 - 119, windows, size_t{119} * kVyBlockBytes);
}

// An erase failure retires the block and fails; the kernel is handed no
// part of the new image: it keeps the old list.
TEST_F(OsImageTest, EraseFailureFailsAndListsNoPartOfTheImage) {
  ASSERT_TRUE(Update(u"os", u"bin", "old.bin", BinImage(PatternBytes(4000, 5))));
  const VybridNandLayout before = KernelRecord();
  ASSERT_EQ(before.imageBlocks[0], 128);
  driver_->faults().nand.erase_fails = {85};
  EXPECT_FALSE(Update(u"os", u"bin", "nk.bin", BinImage(PatternBytes(4000, 6))));
  const VybridNandLayout record = KernelRecord();
  EXPECT_EQ(std::memcmp(record.imageBlocks, before.imageBlocks, sizeof record.imageBlocks), 0);
  EXPECT_EQ(Raw(85 * kVyPagesPerBlock)[kVyData], 0);
}

// One block from each of the four lists carries the full magic and must survive, as must block 90
// with three of the four words. Block 6 has all four words and also stays while block 7 is erased,
// which pins the lower end of the range that is cleared.
TEST_F(RegistryClearTest, ErasesOnlyUnlistedBlocksWithTheWholeMagic) {
  VybridNandLayout record = KernelRecord();
  record.imageBlocks[0] = 100;
  record.badBlocks[0] = 101;
  record.splashBlocks[0] = 102;
  record.extraBlocks[0] = 103;
  SetRecord(record);
  for (uint32_t b : {128u, 100u, 101u, 102u, 103u, 50u, 7u, 6u}) PutRegistryWords(b, 4);
  PutRegistryWords(90, 3);
  ASSERT_TRUE(UpdateLib_ClearRegistry(handle_));
  for (uint32_t b : {128u, 50u, 7u}) EXPECT_TRUE(Erased(b)) << b;
  for (uint32_t b : {100u, 101u, 102u, 103u, 90u, 6u}) EXPECT_FALSE(Erased(b)) << b;
}

// Block 128 fails first, and block 50 must be erased all the same: the failure is remembered for
// the return value and does not end the loop.
TEST_F(RegistryClearTest, FailsWhenARegistryBlockWillNotEraseAndStillClearsTheOthers) {
  for (uint32_t b : {128u, 50u}) PutRegistryWords(b, 4);
  driver_->faults().nand.erase_fails = {128};
  EXPECT_FALSE(UpdateLib_ClearRegistry(handle_));
  EXPECT_FALSE(Erased(128));
  EXPECT_TRUE(Erased(50));
}

}  // namespace
}  // namespace nimbrel::testing
