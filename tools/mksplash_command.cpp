// The maker's splash bitmap ("KV") from a PNG or an ordinary "BM" bitmap:
//
//   offset 0    "KV", then the file size, 32-bit little-endian
//   offset 10   pixel-data offset 138
//   offset 14   a 124-byte version-5 header: width, height (positive),
//               1 plane, 16 bits per pixel, bit fields 0xF800 / 0x07E0 /
//               0x001F (RGB565)
//   offset 138  width x height 16-bit pixels, little-endian, no row padding
//
// The splash writer copies the pixels into the stored block in file order
// and the module shows the block's first row at the top, so the rows are
// written top-down (an ordinary bitmap keeps them bottom-up).
//
// With --fit WxH a picture of any size up to kMaxFitSide is scaled to the
// largest size inside WxH that keeps its aspect (area-averaged along an axis
// that shrinks, bilinear along one that grows), centred, and the rest of the
// screen filled with the background colour.
#include "tools/mksplash_command.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tools/lab_bytes.h"

namespace nimbrel::tools {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// What the splash writer takes.
constexpr uint32_t kPixelOffset = 138;
constexpr uint32_t kInfoHeaderBytes = 124;
constexpr uint32_t kMaxWidth = 1920;
constexpr uint32_t kMaxHeight = 1080;
// The largest picture --fit reads: its 8-bit copy stays under 200 MiB.
constexpr uint32_t kMaxFitSide = 8192;

// An ordinary bitmap's headers.
constexpr size_t kBmFileHeaderBytes = 14;
constexpr uint32_t kBmMinInfoBytes = 40;
constexpr uint32_t kBmRgb = 0;
constexpr uint32_t kBmBitFields = 3;

// A picture as 8-bit RGB, rows top-down.
struct Picture {
  // A reader that meets an oversized picture sets both sizes, leaves `rgb` empty and still returns
  // true. The sizes must therefore be checked before `rgb` is used.
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// Returns the exit code, so a caller can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: mksplash: %s\n", message.c_str());
  return kExitFailure;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: mksplash: %s\n", message.c_str());
  return kExitUsage;
}

// The largest picture a reader decodes; a larger one is only measured, so
// the size check can name the limit.
struct SizeLimit {
  uint32_t width;
  uint32_t height;
};

// Writes in place and does not grow the vector: `at` + 4 must lie within it.
void PutLe32(std::vector<uint8_t>* out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutLe16(std::vector<uint8_t>* out, size_t at, uint16_t value) {
  (*out)[at] = static_cast<uint8_t>(value);
  (*out)[at + 1] = static_cast<uint8_t>(value >> 8);
}

bool ReadPng(const std::string& path, SizeLimit limit, Picture* picture, std::string* error) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    *error = path + " is not a readable PNG: " + image.message;
    return false;
  }
  // Transparent pixels over black, as the screen shows them.
  image.format = PNG_FORMAT_RGB;
  picture->width = image.width;
  picture->height = image.height;
  if (image.width > limit.width || image.height > limit.height) {
    png_image_free(&image);
    return true;
  }
  picture->rgb.resize(PNG_IMAGE_SIZE(image));
  const png_color black = {0, 0, 0};
  if (!png_image_finish_read(&image, &black, picture->rgb.data(), 0, nullptr)) {
    *error = path + " is not a readable PNG: " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

// The lowest set bit and the width of a channel mask.
void MaskShape(uint32_t mask, int* shift, int* bits) {
  *shift = 0;
  *bits = 0;
  // A zero mask has no set bit for the next loop to find, and the shift would run past 31. The
  // width stays 0, which Channel turns into a black channel.
  if (mask == 0) return;
  while ((mask >> *shift & 1) == 0) ++*shift;
  while (*shift + *bits < 32 && (mask >> (*shift + *bits) & 1) != 0) ++*bits;
}

// Scales a channel of any width to 0-255, rounded to nearest. Value 16 under a 5-bit mask gives
// (16 * 255 + 15) / 31 = 132.
uint8_t Channel(uint32_t pixel, uint32_t mask) {
  int shift, bits;
  MaskShape(mask, &shift, &bits);
  // Without this the division below would be by a `max` of 0.
  if (bits == 0) return 0;
  const uint32_t value = (pixel & mask) >> shift;
  // Shifting a 32-bit 1 by 32 is undefined, so a full-width mask gets its maximum directly.
  const uint32_t max = bits >= 32 ? UINT32_MAX : (uint32_t{1} << bits) - 1;
  return static_cast<uint8_t>((uint64_t{value} * 255 + max / 2) / max);
}

// An uncompressed "BM" bitmap of 24 or 32 bits per pixel (32 also with bit
// fields), either row order.
bool ReadBitmap(const std::vector<uint8_t>& file, SizeLimit limit, Picture* picture, std::string* error) {
  if (file.size() < kBmFileHeaderBytes + kBmMinInfoBytes) {
    *error = "the bitmap ends inside its headers";
    return false;
  }
  const uint32_t pixel_offset = Le32(&file[10]);
  const uint32_t info_bytes = Le32(&file[14]);
  const uint8_t* info = &file[kBmFileHeaderBytes];
  const int32_t width = static_cast<int32_t>(Le32(info + 4));
  const int32_t height = static_cast<int32_t>(Le32(info + 8));
  const uint16_t bits = Le16(info + 14);
  const uint32_t compression = Le32(info + 16);
  if (info_bytes < kBmMinInfoBytes || info_bytes > file.size() - kBmFileHeaderBytes) {
    *error = "the bitmap's header size " + std::to_string(info_bytes) + " is not one of a bitmap";
    return false;
  }
  if (!(bits == 24 && compression == kBmRgb) && !(bits == 32 && (compression == kBmRgb || compression == kBmBitFields))) {
    *error = "the bitmap has " + std::to_string(bits) + " bits per pixel with compression " +
             std::to_string(compression) + "; 24 or 32 bits, uncompressed, are read";
    return false;
  }
  uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
  if (compression == kBmBitFields) {
    // The masks follow a 40-byte header, or lie inside a longer one.
    const size_t at = kBmFileHeaderBytes + kBmMinInfoBytes;
    if (file.size() < at + 12) {
      *error = "the bitmap ends inside its colour masks";
      return false;
    }
    for (int i = 0; i < 3; ++i) masks[i] = Le32(&file[at + 4 * i]);
  }
  if (width <= 0 || height == 0 || height == INT32_MIN) {
    *error = "the bitmap's size " + std::to_string(width) + " x " + std::to_string(height) + " holds no picture";
    return false;
  }
  picture->width = static_cast<uint32_t>(width);
  picture->height = static_cast<uint32_t>(height < 0 ? -height : height);
  if (picture->width > limit.width || picture->height > limit.height) return true;
  const uint64_t stride = (uint64_t{bits} * picture->width + 31) / 32 * 4;
  if (pixel_offset > file.size() || stride * picture->height > file.size() - pixel_offset) {
    *error = "the bitmap ends before its last row";
    return false;
  }
  picture->rgb.resize(uint64_t{picture->width} * picture->height * 3);
  for (uint32_t y = 0; y < picture->height; ++y) {
    const uint32_t stored_row = height < 0 ? y : picture->height - 1 - y;
    const uint8_t* source = &file[pixel_offset + stored_row * stride];
    uint8_t* target = &picture->rgb[uint64_t{y} * picture->width * 3];
    for (uint32_t x = 0; x < picture->width; ++x, target += 3) {
      if (bits == 24 || compression == kBmRgb) {
        const uint8_t* p = source + x * (bits / 8);
        target[0] = p[2];
        target[1] = p[1];
        target[2] = p[0];
      } else {
        const uint32_t pixel = Le32(source + 4 * x);
        for (int c = 0; c < 3; ++c) target[c] = Channel(pixel, masks[c]);
      }
    }
  }
  return true;
}

// The background colours by name, as CSS and SVG define them.
struct NamedColour {
  const char* name;
  uint8_t rgb[3];
};
constexpr NamedColour kColours[] = {
    {"black", {0, 0, 0}},       {"white", {255, 255, 255}}, {"red", {255, 0, 0}},
    {"green", {0, 128, 0}},     {"blue", {0, 0, 255}},      {"gray", {128, 128, 128}},
    {"grey", {128, 128, 128}},  {"yellow", {255, 255, 0}},  {"cyan", {0, 255, 255}},
    {"magenta", {255, 0, 255}},
};

// "black, white, ... or #RRGGBB", for the reasons.
std::string ColourChoices() {
  std::string choices;
  for (const NamedColour& colour : kColours) choices += std::string(colour.name) + ", ";
  return choices.substr(0, choices.size() - 2) + " or #RRGGBB";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A colour name (any case) or #RRGGBB.
bool ParseColour(const std::string& text, uint8_t rgb[3]) {
  if (text.size() == 7 && text[0] == '#') {
    for (int c = 0; c < 3; ++c) {
      const int high = HexDigit(text[1 + 2 * c]), low = HexDigit(text[2 + 2 * c]);
      if (high < 0 || low < 0) return false;
      rgb[c] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
  }
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const NamedColour& colour : kColours) {
    if (lower == colour.name) {
      std::copy(colour.rgb, colour.rgb + 3, rgb);
      return true;
    }
  }
  return false;
}

// WxH with both sides 1 to 9 digits.
bool ParseSize(const std::string& text, uint32_t* width, uint32_t* height) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  const std::string sides[2] = {text.substr(0, x), text.substr(x + 1)};
  uint32_t* values[2] = {width, height};
  for (int i = 0; i < 2; ++i) {
    if (sides[i].empty() || sides[i].size() > 9) return false;
    uint32_t value = 0;
    for (char c : sides[i]) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    *values[i] = value;
  }
  return true;
}

// Along one axis, the source samples that make one output sample.
struct Taps {
  uint32_t first = 0;
  std::vector<double> weights;
};

// Shrinking, each output sample is the mean of the source span it covers
// (partly covered samples by their share); growing, it lies between the two
// nearest source centres, the edges held.
std::vector<Taps> AxisTaps(uint32_t from, uint32_t to) {
  std::vector<Taps> taps(to);
  const double scale = static_cast<double>(from) / to;
  for (uint32_t i = 0; i < to; ++i) {
    Taps& tap = taps[i];
    if (to < from) {
      const double begin = i * scale, end = (i + 1) * scale;
      tap.first = static_cast<uint32_t>(begin);
      for (uint32_t s = tap.first; s < from && s < end; ++s) {
        tap.weights.push_back((std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s))) / scale);
      }
    } else {
      const double at = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(from - 1));
      tap.first = static_cast<uint32_t>(at);
      const double t = at - tap.first;
      tap.weights.push_back(1 - t);
      if (t > 0) tap.weights.push_back(t);
    }
  }
  return taps;
}

