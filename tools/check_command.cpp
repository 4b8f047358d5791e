// What an image file is and whether a section would take it, without a
// module. The description reads the file's headers and names the sections
// such a file is for; the verdict is not guessed from them: the update
// runs, through the update library as the tool runs it, on a scratch module
// of the board made for the check and removed after it, so check and update
// can never disagree, and a refusal gives the reason the tool would give.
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
#include "frontend/section_catalogue.h"
#include "sim/board.h"
#include "sim/module.h"
#include "sim/module_config.h"
#include "sim/registry.h"
#include "src/common/failure_reason.h"
#include "src/common/file_system_image.h"
#include "src/common/lib_cmn_fn.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/emmc_layout.h"
#include "src/updatelib/update_lib.h"
#include "tools/bin_file.h"
#include "tools/fs_image_file.h"
#include "tools/lab_bytes.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// kExitRefused covers more than a refusal: RunCheck also returns it for an unknown kind of file
// and when the scratch module could not be made. kExitUsage also covers a file that cannot be
// read.
constexpr int kExitTaken = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr uint64_t kSectorBytes = 512;

// The size is compared first, so memcmp stays inside a file shorter than the prefix. Callers rely
// on that: after a match on a four-character marker they index the first four bytes without
// another check.
bool StartsWith(const Bytes& bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// What the file is: its kind, the facts of its headers, and the sections
// (as "section,format") such a file is for, on whichever board has them.
struct Description {
  // Printed after the path, but also part of the exit code: RunCheck compares it with "unknown"
  // when no section was named, so rewording that one value changes what the command returns.
  std::string kind;
  std::vector<std::string> facts;
  // Left empty when a describer returns early on a broken header; RunCheck then tries no section
  // unless one is named with --section. An entry is only a proposal, since BoardHasSection filters
  // it and the update decides.
  std::vector<std::string> candidates;
};

// Parses the whole file once, then checks each record against the declared image and against its
// own checksum. Findings go into the facts only; they do not withhold the candidate section,
// because the verdict belongs to the update.
void DescribeBin(const Bytes& file, Description* d) {
  d->kind = "BIN image";
  const BinFile bin = ParseBinFile(file);
  // 15 bytes are the 7-byte marker and the two 4-byte fields, start and length. Below that there
  // is no start or length to print, so only the parser's problem is reported.
  if (file.size() < 15) {
    d->facts.push_back(bin.problem);
    return;
  }
  d->facts.push_back("image start " + Hex(bin.start) + ", length " + Hex(bin.length) + " (" +
                     std::to_string(bin.length) + " bytes)");
  if (bin.ended) d->facts.push_back("end record at file offset " + Hex(bin.end_offset) + ", entry " + Hex(bin.entry));
  if (!bin.problem.empty()) d->facts.push_back(bin.problem);
  // The lowest address starts at the largest value so that the first record replaces it. It is
  // printed only when there are records; otherwise this starting value would show.
  uint64_t gaps = 0, lowest = UINT64_MAX, highest = 0, previous_end = 0;
  for (size_t i = 0; i < bin.records.size(); ++i) {
    const BinRecord& r = bin.records[i];
    // Computed in 64 bits, so a record that reaches past the 32-bit address range gives a large
    // end rather than a wrapped small one, and the bounds test below catches it.
    const uint64_t end = uint64_t{r.address} + r.length;
    // Gaps are counted in file order, against the end of the record just before. After a record at
    // 0x1000 of 0x100 bytes, one at 0x1100 adds no gap and one at 0x1200 adds one; an overlapping
    // or lower record adds none.
    if (i > 0 && r.address > previous_end) ++gaps;
    if (r.address < bin.start || end > uint64_t{bin.start} + bin.length) {
      d->facts.push_back("record " + std::to_string(i + 1) + " at " + Hex(r.address) + " (" + std::to_string(r.length) +
                         " bytes) lies outside the declared image");
    }
    // The system reads the checksums without verifying them: the sum of
    // the record's bytes.
    uint32_t sum = 0;
    for (uint32_t k = 0; k < r.length; ++k) sum += file[r.data_offset + k];
    if (sum != r.checksum) {
      d->facts.push_back("warning: record " + std::to_string(i + 1) + " at " + Hex(r.address) + " has checksum " +
                         Hex(r.checksum) + ", the sum of its bytes is " + Hex(sum) + " (the tool does not verify it)");
    }
    lowest = std::min<uint64_t>(lowest, r.address);
    highest = std::max<uint64_t>(highest, end);
    previous_end = end;
  }
  d->facts.push_back(std::to_string(bin.records.size()) + " records, " + std::to_string(gaps) + " gaps between them");
  // The window runs from the declared start, not from the lowest record: with start 0x80000000 and
  // a highest end of 0x80200000 it is 0x200000 bytes. Records that all end at or below the start
  // give 0 instead of a wrapped difference.
  if (!bin.records.empty()) {
    d->facts.push_back("records cover " + Hex(lowest) + " to " + Hex(highest) + "; the image needs a window of " +
                       Hex(highest > bin.start ? highest - bin.start : 0) + " bytes from its start");
  }
  d->candidates = {"os,bin"};
}

void DescribeCompressed(const Bytes& file, Description* d) {
  d->kind = "compressed image";
  d->facts.push_back(std::string("marker \"") + char(file[0]) + char(file[1]) + char(file[2]) + char(file[3]) + "\"");
  if (file.size() < 16) {
    d->facts.push_back("the file ends inside the 16-byte header");
    return;
  }
  // Held in 64 bits so that 16 + image + splash cannot wrap and match the file size by accident.
  // Lengths of 1,000 and 200 call for a file of 1,216 bytes.
  const uint64_t image = Le32(&file[8]), splash = Le32(&file[12]);
  d->facts.push_back("image length " + Hex(image) + ", splash length " + Hex(splash) + "; file size " +
                     Hex(file.size()) + (file.size() == 16 + image + splash ? " = 16 + both" : ", not 16 + both"));
  d->candidates = {"os,compressed"};
}

// The table's pointers are load addresses, while the file begins with the table itself. Its own
// address, self, is therefore the base that turns a pointer into a file offset.
void DescribeImxImage(const Bytes& file, Description* d) {
  d->kind = "i.MX boot image";
  if (file.size() < 32) {
    d->facts.push_back("the file ends inside the 32-byte image vector table");
    return;
  }
  const uint32_t entry = Le32(&file[4]), dcd = Le32(&file[12]), boot_data = Le32(&file[16]), self = Le32(&file[20]);
  d->facts.push_back("IVT: entry " + Hex(entry) + ", DCD " + Hex(dcd) + ", boot data " + Hex(boot_data) + ", self " +
                     Hex(self));
  // With self 0x907400 and boot data at 0x907420 the record is at file offset 0x20, and the file
  // must hold at least 44 bytes. When boot_data is below self the subtraction wraps, so the next
  // line tests that case first.
  const uint64_t at = uint64_t{boot_data} - self;
  if (boot_data < self || at + 12 > file.size()) {
    d->facts.push_back("the boot data record lies outside the file");
    return;
  }
  const uint32_t load = Le32(&file[at]), length = Le32(&file[at + 4]);
  d->facts.push_back("boot data: load address " + Hex(load) + ", length " + Hex(length) + " (" +
                     std::to_string(length) + " bytes, from 0x400 before the IVT)");
  // The length counts the 0x400 bytes before the IVT, which the file does not contain, so they are
  // taken off: a length of 70,656 leaves 69,632, just the most an SPL holds. The test also keeps
  // the unsigned subtraction from wrapping.
  if (length > 0x400) {
    d->facts.push_back("as an SPL: " + std::to_string(length - 0x400) + " bytes; an SPL holds at most 69,632; the file has " +
                       std::to_string(file.size()));
  }
  if (self != 0x907400) d->facts.push_back("the SPL writer takes the IVT to sit at 0x907400, this one says " + Hex(self));
  // Both sections are proposed because the header alone does not settle which one the image is
  // for. A mismatch noted above does not remove either; the update on the scratch module tells
  // them apart.
  d->candidates = {"spl,raw", "bootloader,raw"};
}

void DescribeLegacy(const Bytes& file, Description* d) {
  d->kind = "legacy U-Boot image";
  if (file.size() < 64) {
    d->facts.push_back("the file ends inside the 64-byte header");
    return;
  }
  // The header CRC is computed with its own field set to zero. The file is const and is still
  // needed for the other fields, so the zeroing is done on a copy, after the stored value has been
  // read.
  Bytes header(file.begin(), file.begin() + 64);
  const uint32_t stored_header_crc = Be32(&header[4]);
  std::memset(&header[4], 0, 4);
  const uint32_t size = Be32(&file[12]), data_crc = Be32(&file[24]);
  // The name field is 32 bytes and need not end in a zero when it is full, so the length is
  // bounded by strnlen rather than left to the string constructor.
  const std::string name(reinterpret_cast<const char*>(&file[32]), strnlen(reinterpret_cast<const char*>(&file[32]), 32));
  d->facts.push_back("name \"" + name + "\", data size " + Hex(size) + ", load " + Hex(Be32(&file[16])) + ", entry " +
                     Hex(Be32(&file[20])) + ", os " + std::to_string(file[28]) + ", arch " + std::to_string(file[29]) +
                     ", type " + std::to_string(file[30]) + ", compression " + std::to_string(file[31]));
  const uint32_t header_crc = Crc32(header.data(), header.size());
  d->facts.push_back("header CRC " + Hex(stored_header_crc) + (header_crc == stored_header_crc ? " (right)" : " (wrong: " + Hex(header_crc) + ")"));
  // This test must come before the data CRC, which would otherwise read past the file. The sum is
  // 64-bit because size comes from the file and may be close to 4 GiB. A size of 1,000 in a
  // 1,000-byte file is reported as ending 64 bytes after it.
  if (uint64_t{64} + size > file.size()) {
    d->facts.push_back("the data end " + std::to_string(uint64_t{64} + size - file.size()) + " bytes after the file");
  } else {
    const uint32_t crc = Crc32(&file[64], size);
    d->facts.push_back("data CRC " + Hex(data_crc) + (crc == data_crc ? " (right)" : " (wrong: " + Hex(crc) + ")"));
  }
  d->candidates = {"bootloader,spl"};
}

void DescribeBitmap(const Bytes& file, Description* d) {
  const bool maker = file[0] == 'K' || file[1] == 'V';
  d->kind = maker ? "splash bitmap (\"KV\")" : "ordinary bitmap (\"BM\")";
  if (file.size() < 54) {
    d->facts.push_back("the file ends inside the bitmap headers");
    return;
  }
  const uint32_t offset = Le32(&file[10]), header = Le32(&file[14]);
  // Width and height are signed in the header, and a negative height means the rows are stored
  // top-down. Read as unsigned, 0xFFFFFC00 would print as a huge number instead of -1024.
  const int32_t width = static_cast<int32_t>(Le32(&file[18])), height = static_cast<int32_t>(Le32(&file[22]));
  d->facts.push_back("pixel offset " + std::to_string(offset) + ", header " + std::to_string(header) + " bytes, " +
                     std::to_string(width) + " x " + std::to_string(height) + ", " + std::to_string(Le16(&file[28])) +
                     " bits per pixel, compression " + std::to_string(Le32(&file[30])));
  if (maker) {
    d->facts.push_back("the splash writer takes pixel offset 138, a 124-byte header, 16 bits with bit fields (3), "
                       "1 x 1 to 1920 x 1080, rows top-down");
    // Only this branch proposes a section. An ordinary bitmap gets the hint to convert it and no
    // candidate, so no update is run for it unless --section asks for one.
    d->candidates = {"splashscreen,raw"};
  } else {
    d->facts.push_back(std::string("rows ") + (height < 0 ? "top-down" : "bottom-up") +
                       "; a splash screen needs the maker's bitmap: convert with "
                       "'nimbrel-sim mksplash FILE OUT.kss'");
  }
}

void DescribeSplashBlock(const Bytes& file, Description* d) {
  d->kind = "splash block (\"ECEC\")";
  // With the marker but less than the 12-byte header, the sizes are left out, yet the section is
  // still proposed and the update gives the reason for refusing. For 480 x 272 pixels the data
  // should be 261,120 bytes.
  if (file.size() >= 12) {
    const uint64_t w = Le32(&file[4]), h = Le32(&file[8]);
    d->facts.push_back(std::to_string(w) + " x " + std::to_string(h) + " RGB565 pixels (" + std::to_string(w * h * 2) +
                       " bytes), the file holds " + std::to_string(file.size() - 12) + " after the header");
  }
  d->candidates = {"splashscreen,raw"};
}

// A file-system image: its partitions and each volume's folders and files,
// walked by the restore's own rule for where a volume's entries end.
void DescribeFileSystem(const Bytes& file, Description* d) {
  d->kind = "file-system image";
  const FsImageFile image = ParseFsImageFile(file);
  // An end of 0 is how the parser reports a header that is not whole. Version and partition count
  // mean nothing then, so this is tested before they are printed.
  if (image.end == 0) {  // the header is not whole
    d->facts.push_back(image.problem);
    return;
  }
  d->facts.push_back("version " + std::to_string(image.version) + ", " + std::to_string(image.partition_count) +
                     " partitions");
  for (const FsImageVolume& volume : image.volumes) {
    // All bits set in the sector count stands for a partition that takes whatever is left of the
    // store, so it is put into words rather than printed as a number.
    d->facts.push_back("partition " + volume.partition + ": " +
                       (volume.sectors == ~SECTORNUM{0} ? std::string("the rest of the store")
                                                        : std::to_string(volume.sectors) + " sectors") +
                       ", volume " + volume.volume);
    uint64_t files = 0, folders = 0, bytes = 0;
    for (const FsImageEntry& entry : volume.entries) {
      if (entry.folder) {
        // The entry for the volume's own folder is not counted, so a volume with files only in its
        // root reports 0 folders.
        folders += entry.volume_folder ? 0 : 1;
        continue;
      }
      d->facts.push_back("  " + entry.path + ": " + std::to_string(entry.size) + " bytes");
      ++files;
      bytes += entry.size;
    }
    // Parsing stopped inside a volume, which is then the last one in the list; comparing addresses
    // finds it. The problem replaces that volume's totals, which would cover only the entries read
    // so far, and the return leaves the image without a candidate.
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
  // Bytes after the last volume are reported but do not withhold the section. Only an image that
  // parsed to its end without a problem gets this far.
  if (image.end != file.size()) d->facts.push_back(std::to_string(file.size() - image.end) + " bytes after the last volume");
  d->candidates = {"filesystem,raw"};
}

// A registry backup of an eMMC board: one copy and a sector of zeros. The
// copy's first sector says whether the OS would load it (by the layout of
// `board`, the i.MX6's for a board without eMMC).
void DescribeEmmcRegistry(const Bytes& file, const sim::Board& board, Description* d) {
  const EmmcLayout& layout = board.layout == sim::BoardLayout::kImx7Emmc ? kImx7EmmcLayout : kImx6EmmcLayout;
  // The check gets a pointer and no length. Describe calls this function only for a file of
  // exactly the backup's size, and a new caller has to keep to that.
  const bool valid = EmmcRegistryCopyValid(layout, file.data());
  d->kind = valid ? "registry image" : "registry image with no valid copy";
  d->facts.push_back(Hex(file.size()) + " bytes, the size of a registry backup");
  if (!valid) {
    d->facts.push_back("no valid copy: its first word " + Hex(Le32(file.data())) +
                       " is no registry marker, so the module would load no registry from it");
  }
  d->candidates = {"registry,raw"};
}

// A registry image of the NAND boards, as their kernel hands it out.
void DescribeNandRegistry(const Bytes& file, Description* d) {
  std::string why;
  const bool loads = sim::Registry::ImageLoads(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), &why);
  d->kind = loads ? "NAND registry image" : "NAND registry image that does not load";
  d->facts.push_back(std::to_string(file.size()) + " bytes, the registry as the NAND boards' kernel keeps it");
  if (!loads) d->facts.push_back(why);
  d->candidates = {"registry,raw"};
}

// The first match wins, so the order matters. Exact markers come first; the size test for eMMC
// registry backups and the single-character test for NAND registry images come last, as they are
// the weakest evidence and would claim files that a marker identifies better.
Description Describe(const Bytes& file, const sim::Board& board) {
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
    d.candidates = {"configblock,raw"};
  } else if (StartsWith(file, kNandConfigMarker)) {
    d.kind = "NAND config-block file";
    d.facts.push_back(std::to_string(file.size()) + " bytes; the NAND boards write the marker and " +
                      std::to_string(kNandConfigDataBytes) + " bytes (" +
                      std::to_string(kNandConfigMarkerBytes + kNandConfigDataBytes) + ")");
    d.candidates = {"configblock,raw"};
  } else if (StartsWith(file, "KAVOLIN")) {
    d.kind = "bootloader image with the maker's mark";
    d.facts.push_back(std::to_string(file.size()) + " bytes, mirroring the boot area from byte 0");
    d.candidates = {"bootloader,raw"};
  } else if (StartsWith(file, "\x89PNG\r\n\x1a\n")) {
    d.kind = "PNG image";
    d.facts.push_back("a splash screen needs the maker's bitmap: make one with 'nimbrel-sim mksplash FILE OUT.kss'");
  } else if (StartsWith(file, "ECEC")) {
    DescribeSplashBlock(file, &d);
  } else if (file.size() >= 2 && (file[0] == 'K' || file[1] == 'V' || StartsWith(file, "BM"))) {
    DescribeBitmap(file, &d);
  } else if (file.size() == (uint64_t{kEmmcRegistryCopySectors} + 1) * kSectorBytes) {
    DescribeEmmcRegistry(file, board, &d);
  } else if (!file.empty() && (file[0] == '#' || file[0] == '[')) {
    DescribeNandRegistry(file, &d);
  } else {
    d.kind = "unknown";
    d.facts.push_back(std::to_string(file.size()) + " bytes that no reader of the tool recognises");
  }
  return d;
}

