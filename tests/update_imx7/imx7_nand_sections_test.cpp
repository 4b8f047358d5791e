#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../imx7/nand_driver_fixture.h"
#include "../update_imx6/bin_image_builder.h"
#include "ce/windows.h"
#include "fault_sweep.h"
#include "host/services.h"
#include "medium_snapshot.h"
#include "sim/device.h"
#include "sim/flash_disk.h"
#include "sim/module.h"
#include "sim/registry.h"
#include "src/common/disk_codes.h"
#include "src/common/failure_reason.h"
#include "src/nandlayout/nand_layout.h"
#include "src/updatelib/update_lib.h"

namespace nimbrel::testing {
namespace {

constexpr uint32_t kSectorsPerBlock = 64;
constexpr uint32_t kBlockBytes = kSectorsPerBlock * kDataBytes;
// A window is 40 blocks of 128 KiB.
constexpr uint32_t kWindowBytes = 5 * 1024 * 1024;

// The OS flash disk as the back end sees it: what was asked of it.
class RecordingFlashDisk : public sim::Device {
 public:
  // Succeeds for any code and returns no data, so the back end carries on and the codes stay in
  // the order of the calls.
  BOOL IoControl(DWORD code, void*, DWORD, void*, DWORD, DWORD* returned, DWORD*) override {
    codes.push_back(code);
    *returned = 0;
    return TRUE;
  }
  // Being deactivated is what counts as a restart here; nothing is unloaded.
  void Deactivate() override { ++restarts; }
  std::vector<DWORD> codes;
  int restarts = 0;
};

// Decimal digits are ASCII, so widening them char by char gives correct UTF-16.
std::u16string Utf16Number(DWORD value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// Sets up the NAND with a layout record for 512 MiB, replaces the host's device lookup and sleep
// with recording versions, and opens the library. The tests share the file path \USB HD\image for
// their input.
class Imx7NandSectionsTest : public NandDriverTest {
 protected:
  void SetUp() override {
    NandDriverTest::SetUp();
    // A failed ASSERT in the base SetUp leaves just that function, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    NandLayout record{};
    record.flashSizeMB = 512;
    ASSERT_TRUE(StoreNandLayout(&record, sizeof record));
    host::Services& services = host::CurrentServices();
    // Copied before the replacement, because the new lookup passes other names on to it. Looking
    // it up through the services again would make the lambda call itself.
    auto original = services.find_device;
    services.find_device = [this, original](std::u16string_view name) -> sim::Device* {
      if (name == u"DSK0:" || name == u"dsk0:") {
        // Counts lookups of the disk by name, which is how a test proves that a refusal came
        // before the disk was touched.
        ++disk_opens_;
        return &disk_;
      }
      return original(name);
    };
    // The waits are noted instead of spent, so tests can check them in milliseconds without taking
    // seconds.
    services.sleep = [this](DWORD ms) { sleeps_.push_back(ms); };
    lib_ = UpdateLib_Open();
    ASSERT_NE(lib_, nullptr) << Narrow(Debug());
    // Drops the output of the set-up, so that a failure message shows what the test itself caused.
    ClearDebug();
  }
  void TearDown() override {
    if (lib_ != nullptr) UpdateLib_Close(lib_);
    // The sleep hook holds a pointer to this fixture and must not outlive it.
    host::CurrentServices().sleep = nullptr;
    NandDriverTest::TearDown();
  }

  void PutFile(const std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileW(u"\\USB HD\\image", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(file);
  }
  // Replaces the input file and leaves the parameters set, so a later UpdateLib_Backup needs no
  // more than the settings that differ. On success some sections return a byte count and not plain
  // TRUE.
  BOOL Update(LPCWSTR section, LPCWSTR format, const std::vector<uint8_t>& file) {
    PutFile(file);
    UpdateLib_SetParamString(lib_, u"sections", section);
    UpdateLib_SetParamString(lib_, u"format", format);
    UpdateLib_SetParamString(lib_, u"filename", u"\\USB HD\\image");
    return UpdateLib_Update(lib_);
  }
  NandLayout Record() {
    NandLayout record;
    EXPECT_TRUE(FetchNandLayout(&record, sizeof record));
    return record;
  }
  // A list ends at its first zero entry or, when full, at its capacity, so block 0 can never be
  // part of one.
  static std::vector<uint32_t> Listed(const WORD* list, DWORD capacity) {
    std::vector<uint32_t> out;
    for (DWORD i = 0; i < capacity && list[i] != 0; ++i) out.push_back(list[i]);
    return out;
  }
  // Reads the blocks in list order, which need not be ascending, and stops at the first sector
  // that reaches the wanted length. Whole sectors are appended, so the end is trimmed: 131372
  // bytes take 65 sectors, the last one cut. With too few blocks the rest would be zeros.
  std::vector<uint8_t> ReadListed(const std::vector<uint32_t>& blocks, size_t bytes) {
    std::vector<uint8_t> out;
    Sector sector(kDataBytes);
    for (uint32_t block : blocks) {
      for (uint32_t s = 0; s < kSectorsPerBlock && out.size() < bytes; ++s) {
        EXPECT_TRUE(FMD_ReadSector(block * kSectorsPerBlock + s, sector.data(), nullptr, 1));
        out.insert(out.end(), sector.begin(), sector.end());
      }
    }
    out.resize(bytes);
    return out;
  }
  // A version-5 bitmap: 14 + 124 = 138 header bytes, 16 bits a pixel, bit fields. The signature
  // letters can be changed to test refusals.
  static std::vector<uint8_t> Bitmap(int32_t width, int32_t height, char first = 'K', char second = 'V') {
    std::vector<uint8_t> file(138, 0);
    file[0] = static_cast<uint8_t>(first);
    file[1] = static_cast<uint8_t>(second);
    auto put32 = [&file](size_t at, uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
    put32(10, 138);
    put32(14, 124);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    file[26] = 1;
    file[28] = 16;
    put32(30, 3);
    // With a negative height the product is negative and the loop adds no pixels, so such a file
    // is a header alone.
    for (int64_t i = 0; i < int64_t{width} * height * 2; ++i) file.push_back(static_cast<uint8_t>(i * 7 + 3));
    return file;
  }

  UpdateLibHandle lib_ = nullptr;
  RecordingFlashDisk disk_;
  int disk_opens_ = 0;
  std::vector<DWORD> sleeps_;
};

TEST_F(Imx7NandSectionsTest, BinImageFillsWholeWindowsOfFortyBlocks) {
  // 5 MiB + 1 byte: two windows, the second all 0xFF but its first byte.
  std::vector<uint8_t> data(kWindowBytes + 1);
  // i * 13 by itself repeats after 256 bytes and would make sectors look alike; the slowly growing
  // second term makes swapped or repeated sectors visible.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 4099);
  const std::vector<uint8_t> file = BuildBinImage(0x80200000, kWindowBytes + 1, {{0x80200000, data}});
  ASSERT_TRUE(Update(u"os", u"bin", file)) << Narrow(Debug());
  // Exactly one bracket is taken and given back, although two windows are written.
  EXPECT_EQ(disk_.codes, (std::vector<DWORD>{IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, IOCTL_DISK_END_EXCLUSIVE_ACCESS}));
  const NandLayout record = Record();
  const std::vector<uint32_t> blocks = Listed(record.imageBlocks, kNandLayoutImageBlocks);
  // Two windows of 40 blocks, taken from the end of the chip downwards: 4095 - 79 = 4016.
  ASSERT_EQ(blocks.size(), 80u);
  EXPECT_EQ(blocks.front(), 4095u);
  EXPECT_EQ(blocks.back(), 4016u);
  // The unused part of the second window reads as 0xFF, the erased state of NAND.
  std::vector<uint8_t> expected(2 * size_t{kWindowBytes}, 0xFF);
  std::memcpy(expected.data(), data.data(), data.size());
  EXPECT_EQ(ReadListed(blocks, expected.size()), expected);
}

// An image that ends on a window's end takes only its own windows: 20 MiB
// is four windows of 40 blocks, one byte more a fifth; 110 MiB, all 22
// windows the list holds, is accepted.
TEST_F(Imx7NandSectionsTest, AnImageEndingOnAWindowsEndTakesOnlyItsWindows) {
  struct Case {
    uint32_t bytes;
    size_t blocks;
  };
  for (const Case& c : {Case{4 * kWindowBytes, 160}, Case{4 * kWindowBytes + 1, 200}, Case{22 * kWindowBytes, 880}}) {
    const std::vector<uint8_t> data(c.bytes, 0x5C);
    ASSERT_TRUE(Update(u"os", u"bin", BuildBinImage(0x80200000, c.bytes, {{0x80200000, data}}))) << c.bytes;
    const std::vector<uint32_t> blocks = Listed(Record().imageBlocks, kNandLayoutImageBlocks);
    EXPECT_EQ(blocks.size(), c.blocks) << c.bytes;
    std::vector<uint8_t> expected(c.blocks * kBlockBytes, 0xFF);
    std::fill_n(expected.begin(), c.bytes, 0x5C);
    EXPECT_EQ(ReadListed(blocks, expected.size()), expected) << c.bytes;
  }
}

// With room for both images the new one goes into erased blocks beside the
// old one; the new list then replaces the old one, and the old image's
// blocks are erased, ready for the next image.
TEST_F(Imx7NandSectionsTest, ACompletedUpdateTakesErasedBlocksAndThenErasesTheOldImages) {
  const std::vector<uint8_t> older(kWindowBytes, 0x11);
  ASSERT_TRUE(Update(u"os", u"bin", BuildBinImage(0x80200000, kWindowBytes, {{0x80200000, older}})));
  const std::vector<uint32_t> oldBlocks = Listed(Record().imageBlocks, kNandLayoutImageBlocks);
  ASSERT_EQ(oldBlocks.size(), 40u);
  EXPECT_EQ(oldBlocks.front(), 4095u);
  const std::vector<uint8_t> newer(kWindowBytes, 0x22);
  ASSERT_TRUE(Update(u"os", u"bin", BuildBinImage(0x80200000, kWindowBytes, {{0x80200000, newer}})));
  const std::vector<uint32_t> newBlocks = Listed(Record().imageBlocks, kNandLayoutImageBlocks);
  ASSERT_EQ(newBlocks.size(), 40u);
  EXPECT_EQ(newBlocks.front(), 4055u);
  EXPECT_EQ(newBlocks.back(), 4016u);
  EXPECT_EQ(ReadListed(newBlocks, kWindowBytes), newer);
  // Stored inverted: erased blocks are all zeros.
  std::vector<uint8_t> raw(oldBlocks.size() * size_t{kSectorsPerBlock} * kRawPageBytes, 0xAA);
  ASSERT_TRUE(medium_->Read(uint64_t{4056} * kSectorsPerBlock * kRawPageBytes, raw.data(), raw.size()));
  EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](uint8_t v) { return v == 0; }));
}

// Every program fails: the update gives up after retiring its bound of
// blocks, and the module keeps the old image listed, its blocks untouched.
TEST_F(Imx7NandSectionsTest, AFailedUpdateKeepsTheOldImageListed) {
  const std::vector<uint8_t> older(3000, 0x33);
  ASSERT_TRUE(Update(u"os", u"bin", BuildBinImage(0x80200000, 3000, {{0x80200000, older}})));
  const NandLayout before = Record();
  for (uint32_t b = kNandFirstAllocationBlock; b < 4096; ++b) faults().program_fails.push_back(b);
  FailureReason_Begin(0);
  const std::vector<uint8_t> newer(3000, 0x44);
  EXPECT_FALSE(Update(u"os", u"bin", BuildBinImage(0x80200000, 3000, {{0x80200000, newer}})));
  EXPECT_EQ(std::u16string(GetFailureRecord()->reason), u"more than 32 NAND blocks failed in one write");
  faults().program_fails.clear();
  const NandLayout after = Record();
  EXPECT_EQ(std::memcmp(after.imageBlocks, before.imageBlocks, sizeof after.imageBlocks), 0);
  EXPECT_EQ(ReadListed(Listed(after.imageBlocks, kNandLayoutImageBlocks), older.size()), older);
}

TEST_F(Imx7NandSectionsTest, AnImageWhoseWindowsDoNotFitIsRefusedBeforeTheFlashDiskOpens) {
  // 110 MiB is exactly 22 windows of 5 MiB, so one byte more would need a 23rd. The builder gets
  // no records, as the length in the header is enough to refuse the image.
  std::vector<uint8_t> file = BuildBinImage(0x80200000, 110 * 1024 * 1024 + 1, {}, false);
  EXPECT_FALSE(Update(u"os", u"bin", file));
  EXPECT_FALSE(Update(u"os", u"compressed", file));
  EXPECT_EQ(disk_opens_, 0);
}

TEST_F(Imx7NandSectionsTest, SplashBitmapBecomesABlobInTheSplashList) {
  const std::vector<uint8_t> file = Bitmap(800, 480);
  // 800 x 480 x 2 pixel bytes and the 12-byte header make 768012; the result counts a further 12.
  ASSERT_EQ(Update(u"splashscreen", u"raw", file), static_cast<BOOL>(768012 + 12));
  const NandLayout record = Record();
  const std::vector<uint32_t> blocks = Listed(record.splashBlocks, kNandLayoutSplashBlocks);
  ASSERT_EQ(blocks.size(), 6u);  // 768,012 bytes in blocks of 128 KiB
  // The bitmap header is replaced by "ECEC" and the two sizes: 0x0320 is 800 and 0x01E0 is 480.
  std::vector<uint8_t> blob = {'E', 'C', 'E', 'C', 0x20, 0x03, 0, 0, 0xE0, 0x01, 0, 0};
  blob.insert(blob.end(), file.begin() + 138, file.end());
  EXPECT_EQ(ReadListed(blocks, blob.size()), blob);
  EXPECT_EQ(Listed(record.imageBlocks, kNandLayoutImageBlocks).size(), 0u);
}

TEST_F(Imx7NandSectionsTest, SplashSizesAndSignatures) {
  struct Case {
    int32_t width, height;
    char first, second;
    bool accepted;
  } cases[] = {
      {800, 480, 'B', 'M', false}, {1921, 1080, 'K', 'V', false}, {1920, 1081, 'K', 'V', false},
      {0, 10, 'K', 'V', false},    {10, -10, 'K', 'V', false},    {1, 1, 'K', 'x', true},
      {1920, 1080, 'x', 'V', true},
  };
  // The rows run one after another on the same module, so the accepted ones also replace a splash
  // stored before. One matching signature letter in its own place is enough.
  for (const Case& c : cases) {
    const BOOL result = Update(u"splashscreen", u"raw", Bitmap(c.width, c.height, c.first, c.second));
    EXPECT_EQ(result != FALSE, c.accepted) << c.width << "x" << c.height << " " << c.first << c.second;
  }
  EXPECT_FALSE(Update(u"splashscreen", u"bin", Bitmap(1, 1)));
}

TEST_F(Imx7NandSectionsTest, BootloaderGoesToBothCopies) {
  // One block and 300 bytes, so each copy must go on into a second block: 4 and 5 for the first,
  // 16 and 17 for the second.
  std::vector<uint8_t> image(kBlockBytes + 300);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 8));
  ASSERT_TRUE(Update(u"bootloader", u"raw", image));
  EXPECT_EQ(ReadListed({4, 5}, image.size()), image);
  EXPECT_EQ(ReadListed({16, 17}, image.size()), image);
  EXPECT_TRUE(disk_.codes.empty());  // no bracket for the bootloader
  EXPECT_FALSE(Update(u"bootloader", u"bin", image));
}

