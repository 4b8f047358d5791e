// The registry image area: which copy a backup takes, what an update and a
// clear leave on the medium, and what a failure leaves, in both boot flows.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "imx6_handler_fixture.h"
#include "src/common/disk_codes.h"
#include "src/update_imx6/imx6_layout.h"

namespace nimbrel::testing {
namespace {

// Runs the registry backup, update and clear handlers on a simulated module and compares the two
// adjacent 8 MiB copies byte by byte afterwards. A test lays down both copies with sentinel
// sectors on either side, calls a handler through the fixture, then reads the medium, the file,
// the recorded progress and the driver's state. Faults are set on the simulated driver, mostly as
// counts relative to the sectors already written, because one module serves several runs within a
// test.
constexpr size_t kCopyBytes = 0x4000 * kSector;  // 8 MiB
// A backup file is one copy and one more sector, 0x800200 bytes. A backup fills that sector with
// zeros and an update ignores it.
constexpr size_t kImageBytes = kCopyBytes + kSector;
// Read as little-endian bytes these two spell GERK and HERK, the markers of a valid copy.
constexpr uint32_t kGerk = 0x4B524547;
constexpr uint32_t kHerk = 0x4B524548;
constexpr uint32_t kInvalid = 0x12345678;

void PutWord(Bytes& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The marker is at 0, the number at 4 and a seeded pattern fills the rest, so two copies with
// equal numbers still differ in their bodies.
Bytes Copy(uint32_t marker, uint32_t number, uint8_t seed) {
  Bytes copy = Pattern(kCopyBytes, seed);
  PutWord(copy, 0, marker);
  PutWord(copy, 4, number);
  return copy;
}

class RegistryAreaTest : public ::testing::TestWithParam<bool> {
 protected:
  RegistryAreaTest() : m_(GetParam()) {}

  // Widened before the multiplication so that the byte offset is computed in 64 bits.
  uint64_t copyA() const { return uint64_t{Imx6RegionBase(GetParam())} * kSector; }
  uint64_t copyB() const { return copyA() + kCopyBytes; }
  // The sectors just before copy A and just after copy B belong to others.
  uint64_t before() const { return copyA() - kSector; }
  uint64_t after() const { return copyB() + kCopyBytes; }

  // Sets the sentinels again along with the copies, so a loop can call it to start each round from
  // the same medium.
  void PutCopies(const Bytes& a, const Bytes& b) {
    m_.Write(m_.user(), copyA(), a);
    m_.Write(m_.user(), copyB(), b);
    m_.Write(m_.user(), before(), Bytes(kSector, 0xC1));
    m_.Write(m_.user(), after(), Bytes(kSector, 0xC2));
  }
  void ExpectNeighboursUnchanged() {
    EXPECT_EQ(m_.Read(m_.user(), before(), kSector), Bytes(kSector, 0xC1));
    EXPECT_EQ(m_.Read(m_.user(), after(), kSector), Bytes(kSector, 0xC2));
  }
  void ExpectCopies(const Bytes& a, const Bytes& b) {
    EXPECT_TRUE(m_.Read(m_.user(), copyA(), kCopyBytes) == a) << "copy A differs";
    EXPECT_TRUE(m_.Read(m_.user(), copyB(), kCopyBytes) == b) << "copy B differs";
    ExpectNeighboursUnchanged();
  }

  Imx6Module m_;
};

INSTANTIATE_TEST_SUITE_P(BothBootFlows, RegistryAreaTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

// `chosen` is 'A' or 'B', the copy whose bytes the backup has to hold.
struct ChoiceCase {
  uint32_t markerA, numberA, markerB, numberB;
  char chosen;
};

TEST_P(RegistryAreaTest, BackupTakesTheLowerNumberATieGoesToBAndAnInvalidCopyLoses) {
  // B wins when it is valid and its number is not above A's. With A invalid and B at 0xFFFFFFFF
  // the two tie, so B is taken. With both invalid the answer is A, not the B of an ordinary tie.
  const ChoiceCase cases[] = {
      {kGerk, 5, kHerk, 7, 'A'},     {kGerk, 7, kHerk, 5, 'B'},     {kGerk, 6, kHerk, 6, 'B'},
      {kInvalid, 1, kHerk, 0xFFFFFFFF, 'B'},  // an invalid A counts as 0xFFFFFFFF
      {kGerk, 9, kInvalid, 1, 'A'},   {kInvalid, 1, kInvalid, 0, 'A'},
      {kHerk, 3, kGerk, 3, 'B'},  // either marker marks a valid copy
  };
  m_.context()->format = kImx6FormatRaw;
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "A " << c.numberA << " B " << c.numberB << " expect " << c.chosen);
    const Bytes a = Copy(c.markerA, c.numberA, 0x10);
    const Bytes b = Copy(c.markerB, c.numberB, 0x20);
    PutCopies(a, b);
    EXPECT_EQ(m_.Backup(Imx6ReadRegistry, "reg.i6r"), kImageBytes);
    Bytes expected = c.chosen == 'A' ? a : b;
    // Growing the copy by 512 zero bytes gives the closing sector of the image.
    expected.resize(kImageBytes, 0);
    EXPECT_TRUE(m_.GetFile("reg.i6r") == expected);
    m_.ExpectDriverNormal();
  }
}

TEST_P(RegistryAreaTest, BackupProgressCountsTheSectorsCopied) {
  m_.context()->format = kImx6FormatRaw;
  EXPECT_EQ(m_.Backup(Imx6ReadRegistry, "reg.i6r"), kImageBytes);
  // Starts with a 0 of its own, and the loop's first step gives another. The total is 0x4001
  // sectors, the closing one included: step 0x80 gives 128 * 65535 / 16385 = 511, and the last,
  // 0x3F80, gives 65019, so a backup never reports 65535.
  std::vector<DWORD> expected = {0};
  for (DWORD s = 0; s < 0x4000; s += 0x80) expected.push_back(static_cast<DWORD>(s * 65535.0 / 0x4001));
  EXPECT_EQ(RecordedProgress(), expected);
}

TEST_P(RegistryAreaTest, UpdateWritesCopyAAndInvalidatesCopyB) {
  const Bytes oldB = Copy(kHerk, 4, 0x30);
  PutCopies(Copy(kGerk, 3, 0x40), oldB);
  Bytes file = Copy(kGerk, 11, 0x50);
  file.resize(kImageBytes, 0xEE);  // the last sector of the file is not read
  m_.PutFile("reg.i6r", file);
  m_.context()->format = kImx6FormatRaw;
  EXPECT_EQ(m_.Update(Imx6WriteRegistry, "reg.i6r"), kImageBytes);
  Bytes b = oldB;
  // Only the first sector of B is zeroed. That removes its marker and leaves the rest as it was.
  std::fill(b.begin(), b.begin() + kSector, 0);
  ExpectCopies(Bytes(file.begin(), file.begin() + kCopyBytes), b);
  std::vector<DWORD> expected;
  for (DWORD s = 0; s < 0x4000; s += 0x80) expected.push_back(static_cast<DWORD>(s * 65535.0 / 0x4001));
  // Unlike a backup, an update reports a single 0 at the start and does end at 65535.
  expected.push_back(65535);
  EXPECT_EQ(RecordedProgress(), expected);
  m_.ExpectDriverNormal();
}

// A file without a whole copy is refused before the first write, which
// would make copy A invalid.
TEST_P(RegistryAreaTest, AFileWithoutAWholeCopyIsRefusedBeforeAnyWrite) {
  const Bytes oldA = Copy(kGerk, 3, 0x40);
  const Bytes oldB = Copy(kHerk, 4, 0x30);
  PutCopies(oldA, oldB);
  m_.context()->format = kImx6FormatRaw;
  // Nothing, a bare header, one sector, and one byte short of a copy. The next test uses a file of
  // exactly one copy, which is accepted, so the limit lies between the last size and that.
  for (size_t size : {size_t{0}, size_t{8}, size_t{kSector}, size_t{kCopyBytes - 1}}) {
    SCOPED_TRACE(size);
    Bytes file = Copy(kGerk, 11, 0x50);
    file.resize(size);
    m_.PutFile("reg.i6r", file);
    // Comparing the count also catches a write that happens to put back the same bytes.
    const uint64_t writtenBefore = m_.emmc().sectors_written();
    EXPECT_EQ(m_.Update(Imx6WriteRegistry, "reg.i6r"), 0u);
    EXPECT_EQ(m_.emmc().sectors_written(), writtenBefore);
    EXPECT_TRUE(m_.Read(m_.user(), copyA(), kCopyBytes) == oldA);
    EXPECT_TRUE(m_.Read(m_.user(), copyB(), kCopyBytes) == oldB);
    ExpectNeighboursUnchanged();
    m_.ExpectDriverNormal();
  }
}

// A power cut after n sectors of the update. Written in order: copy A's
// first sector (zeros), the rest of copy A, copy A's first sector, copy B's.
TEST_P(RegistryAreaTest, APowerCutAnywhereLeavesCopyBAsItWasOrTheUpdateWhole) {
  const Bytes oldA = Copy(kGerk, 3, 0x40);
  const Bytes oldB = Copy(kHerk, 4, 0x30);
  const Bytes file = Copy(kGerk, 11, 0x50);
  m_.PutFile("reg.i6r", file);
  m_.context()->format = kImx6FormatRaw;
  // By the order above, the zeros are sector 1, the rest of A ends at 0x4000, A's real first
  // sector is 0x4001 and B's is 0x4002. The stops therefore fall on both sides of each change, and
  // the last one lets A finish but not B.
  for (uint64_t stop : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{0x80}, uint64_t{0x2345}, uint64_t{0x4000},
                        uint64_t{0x4001}}) {
    SCOPED_TRACE(stop);
    PutCopies(oldA, oldB);
    // The limit is an absolute count, so the sectors of earlier rounds are added in.
    m_.emmc().faults().write_stop_after = m_.emmc().sectors_written() + stop;
    EXPECT_EQ(m_.Update(Imx6WriteRegistry, "reg.i6r"), 0u);
    m_.emmc().faults().write_stop_after.reset();
    const Bytes a = m_.Read(m_.user(), copyA(), kCopyBytes);
    if (stop == 0) {
      EXPECT_TRUE(a == oldA);
    } else if (stop <= 0x4000) {
      // The eight bytes are the marker and the number, still zero until the very last write to A.
      EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), Bytes(8, 0)) << "copy A must not look valid";
    } else {
      EXPECT_TRUE(a == file) << "copy A is whole before copy B is touched";
    }
    EXPECT_TRUE(m_.Read(m_.user(), copyB(), kCopyBytes) == oldB);
    ExpectNeighboursUnchanged();
    m_.ExpectDriverNormal();
  }
}