// The picture scaled to width x height into `screen` (screen_width wide,
// 3 values a pixel) at column `left`, row `top`; one source-wide row at a time.
void DrawScaled(const Picture& picture, uint32_t width, uint32_t height, uint32_t screen_width, uint32_t left,
                uint32_t top, std::vector<float>* screen) {
  const std::vector<Taps> across = AxisTaps(picture.width, width);
  const std::vector<Taps> down = AxisTaps(picture.height, height);
  std::vector<double> row(uint64_t{picture.width} * 3);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0.0);
    for (size_t k = 0; k < down[y].weights.size(); ++k) {
      const uint8_t* source = &picture.rgb[(down[y].first + k) * uint64_t{picture.width} * 3];
      for (size_t i = 0; i < row.size(); ++i) row[i] += down[y].weights[k] * source[i];
    }
    float* target = &(*screen)[((uint64_t{top} + y) * screen_width + left) * 3];
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (size_t k = 0; k < across[x].weights.size(); ++k) {
          sum += across[x].weights[k] * row[(across[x].first + k) * 3 + c];
        }
        target[x * 3 + c] = static_cast<float>(sum);
      }
    }
  }
}

// RGB565 of w x h pixels of 3 values each, rounded to the nearest level;
// with `dither` each channel's error goes to the neighbours still to come
// (7/16 right, 3/16, 5/16, 1/16 on the next row).
std::vector<uint16_t> ToRgb565(uint32_t w, uint32_t h, std::vector<float> value, bool dither) {
  std::vector<uint16_t> out(uint64_t{w} * h);
  constexpr int kLevels[3] = {31, 63, 31};
  constexpr int kShift[3] = {11, 5, 0};
  auto spread = [&](int64_t x, int64_t y, int c, float amount) {
    if (x < 0 || x >= w || y >= h) return;
    value[(uint64_t(y) * w + uint64_t(x)) * 3 + c] += amount;
  };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint16_t pixel = 0;
      for (int c = 0; c < 3; ++c) {
        const float wanted = std::clamp(value[(uint64_t{y} * w + x) * 3 + c], 0.0f, 255.0f);
        const int level = static_cast<int>(std::lround(wanted * kLevels[c] / 255.0f));
        pixel = static_cast<uint16_t>(pixel | level << kShift[c]);
        if (!dither) continue;
        const float error = wanted - level * 255.0f / kLevels[c];
        spread(int64_t{x} + 1, y, c, error * 7 / 16);
        spread(int64_t{x} - 1, int64_t{y} + 1, c, error * 3 / 16);
        spread(x, int64_t{y} + 1, c, error * 5 / 16);
        spread(int64_t{x} + 1, int64_t{y} + 1, c, error * 1 / 16);
      }
      out[uint64_t{y} * w + x] = pixel;
    }
  }
  return out;
}

}  // namespace

