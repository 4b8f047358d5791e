// Whether an eMMC module's section holds what an update from a file would
// have put there, read straight from its media at the places of the back
// end's layout (emmc_layout.h). Nothing on the module changes.
#include "tools/verify_command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/module.h"
#include "src/common/lib_cmn_fn.h"
#include "src/flashlayout/flash_layout.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/emmc_layout.h"
#include "src/update_imx6/imx6_layout.h"
#include "tools/bin_file.h"
#include "tools/emmc_registry.h"
#include "tools/fs_image_file.h"
#include "tools/image_formats.h"
#include "tools/lab_bytes.h"
#include "tools/nand_pages.h"

namespace nimbrel::tools {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kExitEqual = 0;
constexpr int kExitDiffers = 1;
constexpr int kExitUsage = 2;

// What was compared: the first difference, empty when all was equal.
struct Verdict {
  std::vector<std::string> compared;
  std::string difference;
};

// Where a section lies: its medium and first sector.
struct Place {
  sim::Medium* medium;
  const char* medium_name;
  uint64_t sector;
};

// Compares `expected` with `held`; `where` names the place of byte i.
void CompareHeld(const uint8_t* held, const uint8_t* expected, size_t length, const std::string& what,
                 const std::function<std::string(size_t)>& where, Verdict* v) {
  if (!v->difference.empty()) return;
  const auto mismatch = std::mismatch(held, held + length, expected);
  if (mismatch.first != held + length) {
    const size_t i = static_cast<size_t>(mismatch.first - held);
    v->difference = what + ": byte " + std::to_string(i) + " (" + where(i) + ") is " + Hex(held[i]) + ", the file has " +
                    Hex(expected[i]);
    return;
  }
  v->compared.push_back(what + ": " + std::to_string(length) + " bytes equal");
}

// Compares `expected` with the medium from `offset` (bytes).
void Compare(const Place& place, uint64_t offset, const uint8_t* expected, size_t length, const std::string& what,
             Verdict* v) {
  sim::Medium& medium = *place.medium;
  if (!v->difference.empty()) return;
  Bytes held(length);
  if (offset > medium.size() || length > medium.size() - offset || !medium.Read(offset, held.data(), length)) {
    v->difference = what + ": beyond the medium or unreadable";
    return;
  }
  CompareHeld(held.data(), expected, length, what,
              [&](size_t i) { return std::string(place.medium_name) + " offset " + Hex(offset + i); }, v);
}

void VerifyBin(const Place& user, uint64_t base, const EmmcLayout& layout, const Bytes& file, Verdict* v) {
  const BinFile bin = ParseBinFile(file);
  if (!bin.problem.empty()) {
    v->difference = "the file is not a whole BIN image: " + bin.problem;
    return;
  }
  const uint64_t area = (base + layout.osOffset) * kSector;
  for (size_t i = 0; i < bin.records.size(); ++i) {
    const BinRecord& r = bin.records[i];
    if (r.address < bin.start) {
      v->difference = "record " + std::to_string(i + 1) + " lies below the image start";
      return;
    }
    Compare(user, area + (r.address - bin.start), &file[r.data_offset], r.length,
            "record " + std::to_string(i + 1) + " at " + Hex(r.address), v);
  }
  uint8_t descriptor[kSector];
  std::memset(descriptor, 0xFF, kDescriptorSignatureOffset);
  std::memcpy(descriptor + kDescriptorSignatureOffset, kDescriptorSignature, 8);
  for (int i = 0; i < 4; ++i) descriptor[kDescriptorLengthOffset + i] = static_cast<uint8_t>(bin.length >> (8 * i));
  Compare(user, (base + EmmcOsDescriptorOffset(layout)) * kSector, descriptor, kSector, "descriptor", v);
}

// The stored block of a splash file: "ECEC", width, height and the
// width x height 16-bit pixels the writer takes from either form of file
// (the raw form's header, or the bitmap form's from byte 138). Empty with
// *problem when the file makes none.
Bytes SplashBlock(const Bytes& file, std::string* problem) {
  size_t pixel_offset = 0;
  uint32_t width = 0, height = 0;
  if (file.size() >= kSplashBlockHeaderBytes && std::memcmp(file.data(), "ECEC", 4) == 0) {
    pixel_offset = kSplashBlockHeaderBytes;
    width = Le32(&file[4]);
    height = Le32(&file[8]);
  } else if (file.size() >= kSplashPixelOffset && (file[0] == 'K' || file[1] == 'V')) {
    pixel_offset = kSplashPixelOffset;
    width = Le32(&file[18]);
    height = Le32(&file[22]);
  } else {
    *problem = "the file is no splash file";
    return {};
  }
  // Both below 2^31, so the byte count cannot overflow.
  const uint64_t pixels = uint64_t{width} * height * 2;
  if (width > INT32_MAX || height > INT32_MAX || pixels > file.size() - pixel_offset) {
    *problem = "the splash file ends before its last pixel";
    return {};
  }
  Bytes block = {'E', 'C', 'E', 'C'};
  for (uint32_t value : {width, height}) {
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  block.insert(block.end(), file.begin() + pixel_offset, file.begin() + pixel_offset + pixels);
  return block;
}

void VerifySplash(const Place& user, uint64_t base, const EmmcLayout& layout, const Bytes& file, Verdict* v) {
  const Bytes block = SplashBlock(file, &v->difference);
  if (block.empty()) return;
  Compare(user, (base + layout.splashOffset) * kSector, block.data(), block.size(), "splash block", v);
}

// A region the writer fills from a run of the file, zeros after the file's
// end: the run from `offset`, `length` bytes.
void VerifyRun(const Place& place, const Bytes& file, uint64_t offset, uint64_t length, const std::string& what,
               Verdict* v) {
  Bytes expected(length, 0);
  if (offset < file.size()) {
    std::copy(file.begin() + offset, file.begin() + std::min<uint64_t>(file.size(), offset + length), expected.begin());
  }
  Compare(place, place.sector * kSector, expected.data(), expected.size(), what, v);
}

// The bootloader as its writer lays it down: a legacy image (format spl)
// at its sector, the maker's marked image from its sector's offset in the
// file, or (a layout without the mark) the whole file.
void VerifyBootloader(const Place& boot, const EmmcLayout& layout, const Bytes& file, Verdict* v) {
  // Without the mark any file, a legacy image too, goes whole to its sector.
  if (!layout.bootloaderMarked) {
    return VerifyRun({boot.medium, boot.medium_name, layout.bootloaderSector}, file, 0, file.size(), "bootloader image", v);
  }
  if (file.size() >= 4 && Be32(file.data()) == kLegacyMagic) {
    return VerifyRun({boot.medium, boot.medium_name, kImx6SplBootloaderSector}, file, 0, kImx6SplBootloaderBytes,
                     "legacy bootloader image", v);
  }
  if (file.size() < 7 || std::memcmp(file.data(), "KAVOLIN", 7) != 0) {
    v->difference = "the file is no bootloader image (no mark, no legacy header)";
    return;
  }
  VerifyRun({boot.medium, boot.medium_name, layout.bootloaderSector}, file, uint64_t{layout.bootloaderSector} * kSector,
            layout.bootloaderBytes, "bootloader image", v);
}

// The SPL: the length its boot data give, from the file's start.
void VerifySpl(const Place& boot, const Bytes& file, Verdict* v) {
  if (file.size() < 32 || Le32(file.data()) != kIvtHeader) {
    v->difference = "the file is no i.MX boot image";
    return;
  }
  const uint64_t at = uint64_t{Le32(&file[16])} - kIvtAddress + 4;
  const uint32_t length = Le32(&file[16]) >= kIvtAddress && at + 4 <= file.size() ? Le32(&file[at]) : 0;
  if (length <= kImageLengthBeforeIvt || length - kImageLengthBeforeIvt > file.size()) {
    v->difference = "the file's boot data give no SPL length it holds";
    return;
  }
  VerifyRun({boot.medium, boot.medium_name, kImx6SplSector}, file, 0, length - kImageLengthBeforeIvt, "SPL", v);
}

// The registry copy the OS would load holds the file's first 8 MiB (a
// registry image file is a copy and one sector of zeros).
void VerifyEmmcRegistry(sim::Module& module, const EmmcLayout& layout, uint64_t base, const Place& user,
                        const Bytes& file, Verdict* v) {
  constexpr uint64_t kCopyBytes = uint64_t{kEmmcRegistryCopySectors} * kSector;
  if (file.size() < kCopyBytes) {
    v->difference = "the file is shorter than a registry copy (" + std::to_string(kCopyBytes) + " bytes)";
    return;
  }
  const LoadedRegistryCopy loaded = FindLoadedRegistryCopy(module, layout, base);
  if (loaded.unreadable) {
    v->difference = "registry copies: beyond the medium or unreadable";
  } else if (!loaded.copy) {
    v->difference = "registry: " + loaded.skipped + "no valid copy (the OS starts from its defaults)";
  } else {
    Compare(user, loaded.sector * kSector, file.data(), kCopyBytes, "registry " + loaded.name, v);
  }
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The host folder of a volume named in an image ("\Hard Disk"): a top-level
// folder of the module's files whose name matches without regard to case.
// A name that is not one plain component names none, so an image never
// leads the comparison outside the module.
std::optional<std::filesystem::path> VolumeFolder(sim::Module& module, const std::string& volume) {
  const std::string name = volume.empty() || volume[0] != '\\' ? std::string() : volume.substr(1);
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/") != std::string::npos) return std::nullopt;
  std::error_code error;
  for (std::filesystem::directory_iterator it(module.files_root(), error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_symlink(error) && it->is_directory(error) && Lower(it->path().filename().string()) == Lower(name)) {
      return it->path();
    }
  }
  return std::nullopt;
}

// The folders and files of each volume of a file-system image file against
// the volume's folder on the module: the same paths (the module's names
// match without regard to case), sizes and bytes.
void VerifyFileSystem(sim::Module& module, const Bytes& file, Verdict* v) {
  namespace fs = std::filesystem;
  const FsImageFile image = ParseFsImageFile(file);
  if (!image.problem.empty() || image.end != file.size()) {
    v->difference = "the file is not a whole file-system image" + (image.problem.empty() ? "" : ": " + image.problem);
    return;
  }
  for (const FsImageVolume& volume : image.volumes) {
    const std::optional<fs::path> folder = VolumeFolder(module, volume.volume);
    if (!folder) {
      v->difference = "volume " + volume.volume + ": no such volume folder on the module";
      return;
    }
    std::map<std::string, std::pair<std::string, fs::path>> held;  // lower-case path: path, host path
    std::error_code error;
    for (fs::recursive_directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
      std::string path = volume.volume;
      for (const fs::path& part : fs::relative(it->path(), *folder)) path += "\\" + part.string();
      if (it->is_symlink(error)) {
        v->difference = path + ": a link on the module, which no volume holds";
        return;
      }
      held[Lower(path)] = {path, it->path()};
    }
    if (error) {
      v->difference = "volume " + volume.volume + ": its folder cannot be read (" + error.message() + ")";
      return;
    }
    uint64_t folders = 0, files = 0;
    for (const FsImageEntry& entry : volume.entries) {
      if (entry.volume_folder) continue;
      const auto found = held.find(Lower(entry.path));
      if (found == held.end()) {
        v->difference = entry.path + ": not on the module";
        return;
      }
      const fs::path host = found->second.second;
      held.erase(found);
      if (fs::is_directory(host, error) != entry.folder) {
        v->difference = entry.path + (entry.folder ? ": a file on the module, a folder in the image"
                                                   : ": a folder on the module, a file in the image");
        return;
      }
      if (entry.folder) {
        ++folders;
        continue;
      }
      std::ifstream in(host, std::ios::binary);
      const Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.size() != entry.size) {
        v->difference = entry.path + ": " + std::to_string(content.size()) + " bytes on the module, " +
                        std::to_string(entry.size) + " in the image";
        return;
      }
      CompareHeld(content.data(), &file[entry.content_offset], entry.size, entry.path,
                  [](size_t i) { return "file offset " + Hex(i); }, v);
      if (!v->difference.empty()) return;
      v->compared.pop_back();
      ++files;
    }
    if (!held.empty()) {
      v->difference = held.begin()->second.first + ": not in the image";
      return;
    }
    v->compared.push_back("volume " + volume.volume + ": " + std::to_string(folders) + " folders, " +
                          std::to_string(files) + " files equal");
  }
}

// ---- raw NAND (i.MX7 and Vybrid) -------------------------------------------------

// Compares `expected` with the bytes laid down flat in `blocks` from
// `offset`, as the block-list and bootloader writers lay them.
void CompareNand(NandPages& nand, const std::vector<uint32_t>& blocks, uint64_t offset, const uint8_t* expected,
                 size_t length, const std::string& what, Verdict* v) {
  if (!v->difference.empty()) return;
  std::string problem;
  const auto held = nand.ListBytes(blocks, offset + length, &problem);
  if (!held) {
    v->difference = what + ": " + problem;
    return;
  }
  CompareHeld(held->data() + offset, expected, length, what,
              [&](size_t i) {
                const uint64_t at = offset + i;
                return "block " + std::to_string(blocks[at / nand.block_bytes()]) + " page " +
                       std::to_string(at % nand.block_bytes() / nand.data_bytes());
              },
              v);
}

// The list the writer left must name exactly the blocks it wrote: on NAND
// it, not a descriptor, tells a reader the data are all there.
void CompareListLength(const char* list, size_t listed, uint64_t expected, const std::string& why, Verdict* v) {
  if (!v->difference.empty()) return;
  if (listed != expected) {
    v->difference = std::string("layout record: ") + std::to_string(listed) + " " + list + " blocks listed, " + why +
                    " takes " + std::to_string(expected);
    return;
  }
  v->compared.push_back(std::string("layout record: ") + std::to_string(listed) + " " + list + " blocks listed, as " +
                        why + " takes");
}

uint64_t BlocksFor(uint64_t bytes, uint64_t block_bytes) { return (bytes + block_bytes - 1) / block_bytes; }

// A BIN image: every record at its offset from the image start in the
// image list, which holds the whole windows the writer wrote, up to the
// one holding the end of the last record.
void VerifyNandBin(NandPages& nand, const NandLists& lists, uint64_t window_bytes, const Bytes& file, Verdict* v) {
  const BinFile bin = ParseBinFile(file);
  if (!bin.problem.empty()) {
    v->difference = "the file is not a whole BIN image: " + bin.problem;
    return;
  }
  uint64_t end = bin.start;
  for (size_t i = 0; i < bin.records.size(); ++i) {
    const BinRecord& r = bin.records[i];
    if (r.address < bin.start) {
      v->difference = "record " + std::to_string(i + 1) + " lies below the image start";
      return;
    }
    end = std::max<uint64_t>(end, uint64_t{r.address} + r.length);
  }
  const uint64_t windows = (end - bin.start) / window_bytes + 1;
  CompareListLength("image", lists.image.size(), windows * (window_bytes / nand.block_bytes()),
                    "the image's " + std::to_string(windows) + (windows == 1 ? " window" : " windows"), v);
  for (size_t i = 0; i < bin.records.size(); ++i) {
    const BinRecord& r = bin.records[i];
    CompareNand(nand, lists.image, r.address - bin.start, &file[r.data_offset], r.length,
                "record " + std::to_string(i + 1) + " at " + Hex(r.address), v);
  }
}

void VerifyNandSplash(NandPages& nand, const NandLists& lists, bool vybrid, const Bytes& file, Verdict* v) {
  // The Vybrid writer stores the file's bytes unchanged; the i.MX7 one the
  // block the bitmap makes.
  const Bytes block = vybrid ? file : SplashBlock(file, &v->difference);
  if (!v->difference.empty()) return;
  CompareListLength("splash", lists.splash.size(), BlocksFor(block.size(), nand.block_bytes()), "the file", v);
  CompareNand(nand, lists.splash, 0, block.data(), block.size(), vybrid ? "splash data" : "splash block", v);
}

// Each copy the bootloader writer lays down holds the file.
void VerifyNandBootloader(NandPages& nand, const Bytes& file, Verdict* v) {
  for (const NandPages::BootloaderCopy& copy : nand.BootloaderCopies()) {
    CompareNand(nand, nand.GoodBlocks(copy.first, copy.last), 0, file.data(), file.size(),
                std::string(copy.name) + " (" + BlockRange(copy.first, copy.last) + ")", v);
  }
}

// The config block the board's reader finds holds the file's first 8208
// bytes (marker and data; a Vybrid backup carries the rest of its page).
void VerifyNandConfigBlock(NandPages& nand, const Bytes& file, Verdict* v) {
  constexpr size_t kRecordBytes = kNandConfigMarkerBytes + kNandConfigDataBytes;
  if (file.size() < kRecordBytes) {
    v->difference = "the file is shorter than a config block (" + std::to_string(kRecordBytes) + " bytes)";
    return;
  }
  const NandPages::ConfigSearch found = nand.FindConfigBlock();
  if (found.block == 0) {
    v->difference = "config block: " + found.why;
    return;
  }
  CompareNand(nand, {found.block}, 0, file.data(), kRecordBytes, "config block (block " + std::to_string(found.block) + ")",
              v);
}

// The registry image the kernel would load is the file, byte for byte.
void VerifyNandRegistry(NandPages& nand, const Bytes& file, Verdict* v) {
  std::string why;
  const auto image = nand.RegistryImage(&why);
  if (!image) {
    v->difference = "registry: " + why;
  } else if (image->size() != file.size()) {
    v->difference = "registry image: " + std::to_string(image->size()) + " bytes on the module, " +
                    std::to_string(file.size()) + " in the file";
  } else {
    CompareHeld(reinterpret_cast<const uint8_t*>(image->data()), file.data(), file.size(), "registry image",
                [](size_t i) { return "image offset " + Hex(i); }, v);
  }
}

// Whether the section is one verify reads on NAND; *v says what it found.
bool VerifyNand(sim::Module& module, ReadFaults faults, const std::string& section, const Bytes& file, Verdict* v) {
  std::string error;
  std::unique_ptr<NandPages> nand = NandPages::Open(module, &error, faults);
  const bool vybrid = module.board().layout == sim::BoardLayout::kVybridNand;
  NandLists lists;
  if (!nand || !nand->Lists(&lists, &error)) {
    v->difference = error;
    return true;
  }
  if (section == "os") {
    VerifyNandBin(*nand, lists, vybrid ? kVybridOsWindowBytes : kNandOsWindowBytes, file, v);
  } else if (section == "splashscreen") {
    VerifyNandSplash(*nand, lists, vybrid, file, v);
  } else if (section == "bootloader") {
    VerifyNandBootloader(*nand, file, v);
  } else if (section == "configblock") {
    VerifyNandConfigBlock(*nand, file, v);
  } else if (section == "registry") {
    VerifyNandRegistry(*nand, file, v);
  } else if (section == "filesystem") {
    VerifyFileSystem(module, file, v);
  } else {
    return false;
  }
  return true;
}

// Prints the verdict and saves the module; the exit code.
int Report(sim::Module& module, const std::string& section, const std::string& file_name, const Verdict& v, bool json) {
  const bool equal = v.difference.empty();
  if (json) {
    std::printf("{\"section\":%s,\"equal\":%s,\"difference\":%s}\n", JsonString(section).c_str(),
                equal ? "true" : "false", JsonString(v.difference).c_str());
  } else {
    for (const std::string& line : v.compared) std::printf("  %s\n", line.c_str());
    std::printf("%s\n", equal ? ("the " + section + " section holds " + file_name).c_str()
                              : ("differs: " + v.difference).c_str());
  }
  std::string error;
  if (!module.Save(&error)) std::fprintf(stderr, "nimbrel-sim: verify: %s\n", error.c_str());
  return equal ? kExitEqual : kExitDiffers;
}

}  // namespace

const char kVerifyHelp[] =
    "usage: nimbrel-sim verify DIR SECTION FILE [--json] [--no-faults]\n"
    "\n"
    "Says whether the module in DIR holds FILE's content in SECTION, read from\n"
    "its media where the back end keeps the section. On eMMC boards, in the\n"
    "module's boot flow: os (a BIN image: every record's bytes and the image\n"
    "descriptor), splashscreen (the block a raw or bitmap splash file makes),\n"
    "bootloader (a legacy image, or the maker's image from its sector's offset;\n"
    "on the i.MX7 the whole file), spl (i.MX6: the length its boot data give),\n"
    "configblock (the block of a config-block file), registry (the file's\n"
    "8 MiB against the copy the OS would load), filesystem (each volume of a\n"
    "file-system image against the volume's folders and files: same paths,\n"
    "sizes and bytes). On the i.MX7 NAND and the Vybrid: os (every record in\n"
    "the layout record's image blocks, and the list naming the whole 5 MiB\n"
    "windows the writer writes), splashscreen (the splash list's data: the\n"
    "block a bitmap makes on the i.MX7, the file's bytes on the Vybrid),\n"
    "bootloader (each copy, from the first good block of its region),\n"
    "configblock (the file's first 8208 bytes in the block the reader finds),\n"
    "registry (the registry image the kernel would load), filesystem (as on\n"
    "eMMC, the flash disk's volumes). The first difference is named with its\n"
    "place. The NAND pages are read through the chip model with the module's\n"
    "read faults (bit flips, random flips), as its loader and kernel would\n"
    "read them; --no-faults leaves them out and reads the stored bytes. Exit\n"
    "0 when it does, 1 when not, 2 on bad usage or an unreadable module.\n"
    "Example:\n"
    "  nimbrel-sim verify /tmp/m6 os nk.bin\n";

int RunVerify(const std::vector<std::string>& args) {
  bool json = false, no_faults = false;
  const std::vector<std::string> plain = WithoutFlag(WithoutJsonFlag(args, &json), kNoFaultsFlag, &no_faults);
  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "nimbrel-sim: verify: %s (see 'nimbrel-sim verify --help')\n", message.c_str());
    return kExitUsage;
  };
  if (plain.size() != 3) return usage("expected DIR SECTION FILE");
  const std::string& section = plain[1];
  std::ifstream in(plain[2], std::ios::binary);
  if (!in) return usage("cannot read " + plain[2]);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  std::unique_ptr<sim::Module> module = sim::Module::Open(plain[0], &error);
  if (!module) {
    std::fprintf(stderr, "nimbrel-sim: verify: %s\n", error.c_str());
    return kExitUsage;
  }
  const sim::BoardLayout board_layout = module->board().layout;
  Verdict v;
  if (board_layout == sim::BoardLayout::kImx7Nand || board_layout == sim::BoardLayout::kVybridNand) {
    if (!VerifyNand(*module, no_faults ? ReadFaults::kLeftOut : ReadFaults::kApplied, section, file, &v)) {
      return usage("'" + section + "' is not a section verify reads on the " + module->board().name + " board");
    }
    return Report(*module, section, plain[2], v, json);
  }
  const EmmcLayout* layout = board_layout == sim::BoardLayout::kImx6Emmc   ? &kImx6EmmcLayout
                             : board_layout == sim::BoardLayout::kImx7Emmc ? &kImx7EmmcLayout
                                                                           : nullptr;
  if (layout == nullptr || module->config().emmc_user_sectors == 0) {
    std::fprintf(stderr, "nimbrel-sim: verify: the %s board keeps no sections verify reads\n", module->board().name);
    return kExitUsage;
  }
  const bool flag = (module->config().boot_info_flags & kBootInfoFlagBootPartition) != 0;
  const bool boot_flow = flag || layout->bootPartitionAlways;
  const uint64_t base = EmmcRegionBase(*layout, flag);
  const Place user = {&module->user_area(), "user area", 0};
  const Place boot = boot_flow ? Place{&module->boot_partition(), "boot partition", 0} : user;
  if (section == "os") {
    VerifyBin(user, base, *layout, file, &v);
  } else if (section == "splashscreen") {
    VerifySplash(user, base, *layout, file, &v);
  } else if (section == "bootloader") {
    VerifyBootloader(boot, *layout, file, &v);
  } else if (section == "spl" && board_layout == sim::BoardLayout::kImx6Emmc) {
    VerifySpl(boot, file, &v);
  } else if (section == "registry") {
    VerifyEmmcRegistry(*module, *layout, base, user, file, &v);
  } else if (section == "filesystem") {
    VerifyFileSystem(*module, file, &v);
  } else if (section == "configblock") {
    const uint64_t boot_sectors = module->boot_partition().size() / kSector;
    if (file.size() < kConfigFileMagicBytes || std::memcmp(file.data(), kConfigFileMagic, kConfigFileMagicBytes) != 0) {
      v.difference = "the file is no config-block file";
    } else if (boot_flow && boot_sectors < layout->configBlockFromBootEnd) {
      v.difference = "the boot partition is too small for the config block";
    } else {
      const Place block = boot_flow ? Place{boot.medium, boot.medium_name, boot_sectors - layout->configBlockFromBootEnd}
                                    : Place{user.medium, user.medium_name, layout->configBlockUserSector};
      VerifyRun(block, file, kConfigFileMagicBytes, uint64_t{layout->configBlockSectors} * kSector, "config block", &v);
    }
  } else {
    return usage("'" + section + "' is not a section verify reads on the " + module->board().name + " board");
  }
  return Report(*module, section, plain[2], v, json);
}

}  // namespace nimbrel::tools