TEST_P(RegistryAreaTest, AFormatOtherThanRawFailsBothWaysWithoutTouchingTheDisk) {
  PutCopies(Copy(kGerk, 1, 1), Copy(kHerk, 2, 2));
  m_.PutFile("reg.i6r", Copy(kGerk, 11, 3));
  const uint64_t written = m_.emmc().sectors_written();
  for (DWORD format : {kImx6FormatUnknown, kImx6FormatBin}) {
    m_.context()->format = format;
    EXPECT_EQ(m_.Update(Imx6WriteRegistry, "reg.i6r"), 0u);
    EXPECT_EQ(m_.Backup(Imx6ReadRegistry, "out.i6r"), 0u);
  }
  EXPECT_EQ(m_.emmc().sectors_written(), written);
  // No progress at all shows that the format is refused before the work starts.
  EXPECT_TRUE(RecordedProgress().empty());
}

TEST_P(RegistryAreaTest, ABackupWhoseExclusiveAccessIsRefusedFailsAndGivesUp) {
  m_.context()->format = kImx6FormatRaw;
  // One failure comes on entering exclusive access and one while reading; both must end with no
  // bytes reported and the driver back to normal.
  for (DWORD code : {IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, IOCTL_DISK_READ}) {
    SCOPED_TRACE(code);
    m_.emmc().faults().failing_codes = {code};
    EXPECT_EQ(m_.Backup(Imx6ReadRegistry, "out.i6r"), 0u);
    m_.ExpectDriverNormal();
  }
  // An end that the driver refuses a few times is asked again until it is taken.
  m_.emmc().faults().failing_codes.clear();
  // Two entries refuse the first two tries, and the list being empty afterwards shows that both
  // were used up.
  m_.emmc().faults().refused_once = {IOCTL_DISK_END_EXCLUSIVE_ACCESS, IOCTL_DISK_END_EXCLUSIVE_ACCESS};
  EXPECT_EQ(m_.Backup(Imx6ReadRegistry, "out.i6r"), kImageBytes);
  EXPECT_TRUE(m_.emmc().faults().refused_once.empty());
  EXPECT_FALSE(m_.emmc().exclusive());
  // An end that is refused every time is given up after a bounded number of tries.
  m_.emmc().faults().failing_codes = {IOCTL_DISK_END_EXCLUSIVE_ACCESS};
  // The backup still counts as done, because its data was already copied when the end was refused.
  EXPECT_EQ(m_.Backup(Imx6ReadRegistry, "out.i6r"), kImageBytes);
  // The driver never took the end, so it has to be reset by hand.
  m_.ResetDriver();
}