std::vector<uint8_t> SplashBitmapFile(uint32_t width, uint32_t height, const std::vector<uint16_t>& pixels) {
  const uint32_t pixel_bytes = width * height * 2;
  std::vector<uint8_t> file(kPixelOffset + pixel_bytes, 0);
  file[0] = 'K';
  file[1] = 'V';
  PutLe32(&file, 2, static_cast<uint32_t>(file.size()));
  PutLe32(&file, 10, kPixelOffset);
  const size_t info = 14;
  PutLe32(&file, info, kInfoHeaderBytes);
  PutLe32(&file, info + 4, width);
  PutLe32(&file, info + 8, height);
  PutLe16(&file, info + 12, 1);
  PutLe16(&file, info + 14, 16);
  PutLe32(&file, info + 16, kBmBitFields);
  PutLe32(&file, info + 20, pixel_bytes);
  PutLe32(&file, info + 24, 2835);  // 72 dots per inch
  PutLe32(&file, info + 28, 2835);
  PutLe32(&file, info + 40, 0xF800);
  PutLe32(&file, info + 44, 0x07E0);
  PutLe32(&file, info + 48, 0x001F);
  PutLe32(&file, info + 56, 0x73524742);  // "sRGB"
  PutLe32(&file, info + 108, 4);          // rendering intent: pictures
  for (size_t i = 0; i < pixels.size(); ++i) PutLe16(&file, kPixelOffset + 2 * i, pixels[i]);
  return file;
}

