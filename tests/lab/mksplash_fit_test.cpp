// mksplash --fit through the binary: pictures made by ImageMagick, scaled
// onto a screen of the background colour, every stored pixel read back from
// the splash bitmap and compared with values worked out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lab_tools.h"
#include "test_files.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

// Channels run from 0 to 255 but are doubles, so an expected average such as 127.5 reaches the
// RGB565 rounding with its fraction intact.
struct Rgb {
  double r, g, b;
};

// The nearest RGB565 level of a colour of 8-bit channels.
uint16_t Rgb565(Rgb c) {
  // Halves round up: 127.5 * 31 / 255 is 15.5 and gives level 16, whereas 127 would give 15. The
  // colour {130, 70, 10} becomes levels 16, 17 and 1, packed as 0x8221. A channel above 255 would
  // exceed its field and spill into the neighbouring bits.
  const auto level = [](double value, int levels) { return static_cast<unsigned>(std::floor(value * levels / 255 + 0.5)); };
  return static_cast<uint16_t>(level(c.r, 31) << 11 | level(c.g, 63) << 5 | level(c.b, 31));
}

// A default Splash is 0 x 0 with no pixels, which is what Make returns when it finds no bitmap.
// Pixel (x, y) is at index y * width + x.
struct Splash {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> pixels;  // rows top-down
};

// Needs four readable bytes from `at`, since it does no bounds check of its own.
uint32_t Le32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Goes from the highest byte down, so 80 07 00 00 reads as 0x780, which is 1920. The cast to
  // uint8_t keeps a byte of 0x80 or more from being sign-extended over the bytes already gathered.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// GoogleTest builds a new fixture object for each test, so temp_ and the out.kss in it are not
// shared between tests. Within one test, Make and the direct Sim calls use the same out.kss path.
class MksplashFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test here starts without
    // the tool that makes its pictures.
    if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick's convert is missing";
  }
  std::string Path(const std::string& name) const { return (temp_.path() / name).string(); }

  // A PNG of w x h pixels given row by row, made by ImageMagick.
  std::string Png(const std::string& name, uint32_t w, uint32_t h, const std::vector<Rgb>& pixels) {
    std::string raw;
    for (const Rgb& p : pixels) {
      raw.append({static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)});
    }
    WriteHostFile(Path(name + ".rgb"), raw);
    // Raw RGB has no header, so the size and depth must be given on the command line, and `pixels`
    // has to hold w * h entries. The single quotes keep a path with spaces in one piece.
    const ProcessResult made = Shell("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth 8 rgb:'" +
                                     Path(name + ".rgb") + "' '" + Path(name) + "'");
    // ASSERT_EQ needs a function that returns void, so a helper that returns a value records the
    // failure with EXPECT_EQ and goes on.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return Path(name);
  }

  // Runs mksplash IN OUT.kss ARGS... and reads the splash bitmap back.
  Splash Make(const std::string& in, const std::vector<std::string>& options, std::string* out = nullptr) {
    std::vector<std::string> args = {"mksplash", in, Path("out.kss")};
    args.insert(args.end(), options.begin(), options.end());
    const ProcessResult run = Sim(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (out != nullptr) *out = run.out;
    const std::string kss = ReadHostFile(Path("out.kss"));
    Splash splash;
    // The size is checked before the header fields are read, as Le32At would otherwise read past
    // the end of a short file.
    if (kss.size() < 138 || kss.substr(0, 2) != "KV") {
      ADD_FAILURE() << "no splash bitmap";
      return splash;
    }
    splash.width = Le32At(kss, 18);
    splash.height = Le32At(kss, 22);
    // The size must match exactly, which also rules out padding between rows: a 3 x 1 splash is
    // 138 + 6 = 144 bytes. The 64-bit factor keeps the product from wrapping if the header holds
    // absurd sizes.
    EXPECT_EQ(kss.size(), 138 + uint64_t{splash.width} * splash.height * 2);
    // The condition looks at the second byte of the pair, so an odd byte at the end is left out
    // instead of being read past.
    for (size_t at = 138; at + 1 < kss.size(); at += 2) {
      splash.pixels.push_back(static_cast<uint16_t>(static_cast<uint8_t>(kss[at]) | static_cast<uint8_t>(kss[at + 1]) << 8));
    }
    return splash;
  }

  TempDir temp_;
};