TEST_P(RegistryAreaTest, ClearInvalidatesBothCopiesAndABackupThenTakesCopyA) {
  const Bytes a = Copy(kGerk, 1, 0x60);
  const Bytes b = Copy(kHerk, 2, 0x70);
  PutCopies(a, b);
  EXPECT_TRUE(Imx6ClearRegistry(m_.context()));
  EXPECT_EQ(RecordedProgress(), Steps(0, 2, 2));
  Bytes clearedA = a;
  Bytes clearedB = b;
  std::fill(clearedA.begin(), clearedA.begin() + kSector, 0);
  std::fill(clearedB.begin(), clearedB.begin() + kSector, 0);
  ExpectCopies(clearedA, clearedB);

  m_.context()->format = kImx6FormatRaw;
  // With neither marker left the choice falls to copy A, so the file starts with a zeroed sector.
  EXPECT_EQ(m_.Backup(Imx6ReadRegistry, "reg.i6r"), kImageBytes);
  clearedA.resize(kImageBytes, 0);
  EXPECT_TRUE(m_.GetFile("reg.i6r") == clearedA);
}

TEST_P(RegistryAreaTest, AFailedClearStopsAtTheFailingWrite) {
  const Bytes a = Copy(kGerk, 1, 0x60);
  const Bytes b = Copy(kHerk, 2, 0x70);
  PutCopies(a, b);
  // Lets exactly one sector through: A's is cleared and the write to B fails. B stays whole, and
  // progress stops after one step of two.
  m_.emmc().faults().write_stop_after = m_.emmc().sectors_written() + 1;
  EXPECT_FALSE(Imx6ClearRegistry(m_.context()));
  EXPECT_EQ(RecordedProgress(), Steps(0, 1, 2));
  Bytes clearedA = a;
  std::fill(clearedA.begin(), clearedA.begin() + kSector, 0);
  ExpectCopies(clearedA, b);
}

}  // namespace
}  // namespace nimbrel::testing