// What the update said: taken, or refused with the reason the tool gives.
struct Verdict {
  bool taken = false;
  // Filled in after a successful update too, if only with the text that no reason was recorded; it
  // has meaning only when taken is false.
  std::string reason;
};

// Runs '/u SECTION,FORMAT,FILE' on a fresh module of `board` whose USB
// folder is the file's own; nullopt (with *error) when the scratch module
// cannot be made.
std::optional<Verdict> UpdateOnScratchModule(const sim::Board& board, bool boot_partition, const fs::path& file,
                                          const std::string& section, const std::string& format, std::string* error) {
  // The error_code overload reports a missing temporary folder without throwing. The next test
  // looks at it before mkdtemp runs, so no folder is made from an incomplete path. mkdtemp
  // replaces the X's in place, and after it pattern holds the real name.
  std::error_code no_temp;
  std::string pattern = (fs::temp_directory_path(no_temp) / "nimbrel-check-XXXXXX").string();
  if (no_temp || mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a scratch folder in the temporary folder";
    return std::nullopt;
  }
  const fs::path scratch = pattern;
  std::optional<Verdict> taken;
  sim::ModuleConfig config = sim::PresetConfig(board.soc, board.storage);
  // The flag has to be in the configuration before Module::Create, which builds the module from
  // it.
  if (boot_partition) config.boot_info_flags |= kBootInfoFlagBootPartition;
  const auto name = host::Utf8ToUtf16(file.filename().string());
  const auto sections = host::Utf8ToUtf16(section);
  const auto formats = host::Utf8ToUtf16(format);
  // All three conversions are checked here because they are dereferenced below without a further
  // test.
  if (!name || !sections || !formats) {
    *error = "the section, format or file name is not UTF-8";
  } else if (sim::Module::Create(scratch / "module", config, error)) {
    host::SessionOptions options;
    options.module_dir = scratch / "module";
    options.usb_dir = fs::absolute(file).parent_path();
    options.log_file = scratch / "debug.log";
    options.on_reboot = [] {};
    // The session belongs to this block and is destroyed at its end, before remove_all deletes the
    // folder that holds its module and its log.
    auto session = host::Session::Open(options, error);
    if (session) {
      const std::u16string path = u"\\USB HD\\" + *name;
      UpdateLibHandle library = UpdateLib_Open();
      if (library == nullptr) {
        *error = "the update library does not open on the " + std::string(board.name) + " board";
      } else {
        FailureReason_Begin(0);
        Verdict verdict;
        // The chain stops at the first call that fails, so the update runs only when all three
        // parameters were accepted. A rejected parameter counts as a refusal, like a failed
        // update.
        verdict.taken = UpdateLib_SetParamString(library, u"format", formats->c_str()) &&
                        UpdateLib_SetParamString(library, u"sections", sections->c_str()) &&
                        UpdateLib_SetParamString(library, u"filename", path.c_str()) && UpdateLib_Update(library);
        // The record is read and its text copied into the verdict before FailureReason_End closes
        // the record begun above.
        const FailureRecord* record = GetFailureRecord();
        verdict.reason = record->reason[0] != 0 ? host::Utf16ToUtf8Replacing(record->reason) : "no reason was recorded";
        FailureReason_End(verdict.taken);
        taken = verdict;
        UpdateLib_Close(library);
      }
    }
  }
  std::error_code ignored;
  // A failure to delete is ignored on purpose of the error_code overload: it neither throws nor
  // changes the verdict already reached.
  fs::remove_all(scratch, ignored);
  return taken;
}

