// The layout records and the shared eMMC handlers run on the i.MX7 layout:
// its places and rules as the i.MX7 eMMC back end will use them, checked on
// a module whose boot-information flag says "user area" (the i.MX7 layout
// ignores it).
#include <gtest/gtest.h>

#include <cstring>

#include "bin_image_builder.h"
#include "imx6_handler_fixture.h"
#include "src/update_imx6/emmc_handlers.h"

namespace nimbrel::testing {
namespace {

// Stores the value least significant byte first, whatever the host's byte order. It overwrites in
// place, so the vector must already hold at + 4 bytes.
void PutLe32(Bytes* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Builds a registry copy's first sector with the four-character marker at offset 0, the number at
// offset 4 and zeros elsewhere.
Bytes FirstSector(const char* marker, uint32_t number) {
  Bytes sector(kSector, 0);
  std::memcpy(sector.data(), marker, 4);
  PutLe32(&sector, 4, number);
  return sector;
}

// The i.MX6 cases expect the copy with the lower number, and B on a tie; the i.MX7 cases expect
// the higher number, and A on a tie. In the invalid cases the bad copy carries the number that
// would otherwise win, such as XERK 1 against HERK 9, so they fail if the marker is not checked
// before the numbers are compared.
TEST(EmmcLayoutTest, EachLayoutChoosesTheRegistryCopyByItsOwnRule) {
  const struct {
    const char* what;
    const EmmcLayout* layout;
    Bytes a, b;
    bool takesB;
  } cases[] = {
      {"i.MX6 5 / 7", &kImx6EmmcLayout, FirstSector("GERK", 5), FirstSector("HERK", 7), false},
      {"i.MX6 7 / 5", &kImx6EmmcLayout, FirstSector("GERK", 7), FirstSector("HERK", 5), true},
      {"i.MX6 equal", &kImx6EmmcLayout, FirstSector("HERK", 6), FirstSector("GERK", 6), true},
      {"i.MX6 A invalid", &kImx6EmmcLayout, FirstSector("XERK", 1), FirstSector("HERK", 9), true},
      {"i.MX6 B invalid", &kImx6EmmcLayout, FirstSector("GERK", 9), FirstSector("OVAK", 1), false},
      {"i.MX7 5 / 7", &kImx7EmmcLayout, FirstSector("OVAK", 5), FirstSector("OVAK", 7), true},
      {"i.MX7 7 / 5", &kImx7EmmcLayout, FirstSector("OVAK", 7), FirstSector("OVAK", 5), false},
      {"i.MX7 equal", &kImx7EmmcLayout, FirstSector("OVAK", 6), FirstSector("OVAK", 6), false},
      {"i.MX7 A invalid", &kImx7EmmcLayout, FirstSector("GERK", 9), FirstSector("OVAK", 1), true},
      {"i.MX7 B invalid", &kImx7EmmcLayout, FirstSector("OVAK", 1), FirstSector("HERK", 9), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EmmcRegistryBackupTakesCopyB(*c.layout, c.a.data(), c.b.data()), c.takesB) << c.what;
  }
}

class Imx7LayoutTest : public ::testing::Test {
 protected:
  Imx7LayoutTest() : m_(false) {
    emmc_ = {&kImx7EmmcLayout, m_.context()->platform, RecordProgress, TRUE, FALSE};
  }
  // Opens the file read-only and must find it there, so PutFile comes first. The result is the
  // handler's own return value, which these tests expect to be a byte count on success and 0 on
  // refusal.
  DWORD Run(DWORD (*handler)(EmmcHandlerContext*, HANDLE), const std::string& name) {
    const std::u16string path = Imx6Module::ModulePath(name);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    const DWORD result = handler(&emmc_, file);
    CloseHandle(file);
    return result;
  }

  Imx6Module m_;
  // Borrows the platform handle that m_ opens and closes, so it must stay declared after m_, which
  // is then built first and destroyed last.
  EmmcHandlerContext emmc_;
};

// Bytes 4 to 7 keep the pattern, and the splash length at offset 12 is zero, so the file is
// exactly the 16-byte header plus the image.
Bytes Compressed(uint32_t marker, uint32_t imageLength) {
  Bytes file = Pattern(16 + imageLength, 0x2E);
  PutLe32(&file, 0, marker);
  PutLe32(&file, 8, imageLength);
  PutLe32(&file, 12, 0);
  return file;
}

TEST_F(Imx7LayoutTest, OnlyTheHorwCompressedMarkerIsAcceptedAndTheImageGoesToSector0xA002) {
  m_.PutFile("i.nbx", Compressed(0x57524F49, 1000));
  EXPECT_EQ(Run(EmmcWriteCompressedOsImage, "i.nbx"), 0u);
  EXPECT_EQ(m_.emmc().sectors_written(), 0u);
  const Bytes file = Compressed(0x57524F48, 1000);
  m_.PutFile("h.nbx", file);
  // 1016 is the 16-byte header plus 1000 image bytes; the header is stored with the image,
  // starting at sector 0xA002.
  EXPECT_EQ(Run(EmmcWriteCompressedOsImage, "h.nbx"), 1016u);
  EXPECT_EQ(m_.Read(m_.user(), 0xA002 * kSector, 1016), file);
}

// The area holds 0x7FFFE00 bytes, which is 0x3FFFF sectors, and 0xA002 + 0x3FFFF = 0x4A001, the
// descriptor's sector. At 5 MiB a window that takes 26 windows: 25 cover 125 MiB, and the last has
// 512 bytes less than 3 MiB left to write.
TEST_F(Imx7LayoutTest, BinWindowsOf5MiBStopBeforeTheDescriptorAt0x4A001) {
  const uint32_t start = 0x80200000;
  const Bytes first = Pattern(100, 0x31);
  const Bytes last = Pattern(16, 0x32);
  // The second record ends on the last byte before the descriptor, so losing the tail of the
  // shortened window would show.
  m_.PutFile("nk.bin", BuildBinImage(start, 0x7FFFE00, {{start, first}, {start + 0x7FFFE00 - 16, last}}));
  // Marks the sector right after the descriptor, which a full-sized last window would overwrite.
  const Bytes after = Pattern(kSector, 0x33);
  m_.Write(m_.user(), 0x4A002 * kSector, after);
  EXPECT_EQ(Run(EmmcWriteBinOsImage, "nk.bin"), 0x7FFFE00u);
  EXPECT_EQ(m_.Read(m_.user(), 0xA002 * kSector, first.size()), first);
  EXPECT_EQ(m_.Read(m_.user(), 0xA002 * kSector + 0x7FFFE00 - 16, last.size()), last);
  Bytes descriptor(kSector, 0xFF);
  std::memcpy(descriptor.data() + 500, "06732754", 8);
  PutLe32(&descriptor, 508, 0x7FFFE00);
  EXPECT_EQ(m_.Read(m_.user(), 0x4A001 * kSector, kSector), descriptor);
  EXPECT_EQ(m_.Read(m_.user(), 0x4A002 * kSector, kSector), after);
  // The descriptor made invalid, 26 windows (the last one cut short), the
  // descriptor.
  EXPECT_EQ(m_.emmc().write_requests(), 1u + 26u + 1u);
}

// The last 5 MiB window runs 2 MiB past the area: a record there, or on
// the descriptor sector, would be dropped by the cut window. Refused before
// anything is written.
TEST_F(Imx7LayoutTest, ARecordPastTheDescriptorSectorIsRefused) {
  const uint32_t start = 0x80200000;
  // The offsets are the first byte of the descriptor sector, a place 1 MiB beyond that sector's
  // end, and the last 16 bytes of the 26th window, which would end at 0x8200000. The stated image
  // length stays at 0x100, so the refusal has to come from the record's position.
  for (const uint32_t at : {0x7FFFE00u, 0x8100000u, 0x81FFFF0u}) {
    SCOPED_TRACE(at);
    m_.PutFile("nk.bin", BuildBinImage(start, 0x100, {{start, Pattern(0x100, 0x31)}, {start + at, Pattern(16, 0x32)}}));
    EXPECT_EQ(Run(EmmcWriteBinOsImage, "nk.bin"), 0u);
    EXPECT_EQ(m_.emmc().write_requests(), 0u);
  }
}

TEST_F(Imx7LayoutTest, TheBootloaderIsTheWholeFileFromBootPartitionSector0) {
  const Bytes file = Pattern(700000, 0x34);
  m_.PutFile("u-boot.imx", file);
  emmc_.rawFormat = TRUE;
  EXPECT_EQ(Run(EmmcWriteBootloaderImage, "u-boot.imx"), 700000u);
  Bytes expected = file;
  // 700000 bytes fill 1367 sectors and part of one more, so the remaining 416 bytes of that sector
  // must read as zeros.
  expected.resize(1368 * kSector, 0);  // the last sector holds 96 bytes of the file
  EXPECT_EQ(m_.Read(m_.boot(), 0, expected.size()), expected);
  EXPECT_EQ(m_.Read(m_.user(), 0, 0x10000), Bytes(0x10000, 0));
  m_.ExpectDriverNormal();
}

// The run must end before the config block at the partition's end: a longer
// file is refused before the first write (which would zero sector 0).
TEST_F(Imx7LayoutTest, ABootloaderMustEndBeforeTheConfigBlock) {
  // Counts the sectors below the config block, which starts 0x7F sectors before the partition's
  // end; with 4096 sectors that would be 3969. A file of exactly this many sectors fits, and one
  // more is refused.
  const uint64_t space = m_.boot().size() / kSector - 0x7F;
  const Bytes old = Pattern(kSector, 0x37);
  emmc_.rawFormat = TRUE;
  for (uint64_t sectors : {space, space + 1}) {
    SCOPED_TRACE(sectors);
    // Written anew on each pass, because the file that fits replaces sector 0 and the refused one
    // must leave this content in place.
    m_.Write(m_.boot(), 0, old);
    const Bytes file = Pattern(sectors * kSector, 0x38);
    m_.PutFile("big.imx", file);
    const bool fits = sectors == space;
    EXPECT_EQ(Run(EmmcWriteBootloaderImage, "big.imx"), fits ? file.size() : 0u);
    EXPECT_EQ(m_.Read(m_.boot(), 0, kSector), fits ? Bytes(file.begin(), file.begin() + kSector) : old);
    m_.ExpectDriverNormal();
  }
}

TEST_F(Imx7LayoutTest, RegistryAndConfigBlockLieWhereTheLayoutSaysWhateverTheFlag) {
  // The file is 0x800000 bytes of registry, or 0x4000 sectors, plus one more sector. The return
  // value counts all of it, but only the first part is expected from sector 2 on; sector 0x4002
  // must read as zeros, not as the file's last sector.
  Bytes registry = Pattern(0x800200, 0x35);
  std::memcpy(registry.data(), "OVAK", 4);
  m_.PutFile("reg.i6r", registry);
  EXPECT_EQ(Run(EmmcWriteRegistry, "reg.i6r"), 0x800200u);
  EXPECT_TRUE(m_.Read(m_.user(), 2 * kSector, 0x800000) == Bytes(registry.begin(), registry.begin() + 0x800000));
  EXPECT_EQ(m_.Read(m_.user(), 0x4002 * kSector, kSector), Bytes(kSector, 0));

  // Written after the registry, so a block put at the i.MX6 user-area place would damage copy A
  // and show in the last comparison. Copy A starts at sector 2, hence the 0x504 - 2 when indexing
  // the registry file.
  Bytes config = Pattern(16 + 0xFC00, 0x36);
  std::memcpy(config.data(), "KVLIMXCFGBLK1.00", 16);
  m_.PutFile("cfg.cfg", config);
  EXPECT_EQ(Run(EmmcWriteConfigBlock, "cfg.cfg"), 0xFC00u);
  const uint64_t bootSectors = m_.boot().size() / kSector;
  // The block is 0xFC00 bytes, or 0x7E sectors, so starting 0x7F from the end it leaves the
  // partition's last sector outside. The 16-byte magic is not stored.
  EXPECT_EQ(m_.Read(m_.boot(), (bootSectors - 0x7F) * kSector, 0xFC00), Bytes(config.begin() + 16, config.end()));
  // Not the i.MX6 user-flow place, which lies inside registry copy A here.
  EXPECT_EQ(m_.Read(m_.user(), 0x504 * kSector, 0xFC00),
            Bytes(registry.begin() + (0x504 - 2) * kSector, registry.begin() + (0x504 - 2) * kSector + 0xFC00));
  m_.ExpectDriverNormal();
}

}  // namespace
}  // namespace nimbrel::testing