const char kMksplashHelp[] =
    "usage: nimbrel-sim mksplash IN OUT.kss [--dither] [--fit WxH [--background COLOR]]\n"
    "\n"
    "Makes the splash bitmap an i.MX6 module's splashscreen section takes\n"
    "(format raw) from IN, a PNG or an ordinary bitmap (\"BM\", 24 or 32 bits\n"
    "per pixel): 16-bit RGB565 pixels, rows top-down as the module shows them,\n"
    "at most 1920 x 1080. Each colour is rounded to the nearest RGB565 level;\n"
    "--dither spreads the rounding error over the neighbouring pixels\n"
    "(Floyd-Steinberg). Transparent PNG pixels are drawn over black.\n"
    "\n"
    "--fit WxH makes a WxH screen (1x1 to 1920x1080) from a picture of any size\n"
    "up to 8192 x 8192, such as a photo: the picture is scaled to the largest\n"
    "size inside WxH that keeps its aspect (area-averaged when shrinking,\n"
    "bilinear when growing) and centred; --background COLOR fills the rest\n"
    "(black unless given; black, white, red, green, blue, gray, grey, yellow,\n"
    "cyan, magenta as CSS defines them, or #RRGGBB). Examples:\n"
    "  nimbrel-sim mksplash logo.png logo.kss\n"
    "  nimbrel-sim mksplash photo.png logo.kss --fit 1920x1080 --background white\n"
    "  nimbrel --module /tmp/m6 '/u splashscreen,raw,\\USB HD\\IMAGES\\logo.kss'\n";

