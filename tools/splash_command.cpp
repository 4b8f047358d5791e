// The stored splash screen of a module ("ECEC", width, height, width x
// height 16-bit RGB565 pixels, little-endian), from its area on eMMC or its
// block list on NAND, into an 8-bit RGB PNG. Rows are drawn in the order
// they are stored, the first at the top.
#include "tools/splash_command.h"

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sim/module.h"
#include "src/common/lib_cmn_fn.h"
#include "src/update_imx6/emmc_layout.h"
#include "tools/image_formats.h"
#include "tools/lab_bytes.h"
#include "tools/nand_pages.h"

namespace nimbrel::tools {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Fail(const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: splash: %s\n", message.c_str());
  return kExitFailure;
}


// RGB565 to 8 bits a channel, the top bits repeated into the low ones so
// that full scale stays full scale.
void ToRgb888(uint16_t pixel, uint8_t* rgb) {
  const unsigned r = pixel >> 11, g = (pixel >> 5) & 0x3F, b = pixel & 0x1F;
  // Five bits 31 give 248 | 7 = 255, and 16 gives 128 | 4 = 132; a plain shift would stop at 248.
  rgb[0] = static_cast<uint8_t>(r << 3 | r >> 2);
  rgb[1] = static_cast<uint8_t>(g << 2 | g >> 4);
  rgb[2] = static_cast<uint8_t>(b << 3 | b >> 2);
}

// unique_ptr calls this only for a non-null file. The result of fclose is lost here, so the
// success path closes the file itself.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Writes the PNG; false with *error on failure. libpng reports its errors
// by longjmp, so nothing with a destructor lives in this frame across it.
bool WritePng(FILE* out, uint32_t width, uint32_t height, const uint8_t* pixels, uint8_t* row, std::string* error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    // Reached with png null or with only info missing; libpng accepts a null png here.
    png_destroy_write_struct(&png, nullptr);
    *error = "libpng could not start";
    return false;
  }
  // Must be set before the first libpng call that can fail, as an error there returns here a
  // second time with a nonzero value. png and info are not changed after this point, so both are
  // still valid to destroy.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = "libpng failed to write the image";
    return false;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    // Widened to 64 bits before multiplying. At width 320, row 2 starts at byte 1280.
    const uint8_t* source = pixels + uint64_t{y} * width * 2;
    for (uint32_t x = 0; x < width; ++x) {
      ToRgb888(static_cast<uint16_t>(source[2 * x] | source[2 * x + 1] << 8), row + 3 * uint64_t{x});
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The bytes the board's splash writer stored: the eMMC splash area, or the
// data of the blocks the layout record's splash list names, read as the
// loader reads them; false with *error when there are none.
bool StoredSplash(sim::Module& module, std::vector<uint8_t>* stored, std::string* error) {
  const sim::BoardLayout board = module.board().layout;
  if (board == sim::BoardLayout::kImx7Nand || board == sim::BoardLayout::kVybridNand) {
    std::unique_ptr<NandPages> nand = NandPages::Open(module, error);
    NandLists lists;
    if (!nand || !nand->Lists(&lists, error)) return false;
    if (lists.splash.empty()) {
      *error = "the layout record lists no splash block";
      return false;
    }
    std::optional<std::vector<uint8_t>> bytes = nand->ListBytes(lists.splash, lists.splash.size() * nand->block_bytes(), error);
    if (!bytes) return false;
    *stored = std::move(*bytes);
    return true;
  }
  const EmmcLayout* layout = board == sim::BoardLayout::kImx6Emmc   ? &kImx6EmmcLayout
                             : board == sim::BoardLayout::kImx7Emmc ? &kImx7EmmcLayout
                                                                    : nullptr;
  if (layout == nullptr || module.config().emmc_user_sectors == 0) {
    *error = std::string("the ") + module.board().name + " board keeps no splash screen";
    return false;
  }
  const bool flag = (module.config().boot_info_flags & kBootInfoFlagBootPartition) != 0;
  const uint64_t offset = (uint64_t{EmmcRegionBase(*layout, flag)} + layout->splashOffset) * kSector;
  stored->resize(uint64_t{layout->splashSectors} * kSector);
  if (!module.user_area().Read(offset, stored->data(), stored->size())) {
    *error = "cannot read the splash screen area";
    return false;
  }
  return true;
}

}  // namespace

const char kSplashHelp[] =
    "usage: nimbrel-sim splash DIR OUT.png\n"
    "\n"
    "Renders the splash screen stored on the module into OUT.png: on eMMC the\n"
    "block in the splash area of the user area (i.MX6: sector B + 0x8000, B = 2\n"
    "with the boot-partition flag, else 0x600; i.MX7: sector 0x8002), on NAND\n"
    "(i.MX7, Vybrid) the data of the blocks the layout record's splash list\n"
    "names. 16-bit RGB565 pixels to 8-bit RGB, rows in stored order, the first\n"
    "at the top. Fails when there is no valid block. Example:\n"
    "  nimbrel-sim splash /tmp/m6 splash.png\n";

int RunSplash(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "nimbrel-sim: splash: expected DIR OUT.png (see 'nimbrel-sim splash --help')\n");
    return kExitUsage;
  }
  std::string error;
  std::unique_ptr<sim::Module> module = sim::Module::Open(args[0], &error);
  if (!module) return Fail(error);
  std::vector<uint8_t> stored;
  if (!StoredSplash(*module, &stored, &error)) return Fail(error);
  if (stored.size() < kSplashBlockHeaderBytes || Le32(stored.data()) != kSplashMagic) {
    return Fail("the splash screen area holds no splash screen block");
  }
  const uint32_t width = Le32(stored.data() + 4);
  const uint32_t height = Le32(stored.data() + 8);
  if (width == 0 || height == 0 || uint64_t{width} * height * 2 > stored.size() - kSplashBlockHeaderBytes) {
    return Fail("the splash screen block's size " + std::to_string(width) + " x " + std::to_string(height) +
                " does not fit its area");
  }
  std::unique_ptr<FILE, FileCloser> out(std::fopen(args[1].c_str(), "wb"));
  if (!out) return Fail("cannot create " + args[1] + ": " + std::strerror(errno));
  std::vector<uint8_t> row(uint64_t{width} * 3);
  if (!WritePng(out.get(), width, height, stored.data() + kSplashBlockHeaderBytes, row.data(), &error) ||
      std::fclose(out.release()) != 0) {
    std::remove(args[1].c_str());
    return Fail(error.empty() ? "cannot write " + args[1] : error);
  }
  std::printf("%u x %u splash screen written to %s\n", width, height, args[1].c_str());
  std::string saveError;
  if (!module->Save(&saveError)) return Fail(saveError);
  return kExitSuccess;
}

}  // namespace nimbrel::tools