// A photo larger than the screen is shrunk to the screen's height, keeping
// its aspect, and centred between bars of the background.
TEST_F(MksplashFitTest, ALargePictureFitsTheScreenBetweenBars) {
  const std::string in = Path("photo.png");
  ASSERT_EQ(Shell("convert -size 2000x1200 xc:'#FF0000' '" + in + "'").exit_code, 0);
  const ProcessResult refused = Sim({"mksplash", in, Path("out.kss")});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "nimbrel-sim: mksplash: the picture is 2000 x 1200; a splash screen is 1 x 1 to 1920 x 1080\n");
  // This has to be checked before Make runs, because a successful run writes to the same path.
  EXPECT_FALSE(fs::exists(Path("out.kss")));

  std::string out;
  const Splash splash = Make(in, {"--fit", "1920x1080", "--background", "white"}, &out);
  EXPECT_EQ(out, "1920 x 1080 splash bitmap written to " + Path("out.kss") +
                     " (the 2000 x 1200 picture scaled to 1800 x 1080)\n");
  ASSERT_EQ(splash.width, 1920u);
  ASSERT_EQ(splash.height, 1080u);
  std::vector<uint16_t> row(1920, 0xFFFF);
  // The height sets the scale: 1080 / 1200 is 0.9, which makes the width 1800. The remaining 120
  // columns leave 60 on each side, so red fills columns 60 to 1859.
  std::fill(row.begin() + 60, row.begin() + 1860, 0xF800);
  for (uint32_t y = 0; y < 1080; ++y) {
    ASSERT_TRUE(std::equal(row.begin(), row.end(), splash.pixels.begin() + y * 1920)) << "row " << y;
  }
}

// One colour stays that colour however the picture is scaled; the bars of
// the other axis are split around it, the odd pixel after it.
TEST_F(MksplashFitTest, AUniformPictureKeepsItsColourShrunkAndGrown) {
  const Rgb colour = {130, 70, 10};
  const std::string in = Png("uniform.png", 7, 5, std::vector<Rgb>(35, colour));
  // The tighter axis sets the scale and the other is rounded to the nearest pixel: 7 x 5 in 20x20
  // gets height 20 * 5 / 7 = 14.3, so 14, and in 15x9 gets width 9 * 7 / 5 = 12.6, so 13. In 14x11
  // one row is left over, and it goes below the picture, so top is 0.
  const struct {
    const char* fit;
    uint32_t width, height;  // of the picture on the screen
    uint32_t top;
  } cases[] = {{"3x3", 3, 2, 0}, {"20x20", 20, 14, 3}, {"7x5", 7, 5, 0}, {"14x11", 14, 10, 0}, {"15x9", 13, 9, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fit);
    std::string out;
    const Splash splash = Make(in, {"--fit", c.fit, "--background", "#0000fF"}, &out);
    uint32_t screen_width = 0, screen_height = 0;
    ASSERT_EQ(std::sscanf(c.fit, "%ux%u", &screen_width, &screen_height), 2);
    ASSERT_EQ(splash.width, screen_width);
    ASSERT_EQ(splash.height, screen_height);
    // Integer division puts the smaller half of an uneven remainder on the left.
    const uint32_t left = (screen_width - c.width) / 2;
    // The 7x5 case expects this message too, although the picture keeps its size.
    EXPECT_NE(out.find("scaled to " + std::to_string(c.width) + " x " + std::to_string(c.height) + ")"), std::string::npos)
        << out;
    for (uint32_t y = 0; y < splash.height; ++y) {
      for (uint32_t x = 0; x < splash.width; ++x) {
        const bool inside = x >= left && x < left + c.width && y >= c.top && y < c.top + c.height;
        ASSERT_EQ(splash.pixels[y * splash.width + x], inside ? Rgb565(colour) : 0x001F) << x << "," << y;
      }
    }
  }
}

