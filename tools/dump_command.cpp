// A section of a module read back into a file that '/u SECTION,FORMAT,FILE'
// takes, through the lab's readers (the loader's view of the NAND, the eMMC
// layout) and, for the sections the system backs up, through the system's
// own backup run on the module in memory. The module's media are loaded
// into memory, so nothing on the module changes.
#include "tools/dump_command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "host/session.h"
#include "host/utf_convert.h"
#include "sim/module.h"
#include "sim/vybrid/boot_rom.h"
#include "src/common/failure_reason.h"
#include "src/common/lib_cmn_fn.h"
#include "src/update_imx6/emmc_layout.h"
#include "src/update_imx6/imx6_layout.h"
#include "src/updatelib/update_lib.h"
#include "tools/image_formats.h"
#include "tools/imx7_nand_bootloader.h"
#include "tools/lab_bytes.h"
#include "tools/mksplash_command.h"
#include "tools/nand_pages.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The command's exit codes. kExitFailure is for a section that cannot be read back or written out,
// kExitUsage for a request the board cannot meet or a module that does not open.
constexpr int kExitWritten = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The command line after ParseRequest has checked it; the dump functions rely on its rules and do
// not test them again.
struct Request {
  std::string dir, section, file;
  // Counted from 1. The default cannot be told from an explicit --copy 1, so that one is accepted
  // for every section.
  int copy = 1;
  // Set exactly when the section is "os", once ParseRequest has returned true.
  std::optional<uint32_t> address;
};

// What a reader gave: the file's bytes, or why there are none.
struct Dumped {
  Bytes bytes;
  // Empty on success. RunDump tests this and not the bytes, so a reader that fails must fill it.
  std::string problem;
  std::string what;  // "BIN image of one record at 0x80000000, 1234 bytes"
  // Makes RunDump exit with the usage code instead of the failure code; it counts only together
  // with a problem.
  bool usage = false;  // the problem is the request's: the board has no such copy
};

Dumped Problem(std::string why) { return {{}, std::move(why), {}}; }

// Prints the message and returns the exit code, so that a caller can end with "return Usage(...)".
// Fail below works the same way with the other code.
int Usage(const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: dump: %s (see 'nimbrel-sim dump --help')\n", message.c_str());
  return kExitUsage;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: dump: %s\n", message.c_str());
  return kExitFailure;
}

// The sections each board keeps, in the order the help names them.
bool BoardHasSection(sim::BoardLayout layout, const std::string& section) {
  static const char* const kCommon[] = {"os", "bootloader", "splashscreen", "configblock", "registry", "filesystem"};
  if (std::find(std::begin(kCommon), std::end(kCommon), section) != std::end(kCommon)) {
    return layout != sim::BoardLayout::kNone;
  }
  return section == "spl" && layout == sim::BoardLayout::kImx6Emmc;
}

// These sections leave RunDump before it opens the module, because the backup opens it through a
// session of its own.
bool BackedUpBySystem(const std::string& section) {
  return section == "registry" || section == "configblock" || section == "filesystem";
}