int RunMksplash(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  bool dither = false;
  bool fit = false;
  uint32_t screen_width = 0, screen_height = 0;
  bool background_given = false;
  uint8_t background[3] = {0, 0, 0};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--dither") {
      dither = true;
    } else if (arg == "--fit") {
      if (i + 1 == args.size()) return Usage("--fit needs WxH, such as 1920x1080");
      const std::string& size = args[++i];
      if (!ParseSize(size, &screen_width, &screen_height)) {
        return Usage("--fit '" + size + "' is not WxH, such as 1920x1080");
      }
      if (screen_width == 0 || screen_height == 0 || screen_width > kMaxWidth || screen_height > kMaxHeight) {
        return Usage("--fit " + size + " is not a splash screen's size: a splash screen is 1 x 1 to " +
                     std::to_string(kMaxWidth) + " x " + std::to_string(kMaxHeight));
      }
      fit = true;
    } else if (arg == "--background") {
      if (i + 1 == args.size()) return Usage("--background needs a colour: " + ColourChoices());
      const std::string& colour = args[++i];
      if (!ParseColour(colour, background)) {
        return Usage("--background '" + colour + "' is not a colour: " + ColourChoices());
      }
      background_given = true;
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option '" + arg + "' (see 'nimbrel-sim mksplash --help')");
    } else {
      paths.push_back(arg);
    }
  }
  if (background_given && !fit) return Usage("--background colours the screen around a picture scaled with --fit WxH");
  if (paths.size() != 2) return Usage("expected IN OUT.kss (see 'nimbrel-sim mksplash --help')");
  const std::string& in_path = paths[0];
  const std::string& out_path = paths[1];
  std::ifstream in(in_path, std::ios::binary);
  if (!in) return Fail("cannot open " + in_path + ": " + std::strerror(errno));
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const SizeLimit limit = fit ? SizeLimit{kMaxFitSide, kMaxFitSide} : SizeLimit{kMaxWidth, kMaxHeight};
  Picture picture;
  std::string error;
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) {
    if (!ReadPng(in_path, limit, &picture, &error)) return Fail(error);
  } else if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
    if (!ReadBitmap(bytes, limit, &picture, &error)) return Fail(in_path + ": " + error);
  } else {
    return Fail(in_path + " is neither a PNG nor a bitmap (\"BM\")");
  }
  const std::string picture_size = std::to_string(picture.width) + " x " + std::to_string(picture.height);
  if (picture.width == 0 || picture.height == 0 || picture.width > limit.width || picture.height > limit.height) {
    return Fail("the picture is " + picture_size + "; " +
                (fit ? "--fit scales a picture of 1 x 1 to " : "a splash screen is 1 x 1 to ") +
                std::to_string(limit.width) + " x " + std::to_string(limit.height));
  }
  std::string scaled_note;
  std::vector<float> screen;
  if (fit) {
    // The side that limits the scale takes the screen's size; the other
    // keeps the aspect, rounded to the nearest pixel.
    uint32_t width = screen_width, height = screen_height;
    if (uint64_t{picture.width} * screen_height <= uint64_t{picture.height} * screen_width) {
      width = static_cast<uint32_t>((uint64_t{picture.width} * screen_height * 2 + picture.height) / (2 * uint64_t{picture.height}));
    } else {
      height = static_cast<uint32_t>((uint64_t{picture.height} * screen_width * 2 + picture.width) / (2 * uint64_t{picture.width}));
    }
    width = std::clamp<uint32_t>(width, 1, screen_width);
    height = std::clamp<uint32_t>(height, 1, screen_height);
    screen.resize(uint64_t{screen_width} * screen_height * 3);
    for (size_t i = 0; i < screen.size(); ++i) screen[i] = background[i % 3];
    DrawScaled(picture, width, height, screen_width, (screen_width - width) / 2, (screen_height - height) / 2, &screen);
    scaled_note = " (the " + picture_size + " picture scaled to " + std::to_string(width) + " x " +
                  std::to_string(height) + ")";
  } else {
    screen_width = picture.width;
    screen_height = picture.height;
    screen.assign(picture.rgb.begin(), picture.rgb.end());
  }
  const std::vector<uint8_t> file =
      SplashBitmapFile(screen_width, screen_height, ToRgb565(screen_width, screen_height, std::move(screen), dither));
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail("cannot create " + out_path + ": " + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  out.close();
  if (!out) {
    std::remove(out_path.c_str());
    return Fail("cannot write " + out_path);
  }
  std::printf("%u x %u splash bitmap written to %s%s\n", screen_width, screen_height, out_path.c_str(),
              scaled_note.c_str());
  return kExitSuccess;
}

}  // namespace nimbrel::tools