// A run in which every read is uncorrectable: the driver's start finds no
// table it can read and scans; where the copies would go then rests on
// blocks it could not read, and the update is refused with that reason.
TEST_F(Imx7NandSectionsTest, ABootloaderUpdateOverBlocksReadUncorrectableIsRefused) {
  std::vector<uint8_t> old(kBlockBytes + 300);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i ^ (i >> 8));
  ASSERT_TRUE(Update(u"bootloader", u"raw", old));
  faults().random_flips_per_chunk = 9;
  UpdateLib_Close(lib_);
  lib_ = UpdateLib_Open();
  ASSERT_NE(lib_, nullptr);
  FailureReason_Begin(0);
  EXPECT_FALSE(Update(u"bootloader", u"raw", std::vector<uint8_t>(kBlockBytes + 500, 0x3C)));
  EXPECT_EQ(std::u16string(GetFailureRecord()->reason),
            u"NAND block 4 read uncorrectable in this run: what it holds and whether it is bad are not known");
  faults().random_flips_per_chunk = 0;
  EXPECT_EQ(ReadListed({4, 5}, old.size()), old);
  EXPECT_EQ(ReadListed({16, 17}, old.size()), old);
}

TEST_F(Imx7NandSectionsTest, ConfigBlockRoundTripWaitsAndKeepsTheLists) {
  std::vector<uint8_t> record(kNandConfigMarkerBytes + kNandConfigDataBytes);
  std::memcpy(record.data(), kNandConfigMarker, kNandConfigMarkerBytes);
  // The pattern starts behind the 16-byte marker. It holds no flash-size field, so the size in the
  // layout record stays as it was.
  for (size_t i = 16; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
  NandLayout before = Record();
  // An entry put in by hand shows that the config block update rewrites the record without losing
  // its lists.
  before.splashBlocks[0] = 4000;
  ASSERT_TRUE(StoreNandLayout(&before, sizeof before));
  ASSERT_TRUE(Update(u"configblock", u"raw", record));
  EXPECT_EQ(sleeps_, std::vector<DWORD>{4000});
  EXPECT_EQ(disk_.restarts, 0);  // the flash size did not change
  EXPECT_EQ(Record().splashBlocks[0], 4000);

  // Section and format are still those of the update; just the file name changes.
  UpdateLib_SetParamString(lib_, u"filename", u"\\USB HD\\backup");
  ASSERT_TRUE(UpdateLib_Backup(lib_));
  HANDLE file = CreateFileW(u"\\USB HD\\backup", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The buffer is larger than the record and is cut to what was read, so a backup that is too long
  // would fail the comparison.
  std::vector<uint8_t> back(10000);
  DWORD read = 0;
  ReadFile(file, back.data(), static_cast<DWORD>(back.size()), &read, nullptr);
  CloseHandle(file);
  back.resize(read);
  EXPECT_EQ(back, record);
}

TEST_F(Imx7NandSectionsTest, RegistryClearingHoldsTheFlashDiskOff) {
  // A sector that begins with the registry magic, in a block far from the area's start, has to be
  // found by the clearing.
  Sector magic(kDataBytes, 0xFF);
  std::memcpy(magic.data(), kRegistryMagic, sizeof(kRegistryMagic));
  ASSERT_TRUE(FMD_WriteSector(3000 * kSectorsPerBlock, magic.data(), nullptr, 1));
  ASSERT_TRUE(UpdateLib_ClearRegistry(lib_));
  EXPECT_EQ(disk_.codes, (std::vector<DWORD>{IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, IOCTL_DISK_END_EXCLUSIVE_ACCESS}));
  Sector back(kDataBytes);
  // Passes if the page cannot be read or no longer holds the magic; the next check asks for the
  // erased state itself.
  EXPECT_FALSE(FMD_ReadSector(3000 * kSectorsPerBlock, back.data(), nullptr, 1) && back == magic);
  EXPECT_TRUE(FMD_IsSectorErased(3000 * kSectorsPerBlock));
}

// A module of 80 blocks, 40-45 bad: the allocation area has 41 good blocks.
class Imx7SmallNandTest : public Imx7NandSectionsTest {
 protected:
  Imx7SmallNandTest() {
    config_.nand_blocks = 80;
    config_.nand_faults.bad_blocks = {40, 41, 42, 43, 44, 45};
  }
};

// An image of two windows does not fit: the update fails and the kernel is
// handed no part of it. Without room beside the old image, its list is
// emptied before its blocks are reused, and the debug output says so.
TEST_F(Imx7SmallNandTest, AnImageThatDoesNotFitListsNothing) {
  const std::vector<uint8_t> big(6 * 1024 * 1024, 0x66);
  const std::vector<uint8_t> bigFile = BuildBinImage(0x80200000, static_cast<DWORD>(big.size()), {{0x80200000, big}});
  FailureReason_Begin(0);
  EXPECT_FALSE(Update(u"os", u"bin", bigFile));
  EXPECT_EQ(std::u16string(GetFailureRecord()->reason), u"no free NAND block is left for the image");
  EXPECT_EQ(Record().imageBlocks[0], 0);

  ASSERT_TRUE(Update(u"os", u"bin", BuildBinImage(0x80200000, 4096, {{0x80200000, std::vector<uint8_t>(4096, 1)}})));
  ASSERT_EQ(Listed(Record().imageBlocks, kNandLayoutImageBlocks).size(), 40u);
  ClearDebug();
  EXPECT_FALSE(Update(u"os", u"bin", bigFile));
  EXPECT_EQ(Record().imageBlocks[0], 0);
  EXPECT_NE(Narrow(Debug()).find("Not enough erased blocks beside the old image: its list is emptied before its "
                                 "blocks are reused.\r\n"),
            std::string::npos)
      << Narrow(Debug());
}

// A module of 256 blocks: the allocation area (34-255 beside the factory
// registry in 33) has room for five images of 40 blocks.
class Imx7RoomTest : public Imx7NandSectionsTest {
 protected:
  Imx7RoomTest() { config_.nand_blocks = 256; }

  sim::DeviceWrites& Writes() { return module_->session().module().device_writes(); }
  // The driver starts again, as after the power came back.
  void Reopen() {
    UpdateLib_Close(lib_);
    lib_ = UpdateLib_Open();
    ASSERT_NE(lib_, nullptr);
  }
  // Stored inverted: an erased block is all zeros.
  bool BlockErased(uint32_t block) {
    std::vector<uint8_t> raw(size_t{kSectorsPerBlock} * kRawPageBytes, 0xAA);
    return medium_->Read(uint64_t{block} * raw.size(), raw.data(), raw.size()) &&
           std::all_of(raw.begin(), raw.end(), [](uint8_t v) { return v == 0; });
  }
};

// Update after update, eight of them: each takes erased blocks beside the
// old image, which stays listed and whole until the new list is stored (a
// power cut at the last program before the store leaves it booting), and
// then the old image's blocks are erased, so the next update finds its room
// again. Were they left as they were, the sixth would find no room and empty
// the list before reusing them.
TEST_F(Imx7RoomTest, EveryUpdateOfManyKeepsTheOldImageUntilTheStore) {
  std::vector<uint32_t> older;
  std::vector<uint8_t> olderData;
  for (int update = 1; update <= 8; ++update) {
    SCOPED_TRACE("update " + std::to_string(update));
    const std::vector<uint8_t> data(kWindowBytes, static_cast<uint8_t>(0x10 + update));
    const std::vector<uint8_t> file = BuildBinImage(0x80200000, kWindowBytes, {{0x80200000, data}});
    const MediumSnapshot before(*medium_, {{"nand", 0, medium_->size()}});
    ArmDeviceWrite(Writes(), FaultKind::kPowerCut, 40 * (1 + kSectorsPerBlock));  // 40 erases, 2560 programs
    EXPECT_FALSE(Update(u"os", u"bin", file));
    ArmDeviceWrite(Writes(), FaultKind::kPowerCut, 0);
    Reopen();
    EXPECT_EQ(Listed(Record().imageBlocks, kNandLayoutImageBlocks), older);
    if (!older.empty()) {
      EXPECT_EQ(ReadListed(older, kWindowBytes), olderData);
    }
    before.Restore(*medium_);
    Reopen();

    ClearDebug();
    ASSERT_TRUE(Update(u"os", u"bin", file)) << Narrow(Debug());
    EXPECT_FALSE(DebugHas("Not enough erased blocks")) << Narrow(Debug());
    const std::vector<uint32_t> newer = Listed(Record().imageBlocks, kNandLayoutImageBlocks);
    ASSERT_EQ(newer.size(), 40u);
    EXPECT_EQ(ReadListed(newer, kWindowBytes), data);
    for (uint32_t b : older) {
      EXPECT_EQ(std::count(newer.begin(), newer.end(), b), 0) << b;
      EXPECT_TRUE(BlockErased(b)) << b;
    }
    older = newer;
    olderData = data;
  }
}

// A power cut in the first program of an update leaves a block outside the
// lists whose first page is torn: programmed in its first half, it does not
// decode. Read the same raw each time, its words are plainly no registry
// magic: the registry clearing passes over it, and an update taking blocks
// in the fallback order (no erased block beside the old image) reaches it
// and takes it. Read faults, which make every read differ, still refuse.
TEST_F(Imx7RoomTest, ATornFirstPageOutsideTheListsStopsNoLaterClearOrUpdate) {
  const std::vector<uint8_t> olderData(kWindowBytes, 0x21);
  ASSERT_TRUE(Update(u"os", u"bin", BuildBinImage(0x80200000, kWindowBytes, {{0x80200000, olderData}})));
  const std::vector<uint32_t> older = Listed(Record().imageBlocks, kNandLayoutImageBlocks);
  ASSERT_EQ(older.back(), 216u);
  ArmDeviceWrite(Writes(), FaultKind::kPowerCut, 2);  // the erase of block 215, then its first program
  EXPECT_FALSE(Update(u"os", u"bin", BuildBinImage(0x80200000, 4096, {{0x80200000, std::vector<uint8_t>(4096, 7)}})));
  ArmDeviceWrite(Writes(), FaultKind::kPowerCut, 0);
  Reopen();
  constexpr uint32_t kTorn = 215;
  const RawPage torn = Raw(kTorn * kSectorsPerBlock);
  EXPECT_FALSE(std::all_of(torn.begin(), torn.begin() + kRawPageBytes / 2, [](uint8_t v) { return v == 0xFF; }));
  EXPECT_TRUE(std::all_of(torn.begin() + kRawPageBytes / 2, torn.end(), [](uint8_t v) { return v == 0xFF; }));
  Sector sector(kDataBytes);
  EXPECT_FALSE(FMD_ReadSector(kTorn * kSectorsPerBlock, sector.data(), nullptr, 1));
  EXPECT_TRUE(FMD_ReadUncorrectable(kTorn));

  FailureReason_Begin(0);
  EXPECT_TRUE(UpdateLib_ClearRegistry(lib_)) << Narrow(std::u16string(GetFailureRecord()->reason));
  EXPECT_EQ(std::u16string(GetFailureRecord()->reason), u"");
  EXPECT_FALSE(BlockErased(kTorn));

  // Stale data in every other block outside the list: no room beside it.
  for (uint32_t b = kNandFirstAllocationBlock; b < 256; ++b) {
    if (b == kTorn || std::count(older.begin(), older.end(), b) != 0) continue;
    ASSERT_TRUE(FMD_WriteSector(b * kSectorsPerBlock, PatternSector(b).data(), nullptr, 1)) << b;
  }
  // Two windows: the old image's 40 blocks and 40 more, the torn one first.
  std::vector<uint8_t> newerData(2 * kWindowBytes);
  for (size_t i = 0; i < newerData.size(); ++i) newerData[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  const std::vector<uint8_t> newerFile = BuildBinImage(0x80200000, 2 * kWindowBytes, {{0x80200000, newerData}});
  ClearDebug();
  ASSERT_TRUE(Update(u"os", u"bin", newerFile)) << Narrow(std::u16string(GetFailureRecord()->reason));
  EXPECT_TRUE(DebugHas("Not enough erased blocks beside the old image")) << Narrow(Debug());
  const std::vector<uint32_t> newer = Listed(Record().imageBlocks, kNandLayoutImageBlocks);
  ASSERT_EQ(newer.size(), 80u);
  EXPECT_EQ(std::vector<uint32_t>(newer.begin(), newer.begin() + 40), older);
  EXPECT_EQ(newer[40], kTorn);
  EXPECT_EQ(ReadListed(newer, newerData.size()), newerData);

  // Every read uncorrectable: what the blocks outside the lists hold is not
  // known, and both refuse.
  faults().random_flips_per_chunk = 9;
  Reopen();
  FailureReason_Begin(0);
  EXPECT_FALSE(UpdateLib_ClearRegistry(lib_));
  const std::u16string reason = GetFailureRecord()->reason;
  EXPECT_NE(reason.find(u"read uncorrectable in this run: what it holds and whether it is bad are not known"),
            std::u16string::npos)
      << Narrow(reason);
  FailureReason_Begin(0);
  EXPECT_FALSE(Update(u"os", u"bin", newerFile));
  EXPECT_NE(std::u16string(GetFailureRecord()->reason).find(u"read uncorrectable in this run"), std::u16string::npos);
  faults().random_flips_per_chunk = 0;
}

// The same back end against the module's own flash disk, whose driver reads
// the layout record each time it loads, and its kernel, which keeps the
// registry on the NAND.
class Imx7NandModuleTest : public Imx7NandSectionsTest {
 protected:
  void SetUp() override {
    Imx7NandSectionsTest::SetUp();
    // The base part must have succeeded, since the module used below is created there.
    if (HasFatalFailure()) return;
    sim::Module& module = module_->session().module();
    // Replaces the recording lookup of the base fixture after the library is open, so from here on
    // the name leads to the module's own disk and disk_opens_ no longer counts.
    host::CurrentServices().find_device = [&module](std::u16string_view name) { return module.FindDevice(name); };
    disk_ = module.flash_disk();
    ASSERT_NE(disk_, nullptr);
  }
  // A config block whose flash-size field names `size_mb`.
  static std::vector<uint8_t> ConfigBlockSized(uint32_t size_mb) {
    // The field is the tag "FSMB" at offset 16 followed by the size in MiB at offset 20, straight
    // after the marker.
    std::vector<uint8_t> record(kNandConfigMarkerBytes + kNandConfigDataBytes, 0x5A);
    std::memcpy(record.data(), kNandConfigMarker, kNandConfigMarkerBytes);
    std::memcpy(record.data() + 16, "FSMB", 4);
    std::memcpy(record.data() + 20, &size_mb, 4);
    return record;
  }
  // Hides the recorder of the same name in the base class, so the tests of this fixture see the
  // real disk.
  sim::FlashDisk* disk_ = nullptr;
};

TEST_F(Imx7NandModuleTest, ANewFlashSizeRestartsTheDiskWhichReadsIt) {
  struct Case {
    uint32_t size_mb;
    std::vector<DWORD> sleeps;
    int loads;
  };
  // The rows build on each other and must stay in this order. The load count runs on from the one
  // load at start: the second row raises it to 2, and the third leaves it there because the record
  // already says 256.
  const Case cases[] = {
      {512, {4000}, 1},        // the size the module has: no restart
      {256, {4000, 1000}, 2},  // a new size: the disk is unloaded and loaded
      {256, {4000}, 2},        // the same again: no restart
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size_mb);
    // Sleeps add up over the rows, unlike the expected lists, which are for one row.
    sleeps_.clear();
    ASSERT_TRUE(Update(u"configblock", u"raw", ConfigBlockSized(k.size_mb))) << Narrow(Debug());
    EXPECT_EQ(sleeps_, k.sleeps);
    EXPECT_EQ(disk_->loads(), k.loads);
    EXPECT_EQ(disk_->flash_size_mb(), k.loads == 1 ? 512u : 256u);
    EXPECT_EQ(Record().flashSizeMB, k.size_mb);
    EXPECT_TRUE(disk_->loaded());
  }
}

TEST_F(Imx7NandModuleTest, TheOsImageUpdateLeavesTheDiskFree) {
  std::vector<uint8_t> data(4096, 0x3C);
  ASSERT_TRUE(Update(u"os", u"bin", BuildBinImage(0x80200000, 4096, {{0x80200000, data}}))) << Narrow(Debug());
  // No holder means that the exclusive access taken for the update was given back.
  EXPECT_FALSE(disk_->holder().has_value());
}

constexpr LPCWSTR kMarkerKey = u"SOFTWARE\\Kavolin\\Persistence";

// Changes the running registry alone; the value reaches the NAND with a flush.
void SetMarker(DWORD value) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMarkerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Marker", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The value the running registry holds; 0 when there is none.
DWORD Marker() {
  HKEY key = nullptr;
  // A missing key counts as 0, so the tests store other values as markers.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMarkerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD value = 0, type = 0, bytes = sizeof(value);
  const LONG result = RegQueryValueExW(key, u"Marker", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? value : 0;
}

// Restarts the simulated module, which then loads its registry from the NAND or, if it finds none
// it can read, the defaults.
void Reboot() { KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr); }

// The first 36 bytes of a registry block: the magic as four little-endian
// words, then generation, index, count and length.
std::vector<uint8_t> RegistryHeader(uint32_t generation, uint32_t length) {
  // As words these are "KAVO", "LINR", "EGIS" and "TRY1", each stored low byte first and so
  // reversed in memory. With the four numbers the result has 32 bytes; the image text begins at
  // offset 36, and the callers do not compare the four bytes between.
  std::vector<uint8_t> header = {'O', 'V', 'A', 'K', 'R', 'N', 'I', 'L', 'S', 'I', 'G', 'E', '1', 'Y', 'R', 'T'};
  for (uint32_t word : {generation, 0u, 1u, length}) {
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return header;
}

TEST_F(Imx7NandModuleTest, TheFactoryRegistryLiesInTheFirstBlockOfTheAllocationArea) {
  Sector first(kDataBytes);
  // Block 33 is where the allocation area starts. Generation 0 marks the image the module was
  // created with.
  ASSERT_TRUE(FMD_ReadSector(33 * kSectorsPerBlock, first.data(), nullptr, 1));
  const std::string image = module_->session().registry().Format();
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 32),
            RegistryHeader(0, static_cast<uint32_t>(image.size())));
  // The first page has room for the 36 header bytes and the start of the text; a shorter image is
  // compared to its end.
  EXPECT_EQ(std::string(first.begin() + 36, first.begin() + 36 + std::min<size_t>(image.size(), kDataBytes - 36)),
            image.substr(0, kDataBytes - 36));
  // The count of 1 in the header means a single block, so the next one is still erased.
  EXPECT_TRUE(FMD_IsSectorErased(34 * kSectorsPerBlock));
}

TEST_F(Imx7NandModuleTest, FlushBackupUpdateAndClearFollowTheRegistryBlocks) {
  SetMarker(1);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // The new image went to the next free block; the older one was erased.
  Sector first(kDataBytes);
  ASSERT_TRUE(FMD_ReadSector(34 * kSectorsPerBlock, first.data(), nullptr, 1));
  // Taken while the marker is 1 and kept as the reference for the backup below.
  const std::string flushed = module_->session().registry().Format();
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 32),
            RegistryHeader(1, static_cast<uint32_t>(flushed.size())));
  EXPECT_TRUE(FMD_IsSectorErased(33 * kSectorsPerBlock));

  UpdateLib_SetParamString(lib_, u"sections", u"registry");
  UpdateLib_SetParamString(lib_, u"filename", u"\\USB HD\\first.reg");
  ASSERT_TRUE(UpdateLib_Backup(lib_)) << Narrow(Debug());
  HANDLE file = CreateFileW(u"\\USB HD\\first.reg", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // 100 spare bytes let a backup that is too long show up in the comparison.
  std::string backup(flushed.size() + 100, '\0');
  DWORD read = 0;
  ReadFile(file, backup.data(), static_cast<DWORD>(backup.size()), &read, nullptr);
  CloseHandle(file);
  backup.resize(read);
  EXPECT_EQ(backup, flushed);  // the kernel's image is the flushed registry, to the byte

  // The NAND now holds 2 and the backup 1, so the later steps can tell which of them was loaded.
  SetMarker(2);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  Reboot();
  EXPECT_EQ(Marker(), 2u);

  // Puts the image with marker 1 back on the NAND.
  ASSERT_TRUE(Update(u"registry", u"raw", std::vector<uint8_t>(backup.begin(), backup.end()))) << Narrow(Debug());
  EXPECT_EQ(Marker(), 2u);  // the running registry waits for the reset
  Reboot();
  EXPECT_EQ(Marker(), 1u);

  ASSERT_TRUE(UpdateLib_ClearRegistry(lib_));
  Reboot();
  EXPECT_EQ(Marker(), 0u);  // nothing persisted: the defaults boot
}