// A BIN image of one record over `image`, at `address`; the checksum is
// the byte sum its readers expect.
Bytes OneRecordBin(uint32_t address, const Bytes& image) {
  // The layout is a signature of 7 bytes, the image's start and length, one record (address,
  // length, checksum, data) and an end record. For the three bytes 1, 2, 3 the checksum is 6 and
  // the file has 7 + 20 + 3 + 12 = 42 bytes.
  Bytes bin = {'B', '0', '0', '0', 'F', 'F', '\n'};
  // Appends a 32-bit value with its lowest byte first: 0x80200000 becomes 00 00 20 80.
  auto word = [&bin](uint32_t value) {
    for (int i = 0; i < 4; ++i) bin.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  uint32_t sum = 0;
  for (uint8_t byte : image) sum += byte;
  const auto length = static_cast<uint32_t>(image.size());
  // The first pair describes the whole image, the second the record. With a single record that
  // covers the image they are the same.
  word(address);
  word(length);
  word(address);
  word(length);
  word(sum);
  bin.insert(bin.end(), image.begin(), image.end());
  // A record with address 0 ends the file; its length field carries the start address, here the
  // image's own first address.
  word(0);
  word(address);
  word(0);
  return bin;
}

// The common end of the eMMC and the NAND reader. An image without bytes is refused here, which
// also catches a NAND list that held nothing but fill.
Dumped BinDump(uint32_t address, const Bytes& image) {
  if (image.empty()) return Problem("the OS image holds no byte");
  return {OneRecordBin(address, image), {},
          "BIN image of one record at " + Hex(address) + ", " + std::to_string(image.size()) + " bytes"};
}

// The bytes of a splash file that starts `bytes`: the raw block's header
// and pixels, or the bitmap's header and pixels; 0 when it is neither.
uint64_t SplashFileBytes(const Bytes& bytes) {
  // The raw block keeps width and height in the words at 4 and 8, with two bytes for each pixel:
  // 800 x 480 gives 768000 bytes after the header. The width is widened to 64 bits first, or 65536
  // x 65536 would wrap to 0 in 32 bits.
  if (bytes.size() >= kSplashBlockHeaderBytes && Le32(bytes.data()) == kSplashMagic) {
    return kSplashBlockHeaderBytes + uint64_t{Le32(&bytes[4])} * Le32(&bytes[8]) * 2;
  }
  if (bytes.size() >= kSplashPixelOffset && (bytes[0] == 'K' || bytes[1] == 'V')) {
    return kSplashPixelOffset + uint64_t{Le32(&bytes[18])} * Le32(&bytes[22]) * 2;
  }
  return 0;
}

// Cuts an area or a block list down to the splash file at its start. `where` names the source in
// the messages.
Dumped SplashDump(Bytes held, const std::string& where) {
  const uint64_t length = SplashFileBytes(held);
  if (length == 0) return Problem(where + " holds no splash screen (no \"ECEC\" block, no bitmap)");
  // Has to come before the resize, which would otherwise lengthen the vector with zeros and pass
  // them off as pixels.
  if (length > held.size()) return Problem(where + ": the splash screen's pixels run past its area");
  held.resize(length);
  return {std::move(held), {}, "splash screen, " + std::to_string(length) + " bytes"};
}

// The i.MX7 NAND writer takes only a bitmap: the stored block's pixels
// behind the bitmap header.
Dumped SplashBitmapDump(Dumped block) {
  // A problem of the earlier step is handed on unchanged, and the header below is read only when
  // there are bytes.
  if (!block.problem.empty()) return block;
  // SplashDump also accepts a stored bitmap, whose header has other offsets, so the kind is tested
  // again before width and height are read.
  if (Le32(block.bytes.data()) != kSplashMagic) return Problem("the splash list holds no \"ECEC\" block");
  const uint32_t width = Le32(&block.bytes[4]), height = Le32(&block.bytes[8]);
  // SplashDump has cut the block to header and pixels, so the remaining bytes divided by two are
  // width times height.
  std::vector<uint16_t> pixels((block.bytes.size() - kSplashBlockHeaderBytes) / 2);
  for (size_t i = 0; i < pixels.size(); ++i) {
    // Pixels are stored low byte first: 34 12 becomes 0x1234.
    pixels[i] = static_cast<uint16_t>(block.bytes[kSplashBlockHeaderBytes + 2 * i] |
                                      block.bytes[kSplashBlockHeaderBytes + 2 * i + 1] << 8);
  }
  Bytes file = SplashBitmapFile(width, height, pixels);
  // Built before the file is moved into the result, since its size is part of the text.
  const std::string what = "splash bitmap of " + std::to_string(width) + " x " + std::to_string(height) + ", " +
                           std::to_string(file.size()) + " bytes";
  return {std::move(file), {}, what};
}

// ---- eMMC (i.MX6, i.MX7 eMMC) ----------------------------------------------

struct EmmcPlaces {
  const EmmcLayout& layout;
  // In sectors of the user area; the layout's splash, OS and descriptor offsets are added to it
  // before the sum is turned into bytes.
  uint64_t base;
  // References into the open module, so the struct is valid only as long as that module.
  sim::Medium& user;
  sim::Medium& boot;  // the boot flow's medium: the boot partition, or the user area
};

// Offset and length are in bytes; null when the range leaves the medium or the read fails. Testing
// the offset first keeps the subtraction from wrapping: at size 1000 and offset 900 a length of
// 200 is refused because only 100 remain. Length 0 gives an empty vector without a read.
std::optional<Bytes> ReadMedium(sim::Medium& medium, uint64_t offset, uint64_t length) {
  if (offset > medium.size() || length > medium.size() - offset) return std::nullopt;
  Bytes bytes(length);
  if (length != 0 && !medium.Read(offset, bytes.data(), length)) return std::nullopt;
  return bytes;
}

// The OS area holds a compressed image when its first word is a marker the
// board loads: the header and image from the OS area, the splash data from
// the splash area, as the writer split the file. Else the descriptor gives
// the BIN image's length.
Dumped EmmcOs(const EmmcPlaces& p, uint32_t address) {
  const uint64_t area = (p.base + p.layout.osOffset) * kSector;
  const auto head = ReadMedium(p.user, area, kCompressedHeaderBytes);
  if (!head) return Problem("the OS image area cannot be read");
  const uint32_t marker = Le32(head->data());
  // Zero is ruled out first, so that a blank area cannot match an entry of the marker table that
  // is zero.
  if (marker != 0 && std::find(std::begin(p.layout.compressedMarkers), std::end(p.layout.compressedMarkers), marker) !=
                         std::end(p.layout.compressedMarkers)) {
    // The header gives both lengths, the image's at byte 8 and the splash data's at byte 12. They
    // come from the medium, so ReadMedium's range test is what refuses a nonsense value.
    const uint32_t image = Le32(head->data() + 8), splash = Le32(head->data() + 12);
    auto bytes = ReadMedium(p.user, area, uint64_t{kCompressedHeaderBytes} + image);
    const auto splash_bytes = ReadMedium(p.user, (p.base + p.layout.splashOffset) * kSector, splash);
    if (!bytes || !splash_bytes) return Problem("the compressed image's lengths run past the medium");
    // The splash data go behind the image, which restores the order of the single file: header,
    // image, splash.
    bytes->insert(bytes->end(), splash_bytes->begin(), splash_bytes->end());
    return {std::move(*bytes), {}, "compressed image, " + std::to_string(image) + " image bytes, " +
                                       std::to_string(splash) + " splash bytes"};
  }
  const auto descriptor = ReadMedium(p.user, (p.base + EmmcOsDescriptorOffset(p.layout)) * kSector, kSector);
  if (!descriptor) return Problem("the OS image descriptor cannot be read");
  // The length in the descriptor is used only if the 8 bytes of the signature match; in an area
  // never written the length would be a chance value.
  if (!std::equal(kDescriptorSignature, kDescriptorSignature + 8, descriptor->begin() + kDescriptorSignatureOffset)) {
    return Problem("the OS image area holds neither a compressed image nor a BIN image's descriptor");
  }
  const auto image = ReadMedium(p.user, area, Le32(descriptor->data() + kDescriptorLengthOffset));
  if (!image) return Problem("the descriptor's image length runs past the OS image area");
  return BinDump(address, *image);
}

// Reads the whole area, because the size of the screen is known only from its header, and leaves
// the cutting to SplashDump.
Dumped EmmcSplash(const EmmcPlaces& p) {
  const auto held = ReadMedium(p.user, (p.base + p.layout.splashOffset) * kSector,
                               uint64_t{p.layout.splashSectors} * kSector);
  if (!held) return Problem("the splash screen area cannot be read");
  return SplashDump(*held, "the splash screen area");
}

// Bytes up to the last one that is not zero: the writers fill the rest of a
// region with zeros and keep no length.
void TrimZeros(Bytes* bytes) {
  // The base of a reverse iterator is the position after the element found, so {5, 0, 7, 0, 0}
  // becomes {5, 0, 7}. With zeros only, it is the beginning and the vector ends up empty.
  const auto last = std::find_if(bytes->rbegin(), bytes->rend(), [](uint8_t b) { return b != 0; });
  bytes->erase(last.base(), bytes->end());
}

// The bootloader: a legacy image (format spl) at its sector, where its
// header gives the length; on a layout with the maker's mark, the file
// mirrors the medium from byte 0 with the mark first (the bytes before the
// bootloader's sector, which the writer does not write, are zeros); else
// the region before the config block, up to its last byte that is not zero.
Dumped EmmcBootloader(const EmmcPlaces& p) {
  if (p.layout.bootloaderMarked) {
    // The legacy image is looked for first, as it has a header to know it by. A medium too small
    // for that read is no error here; the search goes on with the other form.
    const auto legacy = ReadMedium(p.boot, kImx6SplBootloaderSector * kSector, kLegacyHeaderBytes);
    if (legacy && Be32(legacy->data()) == kLegacyMagic) {
      // This header is big-endian and its word at 12 counts the data alone, so the header's own
      // bytes are added. The total must still fit the area of this format.
      const auto image = ReadMedium(p.boot, kImx6SplBootloaderSector * kSector,
                                    uint64_t{kLegacyHeaderBytes} + Be32(legacy->data() + 12));
      if (!image || image->size() > kImx6SplBootloaderBytes) return Problem("the legacy image's length runs past its area");
      return {*image, {}, "legacy bootloader image (format spl), " + std::to_string(image->size()) + " bytes"};
    }
    const uint64_t from = uint64_t{p.layout.bootloaderSector} * kSector;
    const auto held = ReadMedium(p.boot, from, p.layout.bootloaderBytes);
    if (!held) return Problem("the bootloader area cannot be read");
    // The zeros make an offset in the file equal to the offset on the medium: the first byte read
    // lands at bootloaderSector * 512 in the file too.
    Bytes file(from, 0);
    std::memcpy(file.data(), "KAVOLIN", 7);
    file.insert(file.end(), held->begin(), held->end());
    return {std::move(file), {}, "bootloader image (format raw), " + std::to_string(file.size()) + " bytes"};
  }
  const uint64_t sectors = p.boot.size() / kSector;
  // The region ends where the config block begins, counted from the partition's end. The test
  // below then guarantees a length above zero for the read that follows.
  const uint64_t end = sectors > p.layout.configBlockFromBootEnd ? sectors - p.layout.configBlockFromBootEnd : 0;
  if (end <= p.layout.bootloaderSector) return Problem("the boot partition is too small for the bootloader");
  auto held = ReadMedium(p.boot, uint64_t{p.layout.bootloaderSector} * kSector, (end - p.layout.bootloaderSector) * kSector);
  if (!held) return Problem("the bootloader area cannot be read");
  TrimZeros(&*held);
  if (held->empty()) return Problem("the bootloader area holds only zeros");
  return {std::move(*held), {}, "bootloader image (format raw), " + std::to_string(held->size()) + " bytes"};
}

// The SPL: its vector table first, the length its boot data give counted
// from the table's 0x400 bytes before it.
Dumped EmmcSpl(const EmmcPlaces& p) {
  const uint64_t at = kImx6SplSector * kSector;
  const auto held = ReadMedium(p.boot, at, kSplMaxBytes);
  if (!held) return Problem("the SPL area cannot be read");
  // Without the table's header word the area is taken as holding no SPL, before any of the
  // pointers behind it are followed.
  if (Le32(held->data()) != kIvtHeader) return Problem("the SPL area holds no image vector table");
  const uint32_t boot_data = Le32(held->data() + 16);
  // The table holds memory addresses. Subtracting the table's own address gives an offset into the
  // bytes read, and 4 more skips the start address in the boot data. Boot data 0x20 past the table
  // thus have their length at offset 0x24. The next line refuses an address below the table's, for
  // which this difference wraps, before the offset is used.
  const uint64_t length_at = uint64_t{boot_data} - kIvtAddress + 4;
  if (boot_data < kIvtAddress || length_at + 4 > held->size()) return Problem("the SPL's boot data lie outside it");
  const uint32_t length = Le32(held->data() + length_at);
  // The length counts from 0x400 bytes before the table, but the bytes read start at the table. A
  // length of 0x10000 therefore leaves 0xFC00 bytes to write; one of 0x400 or less leaves nothing
  // and is refused.
  if (length <= kImageLengthBeforeIvt || length - kImageLengthBeforeIvt > held->size()) {
    return Problem("the SPL's boot data give no length its area holds");
  }
  Bytes spl(held->begin(), held->begin() + (length - kImageLengthBeforeIvt));
  return {std::move(spl), {}, "SPL (format raw), " + std::to_string(length - kImageLengthBeforeIvt) + " bytes"};
}

// Works out the places once for the four readers. RunDump has already refused sections the board
// lacks, so what is left for the last line is the bootloader.
Dumped DumpEmmc(sim::Module& module, const Request& r) {
  const sim::BoardLayout board = module.board().layout;
  const EmmcLayout& layout = board == sim::BoardLayout::kImx6Emmc ? kImx6EmmcLayout : kImx7EmmcLayout;
  const bool flag = (module.config().boot_info_flags & kBootInfoFlagBootPartition) != 0;
  const bool boot_flow = flag || layout.bootPartitionAlways;
  // The base follows the flag alone, the boot medium follows boot_flow, which a layout with
  // bootPartitionAlways sets without the flag.
  const EmmcPlaces places = {layout, EmmcRegionBase(layout, flag), module.user_area(),
                             boot_flow ? module.boot_partition() : module.user_area()};
  // The address can be used without a test because ParseRequest lets no "os" request through
  // without one.
  if (r.section == "os") return EmmcOs(places, *r.address);
  if (r.section == "splashscreen") return EmmcSplash(places);
  if (r.section == "spl") return EmmcSpl(places);
  return EmmcBootloader(places);
}

// ---- raw NAND (i.MX7 and Vybrid) ---------------------------------------------

// The OS image: the image list's data up to the last byte before the 0xFF
// fill of its last window, since NAND keeps no length.
Dumped NandOs(NandPages& nand, const NandLists& lists, uint32_t address) {
  if (lists.image.empty()) return Problem("the layout record lists no OS image block");
  std::string problem;
  auto bytes = nand.ListBytes(lists.image, lists.image.size() * nand.block_bytes(), &problem);
  if (!bytes) return Problem("OS image: " + problem);
  // Only the fill at the end goes; 0xFF bytes between data stay. A list of nothing but fill gives
  // an empty image, which BinDump refuses.
  const auto last = std::find_if(bytes->rbegin(), bytes->rend(), [](uint8_t b) { return b != 0xFF; });
  bytes->erase(last.base(), bytes->end());
  return BinDump(address, *bytes);
}

// The stored splash is handed out as it is on the Vybrid and turned into a bitmap on the i.MX7.
Dumped NandSplash(NandPages& nand, const NandLists& lists, bool vybrid) {
  if (lists.splash.empty()) return Problem("the layout record lists no splash screen block");
  std::string problem;
  auto bytes = nand.ListBytes(lists.splash, lists.splash.size() * nand.block_bytes(), &problem);
  if (!bytes) return Problem("splash screen: " + problem);
  Dumped stored = SplashDump(std::move(*bytes), "the splash list");
  return vybrid ? stored : SplashBitmapDump(std::move(stored));
}

// The text for a copy the board lacks: one copy gives "keeps one bootloader copy", two give "keeps
// 2 bootloader copies".
std::string CopiesKept(const sim::Module& module, size_t copies) {
  return "the " + std::string(module.board().name) + " board keeps " + (copies == 1 ? "one" : std::to_string(copies)) +
         " bootloader cop" + (copies == 1 ? "y" : "ies");
}

Dumped NandBootloader(sim::Module& module, NandPages& nand, int copy) {
  const std::vector<NandPages::BootloaderCopy> copies = nand.BootloaderCopies();
  // How many copies there are is known only once the NAND is open, so the test is made here. It is
  // marked as a usage error because the request is wrong, not the module. It also keeps the index
  // below in range, as copy counts from 1.
  if (copy > static_cast<int>(copies.size())) {
    Dumped refused = Problem(CopiesKept(module, copies.size()));
    refused.usage = true;
    return refused;
  }
  const NandPages::BootloaderCopy& region = copies[copy - 1];
  const std::string name = std::string(region.name) + " (" + BlockRange(region.first, region.last) + ")";
  if (module.board().layout == sim::BoardLayout::kVybridNand) {
    // On the Vybrid the image comes from the boot ROM's own search over the flash driver; the
    // region serves only to name the copy in the output.
    sim::VybridBootloaderFind found = sim::FindVybridBootloader(*module.flash_driver());
    // An image found with the state kUnsure is written out as well; only the other states are
    // refused, with the finder's reason.
    if (found.state != sim::BootFind::kTaken && found.state != sim::BootFind::kUnsure) {
      return Problem(name + ": " + found.detail);
    }
    return {std::move(found.image), {}, name + ", " + std::to_string(found.pages) + " pages"};
  }
  Imx7CopyReading reading = ReadImx7BootloaderCopy(nand, region);
  // As on the Vybrid, an unsure reading still counts as readable.
  if (reading.kind != Imx7CopyReading::Kind::kWhole && reading.kind != Imx7CopyReading::Kind::kUnsure) {
    return Problem(name + ": " + reading.why);
  }
  return {std::move(reading.image), {}, name + ", " + std::to_string(reading.pages) + " pages"};
}

Dumped DumpNand(sim::Module& module, const Request& r) {
  std::string error;
  std::unique_ptr<NandPages> nand = NandPages::Open(module, &error);
  if (!nand) return Problem(error);
  // Comes before the block lists are read, so the bootloader can be dumped from a module whose
  // layout record is unreadable.
  if (r.section == "bootloader") return NandBootloader(module, *nand, r.copy);
  NandLists lists;
  if (!nand->Lists(&lists, &error)) return Problem(error);
  if (r.section == "os") return NandOs(*nand, lists, *r.address);
  return NandSplash(*nand, lists, module.board().layout == sim::BoardLayout::kVybridNand);
}

// ---- the sections the system backs up -----------------------------------------

// Runs the system's own backup of the section into FILE on the module
// opened with its media in memory; the file's folder stands in for "\USB HD".
int DumpByBackup(const Request& r) {
  // Made absolute because a bare "reg.bin" has an empty parent path; this way its folder is the
  // current one, and that folder becomes the USB stick.
  const fs::path out = fs::absolute(r.file);
  const auto name = host::Utf8ToUtf16(out.filename().string());
  const auto section = host::Utf8ToUtf16(r.section);
  // The file name is empty when FILE ends in a slash.
  if (!name || !section || out.filename().empty()) return Usage("the file name is not a UTF-8 file name");
  host::SessionOptions options;
  options.module_dir = r.dir;
  options.media = sim::MediaStorage::kMemory;
  options.usb_dir = out.parent_path();
  options.log_file = "/dev/null";
  options.on_reboot = [] {};
  std::string error;
  std::unique_ptr<host::Session> session = host::Session::Open(options, &error);
  if (!session) {
    std::fprintf(stderr, "nimbrel-sim: dump: %s\n", error.c_str());
    return kExitUsage;
  }
  // Tested here too, because this path leaves RunDump before its own test.
  if (!BoardHasSection(session->module().board().layout, r.section)) {
    return Usage("the " + std::string(session->module().board().name) + " board keeps no " + r.section + " section");
  }
  // The backup sees the file under the stick's name: /tmp/reg.bin is written as reg.bin in the
  // folder \USB HD.
  const std::u16string path = u"\\USB HD\\" + *name;
  FailureReason_Begin(0);
  UpdateLibHandle library = UpdateLib_Open();
  if (library == nullptr) return Fail("the update library does not open on this module");
  // The chain stops at the first call that fails, so the backup runs only with format, section and
  // file name set. Whatever the outcome, the library is closed before it is judged.
  const BOOL backed_up = UpdateLib_SetParamString(library, u"format", u"raw") &&
                         UpdateLib_SetParamString(library, u"sections", section->c_str()) &&
                         UpdateLib_SetParamString(library, u"filename", path.c_str()) && UpdateLib_Backup(library);
  UpdateLib_Close(library);
  if (!backed_up) {
    const std::u16string reason = GetFailureRecord()->reason;
    std::error_code ignored;
    // A failed backup may have left part of a file, which must not be mistaken for a whole one. An
    // error in removing it is ignored, so that the backup's own reason is what gets reported.
    fs::remove(out, ignored);
    return Fail("the system's backup of " + r.section + " failed" +
                (reason.empty() ? std::string() : ": " + host::Utf16ToUtf8Replacing(reason)));
  }
  std::error_code size_error;
  // Used for the message only: if the size cannot be read, "?" is printed and the dump still
  // counts as written.
  const uintmax_t size = fs::file_size(out, size_error);
  std::printf("%s: %s backup, %s bytes\n", r.file.c_str(), r.section.c_str(),
              size_error ? "?" : std::to_string(size).c_str());
  return kExitWritten;
}

// Options may stand before, between or after the three plain arguments. On false, *problem holds
// the message and *r may be partly filled, so it must not be used.
bool ParseRequest(const std::vector<std::string>& args, Request* r, std::string* problem) {
  std::vector<std::string> plain;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg != "--copy" && arg != "--address") {
      if (arg.rfind("--", 0) == 0) {
        *problem = "unknown option '" + arg + "'";
        return false;
      }
      plain.push_back(arg);
      continue;
    }
    if (i + 1 == args.size()) {
      *problem = arg + " needs a value";
      return false;
    }
    // Takes the next argument as the value, whatever it looks like: "--copy --address" fails
    // because "--address" is not a number.
    const std::string& value = args[++i];
    uint64_t number = 0;
    // The limit is that of a 32-bit address, which is what the cast further down relies on.
    if (!sim::ParseConfigNumber(value, UINT32_MAX, &number)) {
      *problem = arg + ": '" + value + "' is not a number";
      return false;
    }
    if (arg == "--copy") {
      if (number != 1 && number != 2) {
        *problem = "--copy: " + value + " is not a copy (1 or 2)";
        return false;
      }
      r->copy = static_cast<int>(number);
    } else {
      r->address = static_cast<uint32_t>(number);
    }
  }
  if (plain.size() != 3) {
    *problem = "expected DIR SECTION FILE";
    return false;
  }
  r->dir = plain[0];
  r->section = plain[1];
  r->file = plain[2];
  // Only copy 2 can be told from the default, so only that is refused for other sections.
  if (r->copy != 1 && r->section != "bootloader") {
    *problem = "--copy names a bootloader copy; the " + r->section + " section has none";
    return false;
  }
  // Together with the next test this ties the address to the "os" section in both directions.
  if (r->section == "os" && !r->address) {
    *problem = "the os section needs --address: no module keeps the image's start address";
    return false;
  }
  if (r->address && r->section != "os") {
    *problem = "--address is the OS image's start; the " + r->section + " section takes none";
    return false;
  }
  return true;
}

}  // namespace

