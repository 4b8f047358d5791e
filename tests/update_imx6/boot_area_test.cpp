// The boot-area writers: bootloader image, SPL-flow bootloader and SPL, in
// both boot flows, with the medium's exact bytes after each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "imx6_handler_fixture.h"
#include "src/common/disk_codes.h"
#include "src/update_imx6/imx6_layout.h"

namespace nimbrel::testing {
namespace {

// Runs the three boot-area writers against a simulated module and compares whole media, not just
// the written region. Every test runs twice, once with the boot area in the user area and once in
// the boot partition. The fixture fills both media with patterns and keeps snapshots; a test then
// puts a file in place, calls a writer through Update and lays the expected bytes over the
// snapshot. The snapshots are never renewed, so a test that goes on after a successful write has
// to restore the area first.
constexpr uint64_t kUserSnapshotBytes = 1 << 20;  // everything the boot area and config block may touch
// The SPL starts at sector 2 and the next bootloader at sector 0x8A, which is 138. That leaves 136
// sectors of 512 bytes.
constexpr uint32_t kSplBytesMax = 69632;

// The low byte goes first, so 0x402000D1 is stored as D1 00 20 40. The caller must leave four
// bytes of room at offset.
void PutWord(Bytes& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Runs a shell command in `dir`; false when it fails.
bool Shell(const std::filesystem::path& dir, const std::string& command) {
  return std::system(("cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// The tests that need the tool skip themselves when this is false, so a machine without it does
// not report failures.
bool HaveMkimage() { return std::system("command -v mkimage >/dev/null 2>&1") == 0; }

// A module whose boot area and boot partition hold a known pattern, so that
// every byte a writer leaves alone can be checked.
class BootAreaTest : public ::testing::TestWithParam<bool> {
 protected:
  BootAreaTest() : m_(GetParam()) {
    // The two media get different seeds, so data that ends up on the wrong one cannot pass for
    // what was there before.
    m_.Write(m_.user(), 0, Pattern(kUserSnapshotBytes, 0x51));
    m_.Write(m_.boot(), 0, Pattern(m_.boot().size(), 0x73));
    userBefore_ = m_.Read(m_.user(), 0, kUserSnapshotBytes);
    bootBefore_ = m_.Read(m_.boot(), 0, m_.boot().size());
  }

  Bytes& areaBefore() { return GetParam() ? bootBefore_ : userBefore_; }
  Bytes areaNow() { return m_.Read(m_.bootArea(), 0, areaBefore().size()); }

  // The medium the writer does not use is exactly as it was.
  void ExpectOtherMediumUnchanged() {
    // This catches a writer that picks the wrong partition, which a look at the boot area alone
    // would miss.
    if (GetParam()) {
      EXPECT_EQ(m_.Read(m_.user(), 0, kUserSnapshotBytes), userBefore_);
    } else {
      EXPECT_EQ(m_.Read(m_.boot(), 0, m_.boot().size()), bootBefore_);
    }
  }

  // The boot area holds `written` at `offset` and its old bytes elsewhere.
  void ExpectAreaHolds(uint64_t offset, const Bytes& written) {
    Bytes expected = areaBefore();
    std::copy(written.begin(), written.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
    EXPECT_EQ(areaNow(), expected);
    ExpectOtherMediumUnchanged();
  }

  // Nothing written since the driver had written `writtenBefore` sectors.
  void ExpectNothingWritten(uint64_t writtenBefore = 0) {
    // The counter also catches a write that happens to store the same bytes. Filling the media
    // through the fixture does not count, which is why 0 is right for a test whose driver has
    // written nothing yet.
    EXPECT_EQ(m_.emmc().sectors_written(), writtenBefore);
    EXPECT_EQ(areaNow(), areaBefore());
    ExpectOtherMediumUnchanged();
  }

  Imx6Module m_;
  Bytes userBefore_;
  Bytes bootBefore_;
};

INSTANTIATE_TEST_SUITE_P(BothBootFlows, BootAreaTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

Bytes BootloaderFile(size_t size) {
  Bytes file = Pattern(size, 0x22);
  // The mark takes 7 bytes, so size must be at least that.
  std::memcpy(file.data(), "KAVOLIN", 7);
  return file;
}

TEST_P(BootAreaTest, BootloaderImageMirrorsTheFileFromSector7) {
  const Bytes file = BootloaderFile(0xA0000);
  m_.PutFile("u-boot.imx", file);
  EXPECT_EQ(m_.Update(Imx6WriteBootloaderImage, "u-boot.imx"), 0x9F200u);
  // Offset 0xE00 is 7 * 512, the same in the file and in the area, so the file's first 0xE00 bytes
  // are left out. The rest, 0xA0000 - 0xE00, is the 0x9F200 that the call returns.
  ExpectAreaHolds(0xE00, Bytes(file.begin() + 0xE00, file.end()));
  // The 0 comes before the steps of the write. It is reported even for a file that is then refused
  // for its header.
  std::vector<DWORD> progress = {0};
  for (DWORD p : Steps(1, 6, 6)) progress.push_back(p);
  EXPECT_EQ(RecordedProgress(), progress);
  m_.ExpectDriverNormal();
}

TEST_P(BootAreaTest, AShortBootloaderFileLeavesZerosInTheRestOfItsRegion) {
  const Bytes file = BootloaderFile(0x2345);
  m_.PutFile("short.imx", file);
  // The file holds 0x2345 - 0xE00 = 5445 payload bytes, but the result is still the size of the
  // whole region, because the zeros after them are written too.
  EXPECT_EQ(m_.Update(Imx6WriteBootloaderImage, "short.imx"), 0x9F200u);
  Bytes written(0x9F200, 0);
  std::copy(file.begin() + 0xE00, file.end(), written.begin());
  ExpectAreaHolds(0xE00, written);
}

TEST_P(BootAreaTest, SplFlowBootloaderFromALegacyImageGoesToSector0x8A) {
  if (!HaveMkimage()) GTEST_SKIP() << "mkimage (u-boot-tools) is not installed";
  m_.PutFile("payload.bin", Pattern(200000, 0x31));
  ASSERT_TRUE(Shell(m_.ImagesDir(),
                    "mkimage -A arm -O u-boot -T firmware -C none -a 0x17800000 -e 0x17800000 -n test "
                    "-d payload.bin u-boot.spl"));
  const Bytes file = m_.GetFile("u-boot.spl");
  // The magic number 0x27051956 is stored high byte first in a legacy image.
  ASSERT_EQ(file[0], 0x27);
  EXPECT_EQ(m_.Update(Imx6WriteSplBootloader, "u-boot.spl"), 0x80000u);
  // The image goes in with its 64-byte header, and zeros fill the region up to 0x80000 bytes.
  Bytes written(0x80000, 0);
  std::copy(file.begin(), file.end(), written.begin());
  ExpectAreaHolds(0x8A * kSector, written);
  m_.ExpectDriverNormal();
}

TEST_P(BootAreaTest, SplFromAnImxBootImageTakesItsLengthFromTheBootData) {
  if (!HaveMkimage()) GTEST_SKIP() << "mkimage (u-boot-tools) is not installed";
  const std::filesystem::path dir = m_.ImagesDir();
  m_.PutFile("spl.bin", Pattern(20000, 0x44));
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before mkimage reads it.
  std::ofstream(dir / "imx.cfg") << "IMAGE_VERSION 2\nBOOT_FROM sd\nDATA 4 0x020e0000 0x00000000\n";
  // Entry 0x908000 puts the vector table at 0x907400, as the module's SPL has it.
  ASSERT_TRUE(Shell(dir, "mkimage -n imx.cfg -T imximage -e 0x00908000 -d spl.bin spl.imx"));
  const Bytes file = m_.GetFile("spl.imx");
  // The address sits in the table's word at offset 16, low byte first. The top byte is made
  // unsigned before the shift, since a plain byte becomes an int and could be shifted into its
  // sign bit.
  const uint32_t bootData = file[16] | file[17] << 8 | file[18] << 16 | uint32_t{file[19]} << 24;
  // Taking off the table's address turns the memory address into a file offset; the length is the
  // second word of the boot data, hence the 4.
  const size_t at = bootData - 0x907400 + 4;
  const uint32_t imageLength = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t{file[at + 3]} << 24;
  // The declared length also counts the 0x400 bytes that lie before the table in the image, which
  // the file does not contain.
  const uint32_t splLength = imageLength - 0x400;
  ASSERT_LE(splLength, file.size());
  EXPECT_EQ(m_.Update(Imx6WriteSpl, "spl.imx"), splLength);
  // Whole sectors reach the medium, so the length is rounded up and the tail is zero, while the
  // call returns the length before rounding.
  Bytes written((splLength + 511) / 512 * 512, 0);
  std::copy(file.begin(), file.begin() + splLength, written.begin());
  ExpectAreaHolds(2 * kSector, written);
  m_.ExpectDriverNormal();
}

// An i.MX boot image reduced to what the SPL writer reads: the table's
// header, the boot-data address and the image length.
Bytes SplFile(uint32_t bootData, uint32_t imageLength) {
  // The file is 73728 bytes long, more than the 69632 the writer may store, so a length just over
  // the limit is refused for its size and not because the file ends too early.
  Bytes file = Pattern(0x12000, 0x66);
  PutWord(file, 0, 0x402000D1);
  PutWord(file, 16, bootData);
  // The length is stored only where both boot-data words fit in the file. For an address before or
  // beyond the file there is no place to put it.
  if (bootData >= 0x907400 && bootData - 0x907400 + 8 <= file.size()) {
    PutWord(file, bootData - 0x907400 + 4, imageLength);
  }
  return file;
}

struct SplCase {
  uint32_t bootData;
  uint32_t imageLength;
  DWORD written;  // 0: refused
};

TEST_P(BootAreaTest, SplLengthMustFitBeforeTheSplFlowBootloader) {
  // The accepted lengths are the declared ones less 0x400: 0x9000 gives 35840 and 0x401 gives 1.
  // The largest ends with sector 137, and one byte more would need sector 138, which is 0x8A.
  const SplCase cases[] = {
      {0x907420, 0x9000, 35840},                       // 70 sectors
      {0x907420, 0x401, 1},                            // one byte, one sector
      {0x907420, 0x400 + kSplBytesMax, kSplBytesMax},  // up to sector 0x8A
      {0x907420, 0x400, 0},                            // empty
      {0x907420, 0x400 + kSplBytesMax + 1, 0},         // would reach sector 0x8A
      {0x907420, 0xFFFFFFFF, 0},
      {0x907400 - 8, 0x9000, 0},   // boot data before the file
      {0x907400 + 0x20000, 0x9000, 0},  // boot data beyond the file
  };
  for (const SplCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "boot data 0x" << c.bootData << " length 0x" << c.imageLength);
    const Bytes file = SplFile(c.bootData, c.imageLength);
    m_.PutFile("SPL", file);
    // Earlier cases have written sectors and the counter keeps running, so a refusal is measured
    // from here.
    const uint64_t writtenBefore = m_.emmc().sectors_written();
    EXPECT_EQ(m_.Update(Imx6WriteSpl, "SPL"), c.written);
    if (c.written == 0) {
      ExpectNothingWritten(writtenBefore);
      continue;
    }
    Bytes written((c.written + 511) / 512 * 512, 0);
    std::copy(file.begin(), file.begin() + c.written, written.begin());
    ExpectAreaHolds(2 * kSector, written);
    // Puts the old bytes back, as the next case is compared with the snapshot from the
    // constructor.
    m_.Write(m_.bootArea(), 0, areaBefore());
  }
}

struct HeaderCase {
  const char* name;
  DWORD (*writer)(Imx6Context*, HANDLE);
  Bytes head;
  size_t fileSize;
};

TEST_P(BootAreaTest, AWrongHeaderIsRefusedBeforeTheDiskIsTouched) {
  const HeaderCase cases[] = {
      {"mark in lower case", Imx6WriteBootloaderImage, {'K', 'A', 'V', 'O', 'L', 'I', 'n'}, 0xA0000},
      {"mark cut short", Imx6WriteBootloaderImage, {'K', 'A', 'V'}, 3},
      {"legacy magic little-endian", Imx6WriteSplBootloader, {0x56, 0x19, 0x05, 0x27}, 0x80000},
      {"vector table of another version", Imx6WriteSpl, {0xD1, 0x00, 0x20, 0x41}, 0x12000},
      {"empty file", Imx6WriteSpl, {}, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // fileSize must be at least the length of head, which is copied over the start. Three of the
    // files are long, so that it is the header and not the size that gets them refused.
    Bytes file = Pattern(c.fileSize, 0x12);
    std::copy(c.head.begin(), c.head.end(), file.begin());
    m_.PutFile("bad", file);
    RecordedProgress().clear();
    EXPECT_EQ(m_.Update(c.writer, "bad"), 0u);
    EXPECT_EQ(RecordedProgress(), std::vector<DWORD>{0});
    ExpectNothingWritten();
  }
}

// Files that end before the length they declare, or hold no payload: never
// written zero-padded.
TEST_P(BootAreaTest, ABootImageShorterThanItDeclaresIsRefused) {
  Bytes spl(48, 0x5C);  // its boot data declare 35,840 bytes
  PutWord(spl, 0, 0x402000D1);
  PutWord(spl, 16, 0x907420);
  // The boot-data address 0x907420 means file offset 0x20, so the length lies at 0x24. It declares
  // 0x9000 - 0x400 = 35840 bytes, and the file has 48.
  PutWord(spl, 0x24, 0x9000);
  Bytes legacyShort = {0x27, 0x05, 0x19, 0x56};
  Bytes legacyTruncated(64 + 1000, 0x5D);  // declares 0x2000 data bytes
  std::copy(legacyShort.begin(), legacyShort.end(), legacyTruncated.begin());
  // The data size is at offset 12 of the legacy header, high byte first: these bytes mean 0x2000,
  // or 8192, against the 1000 that follow the header.
  const Bytes size = {0x00, 0x00, 0x20, 0x00};
  std::copy(size.begin(), size.end(), legacyTruncated.begin() + 12);
  Bytes legacyEmpty = legacyTruncated;
  legacyEmpty.resize(64);
  std::fill(legacyEmpty.begin() + 12, legacyEmpty.begin() + 16, 0);
  Bytes legacyTooLong = legacyTruncated;  // declares more than the region holds
  const Bytes hugeSize = {0x00, 0x08, 0x00, 0x00};
  std::copy(hugeSize.begin(), hugeSize.end(), legacyTooLong.begin() + 12);
  // Here the file really holds all 0x80000 declared bytes. With the 64-byte header it is 64 bytes
  // larger than the region, which leaves that as the reason to refuse it.
  legacyTooLong.resize(64 + 0x80000);
  const Bytes mark = {'K', 'A', 'V', 'O', 'L', 'I', 'N'};
  // At 0xE00 bytes the file ends exactly where the payload would begin, so there is nothing to
  // write. A file with some payload is accepted and padded, as the short file above is.
  Bytes markUpToPayload = BootloaderFile(0xE00);
  const struct {
    const char* name;
    DWORD (*writer)(Imx6Context*, HANDLE);
    Bytes file;
  } cases[] = {
      {"48-byte SPL", Imx6WriteSpl, spl},
      {"legacy magic alone", Imx6WriteSplBootloader, legacyShort},
      {"legacy image cut short", Imx6WriteSplBootloader, legacyTruncated},
      {"legacy image without data", Imx6WriteSplBootloader, legacyEmpty},
      {"legacy image beyond its region", Imx6WriteSplBootloader, legacyTooLong},
      {"bootloader mark alone", Imx6WriteBootloaderImage, mark},
      {"bootloader ending where its payload starts", Imx6WriteBootloaderImage, markUpToPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_.PutFile("short", c.file);
    EXPECT_EQ(m_.Update(c.writer, "short"), 0u);
    ExpectNothingWritten();
  }
}

TEST_P(BootAreaTest, APowerCutLeavesEverythingOutsideTheRegionAndFails) {
  const Bytes file = BootloaderFile(0xA0000);
  m_.PutFile("u-boot.imx", file);
  m_.emmc().faults().write_stop_after = 100;
  EXPECT_EQ(m_.Update(Imx6WriteBootloaderImage, "u-boot.imx"), 0u);
  // The region's first sector is zeroed first and would be written last.
  Bytes written(Bytes(kSector, 0));
  // Of the 100 sectors that get through, one is the zeroed first sector and 99 are the region's
  // sectors 1 to 99, taken from the same places in the file.
  written.insert(written.end(), file.begin() + 0xE00 + kSector, file.begin() + 0xE00 + 100 * kSector);
  ExpectAreaHolds(0xE00, written);
  m_.ExpectDriverNormal();
}

TEST_P(BootAreaTest, ARefusedControlCodeFailsWithNothingWrittenAndTheDriverPutBack) {
  std::vector<DWORD> codes = {IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, IOCTL_DISK_WRITE};
  // Each code listed must be one the update sends, or refusing it would change nothing and the
  // update would succeed. Selecting the boot partition is therefore added only in that flow.
  if (GetParam()) codes.push_back(IOCTL_DISK_SELECT_BOOT_PARTITION);
  m_.PutFile("u-boot.imx", BootloaderFile(0xA0000));
  for (DWORD code : codes) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << code);
    // The assignment replaces the previous set, so one code is refused at a time.
    m_.emmc().faults().failing_codes = {code};
    EXPECT_EQ(m_.Update(Imx6WriteBootloaderImage, "u-boot.imx"), 0u);
    ExpectNothingWritten();
    m_.ExpectDriverNormal();
  }
}

}  // namespace
}  // namespace nimbrel::testing