// The part takes a block's pages in page order (the chip reports any
// program below a programmed page of its block as a guest error): no
// writer of the i.MX7 NAND makes one, over a fresh chip or over what the
// writers left before (a shorter bootloader over a longer one, images into
// blocks taken again, the registry's blocks reused).
TEST_F(Imx7NandModuleTest, NoWriterProgramsBelowAProgrammedPageOfItsBlock) {
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "over a fresh chip" : "over the first pass");
    std::vector<uint8_t> bootloader((pass == 0 ? 3 * kSectorsPerBlock : 20) * kDataBytes + 100);
    for (size_t i = 0; i < bootloader.size(); ++i) bootloader[i] = static_cast<uint8_t>(i * 5 + pass);
    ASSERT_TRUE(Update(u"bootloader", u"raw", bootloader)) << Narrow(Debug());
    const std::vector<uint8_t> data(70000, static_cast<uint8_t>(0x40 + pass));
    ASSERT_TRUE(Update(u"os", u"bin", BuildBinImage(0x80200000, 70000, {{0x80200000, data}}))) << Narrow(Debug());
    ASSERT_TRUE(Update(u"splashscreen", u"raw", Bitmap(40 + pass, 30))) << Narrow(Debug());
    ASSERT_TRUE(Update(u"configblock", u"raw", ConfigBlockSized(512))) << Narrow(Debug());
    SetMarker(static_cast<DWORD>(pass + 1));
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    const std::string text = module_->session().registry().Format();
    ASSERT_TRUE(Update(u"registry", u"raw", std::vector<uint8_t>(text.begin(), text.end()))) << Narrow(Debug());
    ASSERT_TRUE(UpdateLib_ClearRegistry(lib_));
    Reboot();
  }
  EXPECT_FALSE(DebugHas("guest error")) << Narrow(Debug());
}