const char kDumpHelp[] =
    "usage: nimbrel-sim dump DIR SECTION FILE [--copy 1|2] [--address A]\n"
    "\n"
    "Writes SECTION of the module in DIR into FILE as the module's loader or\n"
    "kernel would read it, in the form '/u SECTION,FORMAT,FILE' takes, so that\n"
    "FILE flashes the same content into another module. The module does not\n"
    "change. The sections:\n"
    "  os            a BIN image (format bin) of one record over the image's\n"
    "                bytes from address A (--address, required: no module keeps\n"
    "                the image's start). On eMMC the image ends at the length\n"
    "                its descriptor gives; where the OS area holds a compressed\n"
    "                image, FILE is the compressed file as it was written\n"
    "                (format compressed). On NAND, which keeps no length, the\n"
    "                image ends at the last byte before the 0xff fill of the\n"
    "                image list's last window.\n"
    "  bootloader    the copy the loader reads (format raw): on the i.MX7 NAND\n"
    "                --copy 1 or 2, from the first good block of its region, as\n"
    "                long as its boot data declare (else to its last programmed\n"
    "                page); on the Vybrid as its boot ROM reads it; on the\n"
    "                i.MX7 eMMC the region before the config block up to its\n"
    "                last byte that is not zero; on the i.MX6 a legacy image\n"
    "                (format spl) by its header's length, else the maker's\n"
    "                image mirroring the boot area (its mark, zeros up to the\n"
    "                bootloader's sector, the bootloader's bytes)\n"
    "  spl           i.MX6: the SPL, as long as its boot data give (format raw)\n"
    "  splashscreen  the splash screen (format raw): on eMMC the stored \"ECEC\"\n"
    "                block without its sector fill, on the i.MX7 NAND its pixels\n"
    "                as a splash bitmap (the only form its writer takes), on the\n"
    "                Vybrid the stored file\n"
    "  configblock, registry, filesystem\n"
    "                the system's own backup (format raw), run on the module\n"
    "                with its media in memory\n"
    "What cannot be read back: a BIN image's records, start address and gaps\n"
    "(only the bytes the records placed are kept, and gaps read as the medium\n"
    "holds them); on NAND an OS image's own trailing 0xff bytes; on the i.MX7\n"
    "eMMC a bootloader's own trailing zeros; the bytes of a maker's bootloader\n"
    "file before its sector. A section the module does not hold whole (a torn\n"
    "or blank copy, no descriptor, an empty list) is refused with the reason.\n"
    "Exit 0 when FILE was written, 1 when the section cannot be read back, 2 on\n"
    "bad usage or an unreadable module. Example:\n"
    "  nimbrel-sim dump /tmp/m7 os nk.bin --address 0x80200000\n";

