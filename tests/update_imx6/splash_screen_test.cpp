// The splash screen writer: both file forms, the sizes it refuses, an
// RGB565 bitmap made by ImageMagick, and power cuts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imx6_handler_fixture.h"
#include "src/update_imx6/imx6_layout.h"

namespace nimbrel::testing {
namespace {

// Overwrites bytes that must already exist: the vector is neither grown nor checked, so callers
// size it first.
void PutLe(Bytes* bytes, size_t at, uint32_t value, int width = 4) {
  for (int i = 0; i < width; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The pixel byte count is separate from width and height so that a test can make the header
// promise more than the file holds.
Bytes RawSplash(uint32_t width, uint32_t height, size_t pixelBytes) {
  Bytes file = {'E', 'C', 'E', 'C', 0, 0, 0, 0, 0, 0, 0, 0};
  PutLe(&file, 4, width);
  PutLe(&file, 8, height);
  const Bytes pixels = Pattern(pixelBytes, 9);
  file.insert(file.end(), pixels.begin(), pixels.end());
  return file;
}

// The defaults describe a file that is accepted, so a test changes just the field it is about. The
// pixel offset 0x8A is 138: the 14-byte file header plus the 124-byte version-5 header.
// Compression 3 means bit fields.
struct BitmapFields {
  int32_t width = 8;
  int32_t height = 4;
  uint32_t pixelOffset = 0x8A;
  uint16_t bitsPerPixel = 16;
  uint32_t compression = 3;
  char first = 'K';
  char second = 'V';
};

// A bitmap-form file with a version-5 header and width x height x 2 pixel bytes.
Bytes Bitmap(const BitmapFields& fields) {
  Bytes file(138, 0);
  file[0] = static_cast<uint8_t>(fields.first);
  file[1] = static_cast<uint8_t>(fields.second);
  PutLe(&file, 10, fields.pixelOffset);
  PutLe(&file, 14, 124);
  PutLe(&file, 18, static_cast<uint32_t>(fields.width));
  PutLe(&file, 22, static_cast<uint32_t>(fields.height));
  PutLe(&file, 26, 1, 2);
  PutLe(&file, 28, fields.bitsPerPixel, 2);
  PutLe(&file, 30, fields.compression);
  // Sizes of zero or below get 64 filler bytes, because a negative number cast to size_t would ask
  // for a huge buffer. The file is then long enough that its length is not the obvious reason for
  // a refusal.
  const size_t pixels = fields.width > 0 && fields.height > 0 ? size_t(fields.width) * size_t(fields.height) * 2 : 64;
  const Bytes data = Pattern(pixels, 11);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// The block as it must be stored: "ECEC", width, height, pixels, zeros to a sector.
Bytes Block(uint32_t width, uint32_t height, const Bytes& pixels) {
  // Rounds up to whole sectors: 8 x 4 pixels give 12 + 64 = 76 bytes, hence 512. The 12 bytes of
  // header count towards the sectors too.
  Bytes block((12 + pixels.size() + 511) / 512 * 512, 0);
  const uint8_t magic[4] = {'E', 'C', 'E', 'C'};
  std::copy(std::begin(magic), std::end(magic), block.begin());
  PutLe(&block, 4, width);
  PutLe(&block, 8, height);
  std::copy(pixels.begin(), pixels.end(), block.begin() + 12);
  return block;
}

// A module whose splash area and its two neighbours, the sector before it and the first OS sector,
// are filled with three different patterns. A write that strays out of the area, or goes further
// into it than it should, then shows up as a changed pattern.
class SplashModule : public Imx6Module {
 public:
  explicit SplashModule(const sim::ModuleConfig& config) : Imx6Module(config) {
    Write(user(), (splash() - 1) * kSector, Pattern(512, 0x51));
    // The area is 8192 sectors, 4 MiB. Filling it whole lets a test prove which part an update
    // left alone.
    Write(user(), splash() * kSector, Pattern(8192 * kSector, 0x52));
    Write(user(), os() * kSector, Pattern(512, 0x53));
    // Set here because the handler is called directly, with no command line to choose a format. A
    // test of other formats overrides it after construction.
    context()->format = kImx6FormatRaw;
  }
  // The region base depends on the boot flow, so the position is worked out from the flag on each
  // call and the same checks serve both flows.
  uint64_t splash() const { return Imx6RegionBase(IsBootInfoFlagSet() != FALSE) + kImx6SplashOffset; }
  uint64_t os() const { return Imx6RegionBase(IsBootInfoFlagSet() != FALSE) + kImx6OsOffset; }
  void ExpectNeighboursUnchanged() {
    EXPECT_EQ(Read(user(), (splash() - 1) * kSector, 512), Pattern(512, 0x51));
    EXPECT_EQ(Read(user(), os() * kSector, 512), Pattern(512, 0x53));
  }
  // The splash area from sector `from` on keeps what it held.
  void ExpectSplashUnchangedFrom(uint64_t from) {
    // The whole pattern is made again and its front cut off, so that the bytes compared are those
    // the constructor put at that offset.
    const Bytes before = Pattern(8192 * kSector, 0x52);
    EXPECT_EQ(Read(user(), (splash() + from) * kSector, (8192 - from) * kSector),
              Bytes(before.begin() + from * kSector, before.end()));
  }
};

class SplashFlowTest : public ::testing::TestWithParam<bool> {};

TEST_P(SplashFlowTest, RawFormOf320By240) {
  SplashModule m(Imx6Config(GetParam()));
  const Bytes file = RawSplash(320, 240, 320 * 240 * 2);
  m.PutFile("logo.kss", file);
  // The result counts stored bytes plus 12: 12 + 320 x 240 x 2 = 153612 bytes round up to 301
  // sectors, 154112 bytes, and 12 more give 154124.
  EXPECT_EQ(m.Update(Imx6WriteSplashScreen, "logo.kss"), 154124u);
  const Bytes block = Block(320, 240, Bytes(file.begin() + 12, file.end()));
  // Ties the byte count above to the 301 used below as the first sector that must be untouched.
  ASSERT_EQ(block.size(), 301 * kSector);
  EXPECT_EQ(m.Read(m.user(), m.splash() * kSector, block.size()), block);
  m.ExpectSplashUnchangedFrom(301);
  m.ExpectNeighboursUnchanged();
  EXPECT_EQ(RecordedProgress(), Steps(0, 6, 6));
  // The header sector is zeroed first and written last.
  EXPECT_EQ(m.emmc().sectors_written(), 302u);
}

INSTANTIATE_TEST_SUITE_P(BothBootFlows, SplashFlowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

TEST(SplashScreenTest, OnlyTheRawFormatIsTaken) {
  // The file is a valid 2 x 2 splash, so the format alone causes the refusal. The progress list
  // holds a single 0 and nothing reaches the eMMC.
  for (DWORD format : {kImx6FormatUnknown, kImx6FormatCompressed, kImx6FormatBin, kImx6FormatSpl}) {
    SplashModule m(Imx6Config(false));
    m.context()->format = format;
    m.PutFile("logo.kss", RawSplash(2, 2, 8));
    EXPECT_EQ(m.Update(Imx6WriteSplashScreen, "logo.kss"), 0u) << format;
    EXPECT_EQ(RecordedProgress(), std::vector<DWORD>({0})) << format;
    EXPECT_EQ(m.emmc().sectors_written(), 0u);
  }
}

TEST(SplashScreenTest, BitmapFormsAcceptedAndRefused) {
  struct Case {
    const char* what;
    BitmapFields fields;
    DWORD result;  // 0: refused before the device opens
  };
  // Starts from the accepted defaults and applies one change, so a refused row differs from a good
  // file just in what its text names.
  const auto with = [](auto change) {
    BitmapFields fields;
    change(fields);
    return fields;
  };
  // Either signature byte is enough: 'K' with 'M' and 'B' with 'V' pass, 'B' with 'M' does not.
  // For 1920 x 1080 the block is 4147200 + 12 bytes, which rounds up to 8101 sectors or 4147712
  // bytes.
  const Case cases[] = {
      {"8 x 4, 'KV'", BitmapFields{}, 512 + 12},
      {"first byte 'K' alone", with([](BitmapFields& s) { s.second = 'M'; }), 512 + 12},
      {"second byte 'V' alone", with([](BitmapFields& s) { s.first = 'B'; }), 512 + 12},
      {"1920 x 1080", with([](BitmapFields& s) { s.width = 1920, s.height = 1080; }), 4147712 + 12},
      {"plain 'BM'", with([](BitmapFields& s) { s.first = 'B', s.second = 'M'; }), 0},
      {"1921 x 1080", with([](BitmapFields& s) { s.width = 1921, s.height = 1080; }), 0},
      {"1920 x 1081", with([](BitmapFields& s) { s.width = 1920, s.height = 1081; }), 0},
      {"old-style header (pixels at 54)", with([](BitmapFields& s) { s.pixelOffset = 54; }), 0},
      {"24 bits per pixel", with([](BitmapFields& s) { s.bitsPerPixel = 24; }), 0},
      {"no bit fields", with([](BitmapFields& s) { s.compression = 0; }), 0},
      {"width 0", with([](BitmapFields& s) { s.width = 0; }), 0},
      {"height 0", with([](BitmapFields& s) { s.height = 0; }), 0},
      {"top-down rows (negative height)", with([](BitmapFields& s) { s.height = -4; }), 0},
      {"negative width", with([](BitmapFields& s) { s.width = -8; }), 0},
  };
  for (const Case& c : cases) {
    SplashModule m(Imx6Config(false));
    const Bytes file = Bitmap(c.fields);
    m.PutFile("logo.kss", file);
    EXPECT_EQ(m.Update(Imx6WriteSplashScreen, "logo.kss"), c.result) << c.what;
    if (c.result != 0) {
      const Bytes pixels(file.begin() + 138, file.end());
      // Taking the extra 12 off the result leaves the size of the stored block, padding included.
      EXPECT_EQ(m.Read(m.user(), m.splash() * kSector, c.result - 12),
                Block(static_cast<uint32_t>(c.fields.width), static_cast<uint32_t>(c.fields.height), pixels))
          << c.what;
    } else {
      EXPECT_EQ(m.emmc().sectors_written(), 0u) << c.what;
    }
  }
}

TEST(SplashScreenTest, RawSizesAcceptedAndRefused) {
  struct Case {
    const char* what;
    uint32_t width, height;
    size_t pixelBytes;
    DWORD result;
  };
  // At width 2048, 1023 rows need 4190220 bytes, or 8185 of the 8192 sectors. One more row fills 4
  // MiB with pixels alone, and the 12-byte header pushes the block to 8193 sectors. 0x10000 x
  // 0x10000 is 2^32, which would wrap to 0 in 32-bit arithmetic and look small. 10 x 10 pixels
  // need 200 bytes, one more than the 199 given.
  const Case cases[] = {
      {"1 x 1", 1, 1, 2, 512 + 12},
      {"largest block that fits the area", 2048, 1023, 2048 * 1023 * 2, 4190720 + 12},
      {"block one sector larger than the area", 2048, 1024, 2048 * 1024 * 2, 0},
      {"width x height past 32 bits", 0x10000, 0x10000, 16, 0},
      {"width 0", 0, 10, 16, 0},
      {"height 0", 10, 0, 16, 0},
      {"pixels cut short", 10, 10, 199, 0},
      {"size fields cut short", 10, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SplashModule m(Imx6Config(true));
    Bytes file = RawSplash(c.width, c.height, c.pixelBytes);
    // RawSplash writes a full 12-byte header, so this row is cut afterwards: 9 bytes leave the
    // width whole and one byte of the height.
    if (std::string(c.what) == "size fields cut short") file.resize(9);
    m.PutFile("logo.kss", file);
    EXPECT_EQ(m.Update(Imx6WriteSplashScreen, "logo.kss"), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(m.emmc().sectors_written(), 0u) << c.what;
    }
    m.ExpectNeighboursUnchanged();
  }
}

TEST(SplashScreenTest, UnknownFirstBytesAreRefused) {
  SplashModule m(Imx6Config(false));
  // Apart from the fourth letter this is a complete 1 x 1 splash with its 2 pixel bytes, so the
  // refusal can come from nothing but the signature.
  m.PutFile("logo.kss", Bytes{'E', 'C', 'E', 'D', 1, 0, 0, 0, 1, 0, 0, 0, 1, 2});
  EXPECT_EQ(m.Update(Imx6WriteSplashScreen, "logo.kss"), 0u);
  EXPECT_EQ(m.emmc().sectors_written(), 0u);
}

// ImageMagick writes an RGB565 bitmap with a version-5 header and bit
// fields; with "KV" in place of "BM" it is a splash file.
TEST(SplashScreenTest, ImageMagickRgb565Bitmap) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick's convert is missing";
  SplashModule m(Imx6Config(false));
  const std::string path = m.HostPath("made.bmp").string();
  const std::string command = "convert -size 8x4 xc:red -define bmp:subtype=RGB565 'bmp:" + path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  Bytes bmp = m.GetFile("made.bmp");
  // The size proves that ImageMagick wrote the 138-byte header and two bytes a pixel, which the
  // steps below depend on.
  ASSERT_EQ(bmp.size(), 138u + 8 * 4 * 2);
  ASSERT_EQ(bmp[0], 'B');
  ASSERT_EQ(bmp[1], 'M');

  // The same bytes are tried first as "BM" and then as "KV", which shows that the signature
  // decides and not some other field.
  m.PutFile("plain.kss", bmp);
  EXPECT_EQ(m.Update(Imx6WriteSplashScreen, "plain.kss"), 0u);
  EXPECT_EQ(m.emmc().sectors_written(), 0u);

  bmp[0] = 'K';
  bmp[1] = 'V';
  m.PutFile("logo.kss", bmp);
  EXPECT_EQ(m.Update(Imx6WriteSplashScreen, "logo.kss"), 512u + 12);
  // Pure red in RGB565 is 0xF800, stored little-endian.
  Bytes red;
  for (int i = 0; i < 8 * 4; ++i) red.insert(red.end(), {0x00, 0xF8});
  EXPECT_EQ(m.Read(m.user(), m.splash() * kSector, 512), Block(8, 4, red));
}

TEST(SplashScreenTest, PowerCutLeavesTheNeighboursAndFails) {
  // An uncut write of this file takes 302 sectors, the header sector counting twice, so the three
  // limits cut it at the start, part way through and shortly before the end.
  for (uint64_t stopAfter : {0u, 100u, 300u}) {
    sim::ModuleConfig config = Imx6Config(true);
    config.disk_write_stop_after = stopAfter;
    SplashModule m(config);
    m.PutFile("logo.kss", RawSplash(320, 240, 320 * 240 * 2));
    EXPECT_EQ(m.Update(Imx6WriteSplashScreen, "logo.kss"), 0u) << stopAfter;
    m.ExpectNeighboursUnchanged();
    // What the first 301 sectors hold depends on where the cut fell, so the check starts behind
    // the block.
    m.ExpectSplashUnchangedFrom(301);
    EXPECT_EQ(RecordedProgress(), Steps(0, 5, 6)) << stopAfter;
  }
}

}  // namespace
}  // namespace nimbrel::testing