TEST_F(Imx7NandModuleTest, ARebootPassesOverAnUnreadableRegistryBlock) {
  // Flushed to block 34, the next free one after the factory registry in block 33, which the flush
  // erases. That leaves no older image to fall back on.
  SetMarker(7);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Garbage over the first code word of block 34's first page: no ECC
  // corrects it, so the kernel cannot read the block and boots the defaults.
  std::vector<uint8_t> garbage(200);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  // Written raw from the start of the page, past the driver's ECC, so the stored check bytes no
  // longer match the data.
  PutRaw(34 * kSectorsPerBlock, 0, garbage.data(), garbage.size());
  Reboot();
  // Reads 0 because the defaults have no marker key.
  EXPECT_EQ(Marker(), 0u);
  // A flush then takes a block it can write, and a reboot loads it.
  SetMarker(8);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  Reboot();
  EXPECT_EQ(Marker(), 8u);
}

// Each refusal of the NAND handlers leaves its reason for the host.
TEST_F(Imx7NandSectionsTest, RefusalsSayWhy) {
  const DWORD bootloaderRegion = kNandBootloaderRegionBlocks * kBlockBytes;
  std::vector<uint8_t> configRecord(kNandConfigMarkerBytes + kNandConfigDataBytes, 0);
  // The record has its full length and differs from the real marker in the last letter alone, so
  // the refusal must come from comparing all 16 bytes.
  std::memcpy(configRecord.data(), "KAVOLINCONFIGBLX", kNandConfigMarkerBytes);
  struct Case {
    LPCWSTR section;
    LPCWSTR format;
    std::vector<uint8_t> file;
    std::u16string reason;
  };
  // A row fails for the one reason it names. 110 MiB is 115343360 bytes, so the image of one byte
  // more is reported as 115343361. The bootloader row likewise goes one byte over its region, and
  // its expected text is built from the same constant.
  const Case cases[] = {
      {u"os", u"compressed", BuildBinImage(0x80200000, 4, {{0x80200000, {1, 2, 3, 4}}}), u"os takes format bin"},
      {u"os", u"zip", BuildBinImage(0x80200000, 4, {{0x80200000, {1, 2, 3, 4}}}),
       u"no format zip on i.MX7 (raw, compressed, bin)"},
      {u"os", u"bin", {'M', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       u"not a BIN image (it does not start with \"B000FF\")"},
      {u"os", u"bin", BuildBinImage(0x80200000, 110 * 1024 * 1024 + 1, {}, false),
       u"BIN image length 115343361 above 115343360, the most the OS area takes"},
      {u"os", u"bin", BuildBinImage(0x80200000, 4, {{0x80100000, {1, 2, 3, 4}}}),
       u"BIN record at 0x80100000 outside the OS area (below 0x80200000)"},
      {u"splashscreen", u"raw", Bitmap(8, 8, 'B', 'M'), u"bitmap signature \"BM\" where \"KV\" is wanted"},
      {u"splashscreen", u"raw", Bitmap(1921, 1080), u"bitmap of 1921 x 1080 pixels, outside 1-1920 x 1-1080"},
      {u"splashscreen", u"bin", Bitmap(1, 1), u"the splash screen takes format raw only"},
      {u"bootloader", u"bin", std::vector<uint8_t>(64, 1), u"bootloader takes format raw"},
      {u"bootloader", u"raw", std::vector<uint8_t>(bootloaderRegion + 1, 1),
       u"bootloader of " + Utf16Number(bootloaderRegion + 1) + u" bytes above " + Utf16Number(bootloaderRegion) +
           u", the most a copy's region takes"},
      {u"configblock", u"raw", std::vector<uint8_t>(100, 0),
       u"config block file of 100 bytes, shorter than its " + Utf16Number(kNandConfigMarkerBytes + kNandConfigDataBytes) +
           u"-byte record"},
      {u"configblock", u"raw", configRecord, u"config block file does not start with \"KAVOLINCONFIGBLK\""},
      {u"registry,os", u"raw", std::vector<uint8_t>(64, 1), u"the section cannot be updated on i.MX7 (one section a command)"},
  };
  for (const Case& c : cases) {
    // Starts a new record before the update, so that the reason read afterwards belongs to this
    // row.
    FailureReason_Begin(0);
    EXPECT_FALSE(Update(c.section, c.format, c.file));
    EXPECT_EQ(std::u16string(GetFailureRecord()->reason), c.reason) << Narrow(c.section) << "," << Narrow(c.format);
  }
  FailureReason_Begin(0);
  // The sections are still "registry,os" from the last row, yet the missing file is what gets
  // reported: the file is looked for before the section is judged.
  UpdateLib_SetParamString(lib_, u"filename", u"\\USB HD\\nothing here");
  EXPECT_FALSE(UpdateLib_Update(lib_));
  EXPECT_EQ(std::u16string(GetFailureRecord()->reason), u"the file does not exist");
  EXPECT_EQ(GetFailureRecord()->code, ERROR_FILE_NOT_FOUND);
  // None of these refusals, including the one for the missing file, got as far as looking up the
  // flash disk.
  EXPECT_EQ(disk_opens_, 0);
}

}  // namespace
}  // namespace nimbrel::testing