// Settles the request first, then the board, then the section's content, and touches FILE last.
// Usage errors are thus found before the module is loaded where the command line alone shows them.
int RunDump(const std::vector<std::string>& args) {
  Request r;
  std::string problem;
  if (!ParseRequest(args, &r, &problem)) return Usage(problem);
  if (BackedUpBySystem(r.section)) return DumpByBackup(r);
  std::string error;
  std::unique_ptr<sim::Module> module = sim::Module::Open(r.dir, &error, sim::MediaStorage::kMemory);
  if (!module) {
    std::fprintf(stderr, "nimbrel-sim: dump: %s\n", error.c_str());
    return kExitUsage;
  }
  const sim::BoardLayout layout = module->board().layout;
  if (!BoardHasSection(layout, r.section)) {
    return Usage("the " + std::string(module->board().name) + " board keeps no " + r.section + " section");
  }
  const bool nand = layout == sim::BoardLayout::kImx7Nand || layout == sim::BoardLayout::kVybridNand;
  // On an eMMC board the user area may be absent from the configuration; this stops before any
  // reader asks for it.
  if (!nand && module->config().emmc_user_sectors == 0) return Fail("the module has no eMMC");
  // The eMMC readers know a single bootloader and never look at the copy, so another number is
  // refused here. For NAND, NandBootloader does it.
  if (!nand && r.copy != 1) return Usage(CopiesKept(*module, 1));
  const Dumped dumped = nand ? DumpNand(*module, r) : DumpEmmc(*module, r);
  // Such a result has a problem too, so this test must stand before the next one to give exit code
  // 2 instead of 1.
  if (dumped.usage) return Usage(dumped.problem);
  if (!dumped.problem.empty()) return Fail(r.section + ": " + dumped.problem);
  // Opened only once the bytes are complete: a section that cannot be read back leaves an existing
  // FILE as it was.
  std::ofstream out(r.file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(dumped.bytes.data()), static_cast<std::streamsize>(dumped.bytes.size()));
  // Closing flushes what is still buffered, so the test after it also sees a write that fails only
  // then, as on a full disk.
  out.close();
  if (!out) return Fail("cannot write " + r.file);
  std::printf("%s: %s\n", r.file.c_str(), dumped.what.c_str());
  return kExitWritten;
}

}  // namespace nimbrel::tools
