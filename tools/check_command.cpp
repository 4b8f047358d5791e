// What an image file is and whether a section would take it, without a
// module. The description reads the file's headers; the verdict is not
// guessed from them: the update runs, through the update library as the
// tool runs it, on a scratch module of the board made for the check and
// removed after it, so check and update can never disagree.
#include "tools/check_command.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/session.h"
#include "ce/windows.h"
#include "host/utf_convert.h"
#include "sim/board.h"
#include "sim/module.h"
#include "sim/module_config.h"
#include "src/common/file_system_image.h"
#include "src/common/lib_cmn_fn.h"
#include "src/updatelib/update_lib.h"
#include "tools/bin_file.h"
#include "tools/fs_image_file.h"
#include "tools/lab_bytes.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int kExitTaken = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

bool StartsWith(const Bytes& bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// What the file is: its kind, the facts of its headers, and the section and
// format that take such a file ("" when none does as it stands).
struct Description {
  std::string kind;
  std::vector<std::string> facts;
  std::string takes;
};

void DescribeBin(const Bytes& file, Description* d) {
  d->kind = "BIN image";
  const BinFile bin = ParseBinFile(file);
  if (file.size() < 15) {
    d->facts.push_back(bin.problem);
    return;
  }
  d->facts.push_back("image start " + Hex(bin.start) + ", length " + Hex(bin.length) + " (" +
                     std::to_string(bin.length) + " bytes)");
  if (bin.ended) d->facts.push_back("end record at file offset " + Hex(bin.end_offset) + ", entry " + Hex(bin.entry));
  if (!bin.problem.empty()) d->facts.push_back(bin.problem);
  uint64_t gaps = 0, lowest = UINT64_MAX, highest = 0, previous_end = 0;
  for (size_t i = 0; i < bin.records.size(); ++i) {
    const BinRecord& r = bin.records[i];
    const uint64_t end = uint64_t{r.address} + r.length;
    if (i > 0 && r.address > previous_end) ++gaps;
    if (r.address < bin.start || end > uint64_t{bin.start} + bin.length) {
      d->facts.push_back("record " + std::to_string(i + 1) + " at " + Hex(r.address) + " (" + std::to_string(r.length) +
                         " bytes) lies outside the declared image");
    }
    lowest = std::min<uint64_t>(lowest, r.address);
    highest = std::max<uint64_t>(highest, end);
    previous_end = end;
  }
  d->facts.push_back(std::to_string(bin.records.size()) + " records, " + std::to_string(gaps) + " gaps between them");
  if (!bin.records.empty()) {
    d->facts.push_back("records cover " + Hex(lowest) + " to " + Hex(highest) + "; the image needs a window of " +
                       Hex(highest > bin.start ? highest - bin.start : 0) + " bytes from its start");
  }
  d->takes = "os,bin";
}

void DescribeCompressed(const Bytes& file, Description* d) {
  d->kind = "compressed image";
  d->facts.push_back(std::string("marker \"") + char(file[0]) + char(file[1]) + char(file[2]) + char(file[3]) + "\"");
  if (file.size() < 16) {
    d->facts.push_back("the file ends inside the 16-byte header");
    return;
  }
  const uint64_t image = Le32(&file[8]), splash = Le32(&file[12]);
  d->facts.push_back("image length " + Hex(image) + ", splash length " + Hex(splash) + "; file size " +
                     Hex(file.size()) + (file.size() == 16 + image + splash ? " = 16 + both" : ", not 16 + both"));
  d->takes = "os,compressed";
}

void DescribeImxImage(const Bytes& file, Description* d) {
  d->kind = "i.MX boot image";
  if (file.size() < 32) {
    d->facts.push_back("the file ends inside the 32-byte image vector table");
    return;
  }
  const uint32_t entry = Le32(&file[4]), dcd = Le32(&file[12]), boot_data = Le32(&file[16]), self = Le32(&file[20]);
  d->facts.push_back("IVT: entry " + Hex(entry) + ", DCD " + Hex(dcd) + ", boot data " + Hex(boot_data) + ", self " +
                     Hex(self));
  const uint64_t at = uint64_t{boot_data} - self;
  if (boot_data < self || at + 12 > file.size()) {
    d->facts.push_back("the boot data record lies outside the file");
    return;
  }
  const uint32_t load = Le32(&file[at]), length = Le32(&file[at + 4]);
  d->facts.push_back("boot data: load address " + Hex(load) + ", length " + Hex(length) + " (" +
                     std::to_string(length) + " bytes, from 0x400 before the IVT)");
  if (length > 0x400) {
    d->facts.push_back("as an SPL: " + std::to_string(length - 0x400) + " bytes; an SPL holds at most 69,632; the file has " +
                       std::to_string(file.size()));
  }
  if (self != 0x907400) d->facts.push_back("the SPL writer takes the IVT to sit at 0x907400, this one says " + Hex(self));
  d->takes = "spl,raw";
}

void DescribeLegacy(const Bytes& file, Description* d) {
  d->kind = "legacy U-Boot image";
  if (file.size() < 64) {
    d->facts.push_back("the file ends inside the 64-byte header");
    return;
  }
  Bytes header(file.begin(), file.begin() + 64);
  const uint32_t stored_header_crc = Be32(&header[4]);
  std::memset(&header[4], 0, 4);
  const uint32_t size = Be32(&file[12]), data_crc = Be32(&file[24]);
  const std::string name(reinterpret_cast<const char*>(&file[32]), strnlen(reinterpret_cast<const char*>(&file[32]), 32));
  d->facts.push_back("name \"" + name + "\", data size " + Hex(size) + ", load " + Hex(Be32(&file[16])) + ", entry " +
                     Hex(Be32(&file[20])) + ", os " + std::to_string(file[28]) + ", arch " + std::to_string(file[29]) +
                     ", type " + std::to_string(file[30]) + ", compression " + std::to_string(file[31]));
  const uint32_t header_crc = Crc32(header.data(), header.size());
  d->facts.push_back("header CRC " + Hex(stored_header_crc) + (header_crc == stored_header_crc ? " (right)" : " (wrong: " + Hex(header_crc) + ")"));
  if (uint64_t{64} + size > file.size()) {
    d->facts.push_back("the data end " + std::to_string(uint64_t{64} + size - file.size()) + " bytes after the file");
  } else {
    const uint32_t crc = Crc32(&file[64], size);
    d->facts.push_back("data CRC " + Hex(data_crc) + (crc == data_crc ? " (right)" : " (wrong: " + Hex(crc) + ")"));
  }
  d->takes = "bootloader,spl";
}

void DescribeBitmap(const Bytes& file, Description* d) {
  const bool maker = file[0] == 'K' || file[1] == 'V';
  d->kind = maker ? "splash bitmap (\"KV\")" : "ordinary bitmap (\"BM\")";
  if (file.size() < 54) {
    d->facts.push_back("the file ends inside the bitmap headers");
    return;
  }
  const uint32_t offset = Le32(&file[10]), header = Le32(&file[14]);
  const int32_t width = static_cast<int32_t>(Le32(&file[18])), height = static_cast<int32_t>(Le32(&file[22]));
  d->facts.push_back("pixel offset " + std::to_string(offset) + ", header " + std::to_string(header) + " bytes, " +
                     std::to_string(width) + " x " + std::to_string(height) + ", " + std::to_string(Le16(&file[28])) +
                     " bits per pixel, compression " + std::to_string(Le32(&file[30])));
  if (maker) {
    d->facts.push_back("the splash writer takes pixel offset 138, a 124-byte header, 16 bits with bit fields (3), "
                       "1 x 1 to 1920 x 1080, rows top-down");
    d->takes = "splashscreen,raw";
  } else {
    d->facts.push_back(std::string("rows ") + (height < 0 ? "top-down" : "bottom-up") +
                       "; a splash screen needs the maker's bitmap: convert with "
                       "'nimbrel-sim mksplash FILE OUT.kss'");
  }
}

void DescribeSplashBlock(const Bytes& file, Description* d) {
  d->kind = "splash block (\"ECEC\")";
  if (file.size() >= 12) {
    const uint64_t w = Le32(&file[4]), h = Le32(&file[8]);
    d->facts.push_back(std::to_string(w) + " x " + std::to_string(h) + " RGB565 pixels (" + std::to_string(w * h * 2) +
                       " bytes), the file holds " + std::to_string(file.size() - 12) + " after the header");
  }
  d->takes = "splashscreen,raw";
}

// A file-system image: its partitions and each volume's folders and files,
// walked by the restore's own rule for where a volume's entries end.
void DescribeFileSystem(const Bytes& file, Description* d) {
  d->kind = "file-system image";
  const FsImageFile image = ParseFsImageFile(file);
  if (image.end == 0) {  // the header is not whole
    d->facts.push_back(image.problem);
    return;
  }
  d->facts.push_back("version " + std::to_string(image.version) + ", " + std::to_string(image.partition_count) +
                     " partitions");
  for (const FsImageVolume& volume : image.volumes) {
    d->facts.push_back("partition " + volume.partition + ": " +
                       (volume.sectors == ~SECTORNUM{0} ? std::string("the rest of the store")
                                                        : std::to_string(volume.sectors) + " sectors") +
                       ", volume " + volume.volume);
    uint64_t files = 0, folders = 0, bytes = 0;
    for (const FsImageEntry& entry : volume.entries) {
      if (entry.folder) {
        folders += entry.volume_folder ? 0 : 1;
        continue;
      }
      d->facts.push_back("  " + entry.path + ": " + std::to_string(entry.size) + " bytes");
      ++files;
      bytes += entry.size;
    }
    if (image.inside_volume && &volume == &image.volumes.back()) {
      d->facts.push_back("  " + image.problem);
      return;
    }
    d->facts.push_back("  " + std::to_string(folders) + " folders, " + std::to_string(files) + " files, " +
                       std::to_string(bytes) + " bytes");
  }
  if (!image.problem.empty()) {
    d->facts.push_back(image.problem);
    return;
  }
  if (image.end != file.size()) d->facts.push_back(std::to_string(file.size() - image.end) + " bytes after the last volume");
  d->takes = "filesystem,raw";
}

Description Describe(const Bytes& file) {
  Description d;
  if (StartsWith(file, "B000FF\n")) {
    DescribeBin(file, &d);
  } else if (StartsWith(file, "HORW") || StartsWith(file, "IORW")) {
    DescribeCompressed(file, &d);
  } else if (file.size() >= 4 && Le32(file.data()) == 0x402000D1) {
    DescribeImxImage(file, &d);
  } else if (file.size() >= 4 && Be32(file.data()) == 0x27051956) {
    DescribeLegacy(file, &d);
  } else if (file.size() >= 4 && Le32(file.data()) == 0x4B585348) {
    DescribeFileSystem(file, &d);
  } else if (StartsWith(file, "KVLIMXCFGBLK1.00")) {
    d.kind = "config-block file";
    d.facts.push_back(std::to_string(file.size()) + " bytes");
    d.takes = "configblock,raw";
  } else if (StartsWith(file, "KAVOLIN")) {
    d.kind = "bootloader image with the maker's mark";
    d.facts.push_back(std::to_string(file.size()) + " bytes, mirroring the boot area from byte 0");
    d.takes = "bootloader,raw";
  } else if (StartsWith(file, "ECEC")) {
    DescribeSplashBlock(file, &d);
  } else if (file.size() >= 2 && (file[0] == 'K' || file[1] == 'V' || StartsWith(file, "BM"))) {
    DescribeBitmap(file, &d);
  } else if (file.size() == 0x800200) {
    d.kind = "registry image";
    d.facts.push_back("0x800200 bytes, the size of a registry backup");
    d.takes = "registry,raw";
  } else {
    d.kind = "unknown";
    d.facts.push_back(std::to_string(file.size()) + " bytes that no reader of the tool recognises");
  }
  return d;
}

// Runs '/u SECTION,FORMAT,FILE' on a fresh module of `board` whose USB
// folder is the file's own; nullopt (with *error) when the scratch module
// cannot be made.
std::optional<bool> UpdateOnScratchModule(const sim::Board& board, bool boot_partition, const fs::path& file,
                                          const std::string& section, const std::string& format, std::string* error) {
  std::error_code no_temp;
  std::string pattern = (fs::temp_directory_path(no_temp) / "nimbrel-check-XXXXXX").string();
  if (no_temp || mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a scratch folder in the temporary folder";
    return std::nullopt;
  }
  const fs::path scratch = pattern;
  std::optional<bool> taken;
  sim::ModuleConfig config = sim::PresetConfig(board.soc, board.storage);
  if (boot_partition) config.boot_info_flags |= kBootInfoFlagBootPartition;
  const auto name = host::Utf8ToUtf16(file.filename().string());
  const auto sections = host::Utf8ToUtf16(section);
  const auto formats = host::Utf8ToUtf16(format);
  if (!name || !sections || !formats) {
    *error = "the section, format or file name is not UTF-8";
  } else if (sim::Module::Create(scratch / "module", config, error)) {
    host::SessionOptions options;
    options.module_dir = scratch / "module";
    options.usb_dir = fs::absolute(file).parent_path();
    options.log_file = scratch / "debug.log";
    options.on_reboot = [] {};
    auto session = host::Session::Open(options, error);
    if (session) {
      const std::u16string path = u"\\USB HD\\" + *name;
      UpdateLibHandle library = UpdateLib_Open();
      if (library == nullptr) {
        *error = "the update library does not open on the " + std::string(board.name) + " board";
      } else {
        taken = UpdateLib_SetParamString(library, u"format", formats->c_str()) &&
                UpdateLib_SetParamString(library, u"sections", sections->c_str()) &&
                UpdateLib_SetParamString(library, u"filename", path.c_str()) && UpdateLib_Update(library);
        UpdateLib_Close(library);
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return taken;
}

}  // namespace

const char kCheckHelp[] =
    "usage: nimbrel-sim check FILE [--section S --format F] [--board BOARD]\n"
    "                         [--boot-partition]\n"
    "\n"
    "Says what FILE is (BIN image: start, length, records, gaps, the window it\n"
    "needs; compressed image: marker and sizes; i.MX boot image: IVT, boot data,\n"
    "length, load address; legacy U-Boot image: header and both CRCs; splash\n"
    "bitmap or ordinary bitmap, with how to convert; config-block file; registry\n"
    "image; file-system image: partitions, folders, files and sizes) and which\n"
    "section and format take such a file.\n"
    "\n"
    "With --section and --format, updates that section from FILE on a scratch\n"
    "module of BOARD (imx6-emmc unless given; --boot-partition for the boot\n"
    "flow from the eMMC boot partition), made for the check and removed after\n"
    "it, and says whether it was taken: the verdict is the update's own.\n"
    "Exit 0 when the section took it (without a section: a known kind of file),\n"
    "1 when not, 2 on bad usage. Example:\n"
    "  nimbrel-sim check u-boot.imx --section spl --format raw\n";

int RunCheck(const std::vector<std::string>& args) {
  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "nimbrel-sim: check: %s (see 'nimbrel-sim check --help')\n", message.c_str());
    return kExitUsage;
  };
  std::string path, section, format, board_name = "imx6-emmc";
  bool boot_partition = false;
  const std::map<std::string, std::string*> valued = {{"--section", &section}, {"--format", &format}, {"--board", &board_name}};
  for (size_t i = 0; i < args.size(); ++i) {
    const auto option = valued.find(args[i]);
    if (option != valued.end()) {
      if (i + 1 == args.size()) return usage(args[i] + " needs a value");
      *option->second = args[++i];
    } else if (args[i] == "--boot-partition") {
      boot_partition = true;
    } else if (args[i].rfind("--", 0) == 0) {
      return usage("unknown option '" + args[i] + "'");
    } else if (!path.empty()) {
      return usage("unexpected argument '" + args[i] + "'");
    } else {
      path = args[i];
    }
  }
  if (path.empty()) return usage("missing FILE");
  if (section.empty() != format.empty()) return usage("--section and --format go together");
  const sim::Board* board = nullptr;
  std::string names;
  for (const sim::Board& candidate : sim::Boards()) {
    if (board_name == candidate.name) board = &candidate;
    names += (names.empty() ? "" : ", ") + std::string(candidate.name);
  }
  if (board == nullptr) return usage("--board: '" + board_name + "' is not a board (" + names + ")");

  std::ifstream in(path, std::ios::binary);
  if (!in || fs::is_directory(path)) {
    std::fprintf(stderr, "nimbrel-sim: check: cannot read %s\n", path.c_str());
    return kExitUsage;
  }
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Description d = Describe(file);
  std::printf("%s: %s\n", path.c_str(), d.kind.c_str());
  for (const std::string& fact : d.facts) std::printf("  %s\n", fact.c_str());
  // The kinds name the i.MX6 sections and formats; another board's verdict
  // is the update's own, with --section and --format.
  const bool other_board = std::string(board->name) != "imx6-emmc";
  std::printf("  taken by%s: %s%s\n", other_board ? " on imx6-emmc" : "",
              d.takes.empty() ? "no section as it stands" : d.takes.c_str(),
              other_board && section.empty() ? (std::string(" (try it on ") + board->name +
                                                 " with --section and --format)").c_str()
                                             : "");
  if (section.empty()) return d.kind == "unknown" ? kExitRefused : kExitTaken;

  std::string error;
  const std::optional<bool> taken = UpdateOnScratchModule(*board, boot_partition, path, section, format, &error);
  if (!taken) {
    std::fprintf(stderr, "nimbrel-sim: check: %s\n", error.c_str());
    return kExitRefused;
  }
  std::printf("%s,%s on %s%s: %s\n", section.c_str(), format.c_str(), board->name,
              boot_partition ? " (boot partition)" : "", *taken ? "taken" : "refused");
  return *taken ? kExitTaken : kExitRefused;
}

}  // namespace nimbrel::tools