// Shrinking averages the source span each pixel covers, partly covered
// pixels by their share; growing interpolates between the nearest centres.
TEST_F(MksplashFitTest, ScalingAveragesWhenShrinkingAndInterpolatesWhenGrowing) {
  // Each picture fills its whole screen, so no background is passed and none shows in the expected
  // pixels. In "checker" the one pixel is the mean of four: red is (0 + 40 + 80 + 120) / 4 = 60.
  // In "gradient" the middle column's centre falls at 1.5 * 2 / 3 - 0.5 = 0.5, halfway between the
  // source columns, hence 100.
  const struct {
    const char* name;
    uint32_t width, height;
    std::vector<Rgb> pixels;
    const char* fit;
    std::vector<Rgb> expected;  // the whole screen, rows top-down
  } cases[] = {
      {"checker", 2, 2, {{0, 10, 200}, {40, 20, 100}, {80, 30, 0}, {120, 40, 100}}, "1x1", {{60, 25, 100}}},
      {"black-white", 2, 2, {{0, 0, 0}, {255, 255, 255}, {255, 255, 255}, {0, 0, 0}}, "1x1", {{127.5, 127.5, 127.5}}},
      // 1.5 source pixels to each: (0 + 150 / 2) / 1.5 and (150 / 2 + 30) / 1.5.
      {"thirds", 3, 1, {{0, 0, 0}, {150, 150, 150}, {30, 30, 30}}, "2x1", {{50, 50, 50}, {70, 70, 70}}},
      {"gradient", 2, 2, {{0, 0, 0}, {200, 100, 50}, {0, 0, 0}, {200, 100, 50}}, "3x3",
       {{0, 0, 0}, {100, 50, 25}, {200, 100, 50}, {0, 0, 0}, {100, 50, 25}, {200, 100, 50},
        {0, 0, 0}, {100, 50, 25}, {200, 100, 50}}},
      // Centres at -1/4 (held at the edge), 1/4, 3/4 and 5/4 of the source.
      {"quarters", 2, 1, {{0, 0, 0}, {200, 200, 200}}, "4x2",
       {{0, 0, 0}, {50, 50, 50}, {150, 150, 150}, {200, 200, 200},
        {0, 0, 0}, {50, 50, 50}, {150, 150, 150}, {200, 200, 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Splash splash = Make(Png(std::string(c.name) + ".png", c.width, c.height, c.pixels), {"--fit", c.fit});
    std::vector<uint16_t> expected;
    for (const Rgb& p : c.expected) expected.push_back(Rgb565(p));
    // Comparing whole vectors checks the number of pixels along with their values.
    EXPECT_EQ(splash.pixels, expected);
  }
}

// Each colour name is the colour ImageMagick gives it, any case; gray and
// grey are CSS's #808080 (ImageMagick's own grays are 126 and 190).
TEST_F(MksplashFitTest, BackgroundNamesAreTheirUsualColours) {
  const std::string in = Png("dot.png", 1, 1, {{9, 9, 9}});
  for (const char* name : {"black", "white", "red", "green", "blue", "gray", "grey", "yellow", "cyan", "magenta"}) {
    SCOPED_TRACE(name);
    // The prefix "gr" matches gray, grey and green, so green has to be excluded by name.
    const bool css_gray = std::string(name).substr(0, 2) == "gr" && std::string(name) != "green";
    const ProcessResult reference =
        Shell(std::string("convert -size 1x1 xc:") + (css_gray ? "'#808080'" : name) + " -depth 8 rgb:-");
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    ASSERT_EQ(reference.out.size(), 3u);
    // Going through uint8_t first keeps a channel of 255 from turning into -1 where char is
    // signed.
    const Rgb colour = {static_cast<double>(static_cast<uint8_t>(reference.out[0])),
                        static_cast<double>(static_cast<uint8_t>(reference.out[1])),
                        static_cast<double>(static_cast<uint8_t>(reference.out[2]))};
    std::string upper = name;
    // The arithmetic relies on every name in the list starting with a lower-case ASCII letter.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // The 1 x 1 picture stays 1 x 1 on a 3x1 screen, leaving one background pixel on either side.
    // Here --background comes before --fit, the reverse of the other tests, so the order of the
    // options must not matter.
    const Splash splash = Make(in, {"--background", upper, "--fit", "3x1"});
    EXPECT_EQ(splash.pixels, (std::vector<uint16_t>{Rgb565(colour), Rgb565({9, 9, 9}), Rgb565(colour)}));
  }
}

TEST_F(MksplashFitTest, BadFitAndBackgroundValuesAreRefused) {
  const std::string in = Png("dot.png", 1, 1, {{9, 9, 9}});
  const std::string wide = Path("wide.png");
  // One pixel wider than the 8192 limit that the error message below names.
  ASSERT_EQ(Shell("convert -size 8193x1 xc:red '" + wide + "'").exit_code, 0);
  const std::string colours = "black, white, red, green, blue, gray, grey, yellow, cyan, magenta or #RRGGBB\n";
  // Text that does not parse as WxH is quoted back, while a size that parses but is out of range,
  // such as 1921x1080 or 1920x0, gets the message with the limits. 12345678901 does not fit in 32
  // bits and must be refused as malformed, not wrapped to a smaller number. The last case has a
  // valid colour and fails because --fit is absent.
  const struct {
    std::vector<std::string> options;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"--fit"}, 2, "--fit needs WxH, such as 1920x1080\n"},
      {{"--fit", "1920"}, 2, "--fit '1920' is not WxH, such as 1920x1080\n"},
      {{"--fit", "19x-3"}, 2, "--fit '19x-3' is not WxH, such as 1920x1080\n"},
      {{"--fit", "x10"}, 2, "--fit 'x10' is not WxH, such as 1920x1080\n"},
      {{"--fit", "12345678901x1"}, 2, "--fit '12345678901x1' is not WxH, such as 1920x1080\n"},
      {{"--fit", "1921x1080"}, 2, "--fit 1921x1080 is not a splash screen's size: a splash screen is 1 x 1 to 1920 x 1080\n"},
      {{"--fit", "1920x0"}, 2, "--fit 1920x0 is not a splash screen's size: a splash screen is 1 x 1 to 1920 x 1080\n"},
      {{"--fit", "10x10", "--background"}, 2, "--background needs a colour: " + colours},
      {{"--fit", "10x10", "--background", "purple"}, 2, "--background 'purple' is not a colour: " + colours},
      {{"--fit", "10x10", "--background", "#12345"}, 2, "--background '#12345' is not a colour: " + colours},
      {{"--fit", "10x10", "--background", "#12345g"}, 2, "--background '#12345g' is not a colour: " + colours},
      {{"--background", "white"}, 2, "--background colours the screen around a picture scaled with --fit WxH\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> args = {"mksplash", in, Path("out.kss")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult run = Sim(args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, "nimbrel-sim: mksplash: " + c.err);
  }
  const ProcessResult huge = Sim({"mksplash", wide, Path("out.kss"), "--fit", "1920x1080"});
  // Bad options exit with 2; a picture that cannot be used exits with 1, even though its options
  // are valid.
  EXPECT_EQ(huge.exit_code, 1);
  EXPECT_EQ(huge.err, "nimbrel-sim: mksplash: the picture is 8193 x 1; --fit scales a picture of 1 x 1 to 8192 x 8192\n");
  // Every run in this test names the same output, so this one check covers them all.
  EXPECT_FALSE(fs::exists(Path("out.kss")));
}

}  // namespace
}  // namespace nimbrel::testing