// Whether the section catalogue gives the board's SoC that section and
// format for updates.
bool BoardHasSection(const sim::Board& board, const std::string& section_format) {
  // An unknown SoC must leave here, because the choice below treats whatever is neither i.MX6 nor
  // i.MX7 as Vybrid.
  if (board.soc == sim::SocKind::kUnknown) return false;
  const DWORD soc_bit = 1u << (board.soc == sim::SocKind::kImx6   ? kSocIdImx6
                               : board.soc == sim::SocKind::kImx7 ? kSocIdImx7
                                                                  : kSocIdVybrid);
  for (const CatalogueEntry* row = SectionCatalogue; !CatalogueRowEnds(*row); ++row) {
    if (CatalogueRowIsFor(*row, soc_bit) && row->updateAllowed &&
        host::Utf16ToUtf8Replacing(row->section) + "," + host::Utf16ToUtf8Replacing(row->format) == section_format) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The default board named in this text is set separately in RunCheck, and the exit codes are the
// constants at the top; a change to either has to be made here as well.
const char kCheckHelp[] =
    "usage: nimbrel-sim check FILE [--section S --format F] [--board BOARD]\n"
    "                         [--boot-partition]\n"
    "\n"
    "Says what FILE is (BIN image: start, length, records, gaps, the window it\n"
    "needs, and a warning for a record whose checksum is not the sum of its\n"
    "bytes, which the tool does not verify; compressed image: marker and sizes;\n"
    "i.MX boot image: IVT, boot data, length, load address; legacy U-Boot\n"
    "image: header and both CRCs; splash bitmap or ordinary bitmap, with how to\n"
    "convert; PNG; config-block file of the eMMC or the NAND boards; registry\n"
    "image of the eMMC boards (whether it holds a valid copy) or of the NAND\n"
    "boards (whether it loads); file-system image: partitions, folders, files\n"
    "and sizes). Each section of BOARD (imx6-emmc unless given;\n"
    "--boot-partition for the boot flow from the eMMC boot partition) that\n"
    "such a file is for is then updated from FILE on a scratch module of the\n"
    "board, made for the check and removed after it: \"taken by\" lists the\n"
    "sections whose update took it, \"not taken by\" gives the update's reason\n"
    "for each other one.\n"
    "\n"
    "With --section and --format, that section is updated so, and the last\n"
    "line says whether it was taken, or why not: the verdict is the update's\n"
    "own. Exit 0 when the section took it (without a section: a known kind of\n"
    "file), 1 when not, 2 on bad usage. Example:\n"
    "  nimbrel-sim check u-boot.imx --section spl --format raw\n";

// Works in order: options, board, file, description, the proposed sections, then the section asked
// for. Usage errors return before the file is opened, so a mistyped option costs no update run.
int RunCheck(const std::vector<std::string>& args) {
  // Prints the message and returns the exit code, so a caller can report and leave in one
  // statement.
  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "nimbrel-sim: check: %s (see 'nimbrel-sim check --help')\n", message.c_str());
    return kExitUsage;
  };
  std::string path, section, format, board_name;
  bool boot_partition = false;
  // Maps each option that takes a value to the variable it fills. The argument after it is taken
  // as it stands, even if it begins with "--", and a repeated option keeps its last value.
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
  // Noted before the default is filled in, because the "taken by" line names the board only when
  // the user chose one.
  const bool explicit_board = !board_name.empty();
  if (!explicit_board) board_name = "imx6-emmc";
  const sim::Board* board = nullptr;
  std::string names;
  // The loop runs on after a match, since it also collects the names for the error message.
  for (const sim::Board& candidate : sim::Boards()) {
    if (board_name == candidate.name) board = &candidate;
    names += (names.empty() ? "" : ", ") + std::string(candidate.name);
  }
  if (board == nullptr) return usage("--board: '" + board_name + "' is not a board (" + names + ")");

  std::ifstream in(path, std::ios::binary);
  // Opening a directory as a stream can succeed on Linux, with only the reads failing, so a
  // directory is tested for separately; it would otherwise be described as an empty file.
  if (!in || fs::is_directory(path)) {
    std::fprintf(stderr, "nimbrel-sim: check: cannot read %s\n", path.c_str());
    return kExitUsage;
  }
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Description d = Describe(file, *board);
  std::printf("%s: %s\n", path.c_str(), d.kind.c_str());
  for (const std::string& fact : d.facts) std::printf("  %s\n", fact.c_str());

  // Each section the file is for that the board's SoC has is tried; the
  // line lists those that took it.
  const std::string on_board = " on " + std::string(board->name) + (boot_partition ? " (boot partition)" : "");
  // Keeps each verdict so that a section both proposed by the file and named with --section is
  // updated once. References into a std::map survive later insertions, which is why judge can hand
  // out pointers to its values.
  std::map<std::string, Verdict> verdicts;  // by "section,format"
  auto judge = [&](const std::string& section_format) -> const Verdict* {
    auto found = verdicts.find(section_format);
    if (found != verdicts.end()) return &found->second;
    const size_t comma = section_format.find(',');
    std::string error;
    const std::optional<Verdict> verdict = UpdateOnScratchModule(
        *board, boot_partition, path, section_format.substr(0, comma), section_format.substr(comma + 1), &error);
    // No update could be tried, which is not a verdict: the error is printed here, nothing is
    // stored, and both callers turn the null pointer into kExitRefused.
    if (!verdict) {
      std::fprintf(stderr, "nimbrel-sim: check: %s\n", error.c_str());
      return nullptr;
    }
    return &verdicts.emplace(section_format, *verdict).first->second;
  };
  std::string taken_by;
  for (const std::string& candidate : d.candidates) {
    // A section the board lacks is passed over silently and does not appear as "not taken by".
    if (!BoardHasSection(*board, candidate)) continue;
    const Verdict* verdict = judge(candidate);
    if (verdict == nullptr) return kExitRefused;
    if (verdict->taken) {
      taken_by += (taken_by.empty() ? "" : ", ") + candidate;
    } else {
      std::printf("  not taken by %s: %s\n", candidate.c_str(), verdict->reason.c_str());
    }
  }
  std::printf("  taken by%s: %s\n", explicit_board ? on_board.c_str() : "",
              taken_by.empty() ? "no section as it stands" : taken_by.c_str());
  // Without a named section the result depends on the kind alone: a recognised file that every
  // proposed section refused still exits 0.
  if (section.empty()) return d.kind == "unknown" ? kExitRefused : kExitTaken;

  const Verdict* verdict = judge(section + "," + format);
  if (verdict == nullptr) return kExitRefused;
  // The conditional yields a temporary std::string in both cases, and it lives until printf
  // returns, so the pointer from c_str() is valid for the call.
  std::printf("%s,%s%s: %s\n", section.c_str(), format.c_str(), on_board.c_str(),
              verdict->taken ? "taken" : ("refused: " + verdict->reason).c_str());
  return verdict->taken ? kExitTaken : kExitRefused;
}

}  // namespace nimbrel::tools
