// What a module is and what the regions of its layout hold, read straight
// from its media. The module's board says which layout it has; each layout
// the lab can read has a row in kLayouts. Judgements the back end makes (is
// a registry copy valid, which copy does a backup take) are made by calling
// the back end's own functions, so inspect never disagrees with it. Nothing
// on the module changes.
#include "tools/inspect_command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/utf_convert.h"
#include "sim/factory_content.h"
#include "sim/guest_error_log.h"
#include "sim/imx7_nand_kernel.h"
#include "sim/module.h"
#include "sim/nand/kernel_nand.h"
#include "sim/nand/nand_chip.h"
#include "sim/storage_manager.h"
#include "src/common/lib_cmn_fn.h"
#include "src/common/kernel_codes.h"
#include "src/common/nand_layout_record.h"
#include "src/imx7/cspnand.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/emmc_layout.h"
#include "src/update_imx6/imx6_layout.h"
#include "tools/image_formats.h"
#include "tools/inspect_report.h"
#include "tools/inspect_vybrid.h"
#include "tools/lab_bytes.h"
#include "tools/nand_pages.h"

namespace nimbrel::tools {
namespace {

// Usage errors return 2 before a module is opened. 1 covers a module that does not open, a layout
// with no reader and a description that failed, even when lines were printed before.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

using Bytes = std::vector<uint8_t>;

// A byte count in hex with its unit: "0x1000 bytes (4 KiB)".
std::string Size(uint64_t bytes) { return Hex(bytes) + " bytes (" + sim::FormatSize(bytes) + ")"; }

std::string Word(uint32_t value) { return sim::FormatHex32(value); }

// The media of an eMMC module and where its layout puts the regions on them.
struct EmmcRegions {
  // The struct borrows the module, the layout and the medium by reference, so it must not outlive
  // them; DescribeEmmcLayout builds it for one pass over the rows.
  sim::Module& module;
  const EmmcLayout& layout;
  bool boot_flow;  // the sections are on the boot partition
  uint64_t base;   // region base B, in sectors
  // Where the SPL and the bootloaders lie: the boot partition when boot_flow is set, else the user
  // area. The registry copies, the splash and the OS image are read from the user area in both
  // cases.
  sim::Medium& boot_area;
  const char* boot_area_name;

  // Sectors of the boot partition before the config block; nullopt when
  // the partition is too small to hold the block.
  std::optional<uint64_t> BootSectorsBeforeConfigBlock() const {
    // The block is placed by its distance from the partition's end: with 8192 sectors and a
    // distance of 1 it starts at sector 8191, and the 8191 sectors before it are the result. The
    // test comes first because the unsigned subtraction would wrap.
    const uint64_t size = module.boot_partition().size() / kSector;
    if (size < layout.configBlockFromBootEnd) return std::nullopt;
    return size - layout.configBlockFromBootEnd;
  }

  // Returns the whole run or nothing: a range past the medium's end and a failed read both come
  // back as nullopt, so callers cannot tell the two apart and report kUnreadable for either.
  std::optional<Bytes> Read(sim::Medium& medium, uint64_t sector, uint64_t bytes) const {
    Bytes data(bytes);
    // The tests build on each other. A sector within the medium keeps `sector * kSector` from
    // exceeding its size, the subtraction then gives the bytes left, and Read is called only for a
    // range that fits.
    if (sector > medium.size() / kSector || bytes > medium.size() - sector * kSector ||
        !medium.Read(sector * kSector, data.data(), data.size())) {
      return std::nullopt;
    }
    return data;
  }
};

// A region's line: where it is, then what it holds.
Line Region(const char* label, const std::string& medium, uint64_t sector, const std::string& text,
            std::vector<Fact> facts) {
  // The JSON name is made from the text label: "registry copy A:" becomes "registry_copy_A". The
  // label must end in a colon, since its last character is dropped unseen.
  std::string name = label;
  name.pop_back();  // the colon
  std::replace(name.begin(), name.end(), ' ', '_');
  // The common facts go in front of the region's own, so a JSON object built here opens with
  // region, medium and sector.
  facts.insert(facts.begin(), {Text("region", name), Text("medium", medium), Number("sector", sector)});
  return {"regions", label, medium + " sector " + Hex(sector) + ": " + text, std::move(facts)};
}

const char kUnreadable[] = "beyond the medium or unreadable";

Line DescribeBootFlow(const EmmcRegions& r) {
  const std::string text =
      std::string(r.boot_flow ? "boot partition" : "user area") + " (region base " + Hex(r.base) + ")";
  return {"regions",
          "boot flow:",
          text,
          {Text("region", "boot_flow"), Flag("boot_partition", r.boot_flow), Number("region_base", r.base)}};
}

Line DescribeSpl(const EmmcRegions& r) {
  const auto spl = r.Read(r.boot_area, kImx6SplSector, kSplMaxBytes);
  // Binds the region's label, medium and sector, so that each return gives only its text and
  // facts. The describers below that use Region do the same.
  auto line = [&](const std::string& text, std::vector<Fact> facts) {
    return Region("spl:", r.boot_area_name, kImx6SplSector, text, std::move(facts));
  };
  if (!spl) return line(kUnreadable, {Flag("readable", false)});
  const uint32_t header = Le32(spl->data());
  if (header != kIvtHeader) {
    return line("no i.MX vector table (first word " + Word(header) + ")", {Flag("vector_table", false)});
  }
  const uint32_t boot_data = Le32(spl->data() + 16);
  // The boot data are given as a load address, so the table's own address is taken off to get an
  // offset in the region; the length is their second word. Boot data at 0x907420 put it at 0x20 +
  // 4 = 0x24. An address below the table's wraps here and is refused by the first test below.
  const uint64_t length_at = uint64_t{boot_data} - kIvtAddress + 4;
  if (boot_data < kIvtAddress || length_at + 4 > spl->size()) {
    return line("i.MX vector table, boot data " + Word(boot_data) + " outside the SPL region",
                {Flag("vector_table", true), Number("boot_data", boot_data)});
  }
  const uint32_t image_length = Le32(spl->data() + length_at);
  const std::string text = "i.MX vector table, boot data " + Word(boot_data) + ", image length " + Size(image_length);
  std::vector<Fact> facts = {Flag("vector_table", true), Number("boot_data", boot_data),
                             Number("image_length", image_length)};
  // The image length counts from 0x400 bytes before the table, which the SPL region does not hold:
  // a length of 0xC400 leaves 0xC000 bytes of SPL. The first test must stay in front, as the
  // subtraction in the second would wrap for a shorter length.
  if (image_length <= kImageLengthBeforeIvt || image_length - kImageLengthBeforeIvt > kSplMaxBytes) {
    return line(text + " (no usable SPL length)", std::move(facts));
  }
  facts.push_back(Number("spl_bytes", image_length - kImageLengthBeforeIvt));
  return line(text + ", SPL " + Size(image_length - kImageLengthBeforeIvt), std::move(facts));
}

// Which sectors of a run hold data (any byte not zero), and the last that does.
struct SectorsWithData {
  // Gaps make the two fields differ: data in sectors 0 and 5 give a count of 2 and a last of 5.
  uint64_t count = 0;
  std::optional<uint64_t> last;  // counted from the run's first sector
};

SectorsWithData CountSectorsWithData(const Bytes& run) {
  SectorsWithData found;
  // A run whose size is no multiple of 512 ends in a short sector: 1300 bytes are looked at as
  // 512, 512 and 276. The bound on `end` keeps the iterator inside the run.
  for (size_t at = 0; at < run.size(); at += kSector) {
    const auto begin = run.begin() + static_cast<std::ptrdiff_t>(at);
    const auto end = run.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(at + kSector, run.size()));
    if (std::any_of(begin, end, [](uint8_t b) { return b != 0; })) {
      ++found.count;
      found.last = at / kSector;
    }
  }
  return found;
}

// Neither writer keeps a header or a length on the medium, so the region is
// described by the sectors that hold data: a marked image's bytes from its
// sector's offset in the file fill a fixed run; an unmarked file goes whole
// from its sector, in a run that may reach the config block.
Line DescribeBootloader(const EmmcRegions& r) {
  const uint64_t first = r.layout.bootloaderSector;
  auto line = [&](const std::string& text, std::vector<Fact> facts) {
    return Region("bootloader:", r.boot_area_name, first, text, std::move(facts));
  };
  uint64_t sectors = r.layout.bootloaderBytes / kSector;
  std::string what = "an image's bytes from file offset " + Hex(first * kSector) + "; its mark is not stored";
  if (!r.layout.bootloaderMarked) {
    const std::optional<uint64_t> before = r.BootSectorsBeforeConfigBlock();
    // The limit is taken from the boot partition, so a layout with unmarked files must keep its
    // sections there. A config block at or before the first sector leaves no room, and the test
    // also keeps the subtraction below from wrapping: a block at 8191 and a first sector of 0 give
    // 8191 sectors.
    if (!before || *before <= first) return line("boot partition too small for a bootloader", {Flag("fits", false)});
    sectors = *before - first;
    what = "a file's bytes unchanged, up to the config block";
  }
  const auto image = r.Read(r.boot_area, first, sectors * kSector);
  if (!image) return line(kUnreadable, {Flag("readable", false)});
  const SectorsWithData used = CountSectorsWithData(*image);
  std::vector<Fact> facts = {Number("sectors", sectors), Number("sectors_with_data", used.count)};
  // The last sector with data tells the file's length only where the file
  // goes whole; a marked image always fills its fixed run.
  std::string last;
  if (used.last) {
    last = ", the last at " + Hex(first + *used.last);
    // The JSON carries this for a marked image as well; only the text line leaves it out.
    facts.push_back(Number("last_sector_with_data", first + *used.last));
  }
  return line(Hex(used.count) + " of " + Hex(sectors) + " sectors hold data" + (r.layout.bootloaderMarked ? "" : last) +
                  " (" + what + ")",
              std::move(facts));
}

Line DescribeSplBootloader(const EmmcRegions& r) {
  const auto header = r.Read(r.boot_area, kImx6SplBootloaderSector, kSector);
  auto line = [&](const std::string& text, std::vector<Fact> facts) {
    return Region("spl bootloader:", r.boot_area_name, kImx6SplBootloaderSector, text, std::move(facts));
  };
  if (!header) return line(kUnreadable, {Flag("readable", false)});
  // The legacy header's fields are big-endian, so the magic is compared that way, while the
  // mismatch text shows the word little-endian like the first words of the other regions.
  const uint32_t magic = Be32(header->data());
  if (magic != kLegacyMagic) {
    return line("no legacy image header (first word " + Word(Le32(header->data())) + ")",
                {Flag("legacy_header", false)});
  }
  std::string name;
  // The name field need not be terminated: the loop ends at a zero byte or after 32 bytes,
  // whichever comes first. Bytes outside printable ASCII become '?', so control characters on the
  // medium do not reach the output.
  for (size_t i = kLegacyNameOffset; i < kLegacyNameOffset + kLegacyNameBytes && (*header)[i] != 0; ++i) {
    const char c = static_cast<char>((*header)[i]);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  const uint32_t data_bytes = Be32(header->data() + 12);
  return line("legacy image '" + name + "', " + Size(data_bytes) + " of data",
              {Flag("legacy_header", true), Text("name", name), Number("data_bytes", data_bytes)});
}

Line DescribeConfigBlock(const EmmcRegions& r) {
  // Without the boot flow the block has a fixed user-area sector. With it the three variables are
  // switched together to the boot partition, where the sector depends on the partition's size.
  uint64_t first = r.layout.configBlockUserSector;
  const char* medium_name = "user area";
  sim::Medium* medium = &r.module.user_area();
  if (r.boot_flow) {
    const std::optional<uint64_t> before = r.BootSectorsBeforeConfigBlock();
    if (!before) {
      // No sector can be named here, so the line is built without Region and has neither the
      // medium nor the sector fact.
      return {"regions",
              "config block:",
              "boot partition too small for the block",
              {Text("region", "config_block"), Flag("fits", false)}};
    }
    first = *before;
    medium_name = "boot partition";
    medium = &r.module.boot_partition();
  }
  auto line = [&](const std::string& text, std::vector<Fact> facts) {
    return Region("config block:", medium_name, first, text, std::move(facts));
  };
  const auto block = r.Read(*medium, first, uint64_t{r.layout.configBlockSectors} * kSector);
  if (!block) return line(kUnreadable, {Flag("readable", false)});
  // Blank is judged over the whole block, although only its first 16 bytes are shown below; a
  // block with a zero header and data after it is therefore not called blank.
  if (AllZero(*block)) return line("blank", {Flag("blank", true)});
  std::string hex, text;
  for (size_t i = 0; i < 16; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), "%02x", (*block)[i]);
    hex += (i == 0 ? "" : " ") + std::string(byte);
    const char c = static_cast<char>((*block)[i]);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return line("header " + hex + " |" + text + "|", {Flag("blank", false), Text("header", hex)});
}

// Serves both copies. Only the copy's first sector is read, so "valid" here is what the back end
// concludes from that sector and says nothing of the registry data behind it.
Line DescribeCopy(const EmmcRegions& r, const char* label, uint64_t first) {
  auto line = [&](const std::string& text, std::vector<Fact> facts) {
    return Region(label, "user area", first, text, std::move(facts));
  };
  const auto sector = r.Read(r.module.user_area(), first, kSector);
  if (!sector) return line(kUnreadable, {Flag("readable", false)});
  const uint32_t marker = Le32(sector->data());
  if (!EmmcRegistryCopyValid(r.layout, sector->data())) {
    return line("invalid (marker " + Word(marker) + ")", {Flag("valid", false), Number("marker", marker)});
  }
  // Every valid marker of the layouts spells four letters.
  const std::string name(reinterpret_cast<const char*>(sector->data()), 4);
  const uint32_t number = Le32(sector->data() + 4);
  return line("marker " + name + ", number " + Hex(number),
              {Flag("valid", true), Number("marker", marker), Text("marker_name", name), Number("number", number)});
}

Line DescribeCopyA(const EmmcRegions& r) { return DescribeCopy(r, "registry copy A:", r.base); }
// Copy B starts a fixed kEmmcRegistryCopySectors after copy A, which lies at the region base
// itself.
Line DescribeCopyB(const EmmcRegions& r) {
  return DescribeCopy(r, "registry copy B:", r.base + kEmmcRegistryCopySectors);
}

// The rule needs both first sectors, so one unreadable copy leaves the choice open whatever the
// other holds; the JSON object then has no "copy" fact.
Line DescribeBackupChoice(const EmmcRegions& r) {
  const auto a = r.Read(r.module.user_area(), r.base, kSector);
  const auto b = r.Read(r.module.user_area(), r.base + kEmmcRegistryCopySectors, kSector);
  if (!a || !b) return {"regions", "registry backup:", kUnreadable, {Text("region", "registry_backup")}};
  // The back end's function only says whether B is taken, so A is printed in every other case.
  // Whether the copy named is valid is told by its own line.
  const char* copy = EmmcRegistryBackupTakesCopyB(r.layout, a->data(), b->data()) ? "B" : "A";
  return {"regions", "registry backup:", std::string("copy ") + copy,
          {Text("region", "registry_backup"), Text("copy", copy)}};
}

Line DescribeSplash(const EmmcRegions& r) {
  const uint64_t first = r.base + r.layout.splashOffset;
  auto line = [&](const std::string& text, std::vector<Fact> facts) {
    return Region("splash screen:", "user area", first, text, std::move(facts));
  };
  const auto header = r.Read(r.module.user_area(), first, kSector);
  if (!header) return line(kUnreadable, {Flag("readable", false)});
  const uint32_t magic = Le32(header->data());
  if (magic != kSplashMagic) {
    return line("no splash block (first word " + Word(magic) + ")", {Flag("splash_block", false)});
  }
  const uint64_t width = Le32(header->data() + 4), height = Le32(header->data() + 8);
  // Twelve header bytes and two bytes a pixel: 800 x 480 gives 12 + 768000 = 768012 bytes. The
  // size comes from the header alone; the pixels are not read.
  const uint64_t bytes = 12 + width * height * 2;
  // Being larger than the area is a finding, not an error: the line is still given, with fits
  // false.
  const bool fits = bytes <= uint64_t{r.layout.splashSectors} * kSector;
  return line("splash block " + std::to_string(width) + " x " + std::to_string(height) + " pixels, " + Size(bytes) +
                  (fits ? "" : " (larger than the area)"),
              {Flag("splash_block", true), Number("width", width), Number("height", height), Number("bytes", bytes),
               Flag("fits", fits)});
}

Line DescribeOsImage(const EmmcRegions& r) {
  const uint64_t first = r.base + r.layout.osOffset;
  // Both offsets count from the region base. The descriptor is looked up apart from the image's
  // first sector, hence the two reads, and either one failing makes the whole region unreadable.
  const uint64_t descriptor = r.base + EmmcOsDescriptorOffset(r.layout);
  auto line = [&](const std::string& text, std::vector<Fact> facts) {
    return Region("os image:", "user area", first, text, std::move(facts));
  };
  const auto head = r.Read(r.module.user_area(), first, kSector);
  const auto sector = r.Read(r.module.user_area(), descriptor, kSector);
  if (!head || !sector) return line(kUnreadable, {Flag("readable", false)});
  std::string text;
  std::vector<Fact> facts;
  const uint32_t marker = Le32(head->data());
  // Recognising a compressed header and accepting it are separate steps: either marker is
  // described, and the layout's own list then tells whether this board loads it.
  const bool compressed = marker == kCompressedMarkerH || marker == kCompressedMarkerI;
  facts.push_back(Flag("compressed_header", compressed));
  if (compressed) {
    const bool accepted = std::find(std::begin(r.layout.compressedMarkers), std::end(r.layout.compressedMarkers),
                                    marker) != std::end(r.layout.compressedMarkers);
    const uint32_t image = Le32(head->data() + 8), splash = Le32(head->data() + 12);
    text += std::string("compressed image header ") + (marker == kCompressedMarkerH ? "HORW" : "IORW") +
            (accepted ? "" : " (not one this board loads)") + ", image " + Size(image) + ", splash " + Size(splash) +
            "; ";
    facts.push_back(Flag("compressed_marker_accepted", accepted));
    facts.push_back(Number("compressed_image_bytes", image));
    facts.push_back(Number("compressed_splash_bytes", splash));
  }
  // The descriptor part follows with or without a compressed header, so `text` and `facts` may
  // already hold the part above.
  text += "descriptor sector " + Hex(descriptor) + " ";
  facts.push_back(Number("descriptor_sector", descriptor));
  // Compares exactly 8 characters, leaving out the constant's terminating zero. Signature and
  // length fill the sector's last 12 bytes: 500 to 507 and 508 to 511.
  if (!std::equal(kDescriptorSignature, kDescriptorSignature + 8, sector->begin() + kDescriptorSignatureOffset)) {
    facts.push_back(Flag("bin_signature", false));
    return line(text + "has no BIN signature", std::move(facts));
  }
  const uint32_t length = Le32(sector->data() + 508);
  facts.push_back(Flag("bin_signature", true));
  facts.push_back(Number("bin_image_bytes", length));
  return line(text + "signature 06732754, image length " + Size(length), std::move(facts));
}

using Describe = Line (*)(const EmmcRegions&);

// One row per region of a layout, in the order they lie on the eMMC. The
// i.MX7 has no SPL: its boot ROM starts the bootloader itself.
const Describe kImx6Rows[] = {DescribeBootFlow,    DescribeSpl,    DescribeBootloader, DescribeSplBootloader,
                              DescribeConfigBlock, DescribeCopyA,  DescribeCopyB,      DescribeBackupChoice,
                              DescribeSplash,      DescribeOsImage};
// The functions are shared with the i.MX6 rows; what differs between the boards reaches them
// through EmmcRegions.
const Describe kImx7Rows[] = {DescribeBootFlow, DescribeBootloader,   DescribeConfigBlock, DescribeCopyA,
                              DescribeCopyB,    DescribeBackupChoice, DescribeSplash,      DescribeOsImage};

// "partition:" lines of every store (the eMMC's, a NAND board's flash
// disk): where each partition lies, its volume and what it holds.
bool DescribePartitions(sim::Module& module, std::vector<Line>* lines, std::string* error) {
  // Opening takes the flash size found through the module's data area, besides its directory and
  // configuration. On failure no partition line has been added, and RunInspect prints the lines it
  // has before the error.
  std::unique_ptr<sim::StorageManager> storage = sim::StorageManager::Open(
      module.dir(), module.config(), sim::LayoutFlashSizeMb(module.data_area()), error);
  if (!storage) return false;
  for (const sim::StoreState& store : storage->Stores()) {
    for (const sim::PartitionState& p : store.partitions) {
      const std::string device = host::Utf16ToUtf8Replacing(store.device);
      const std::string name = host::Utf16ToUtf8Replacing(p.name);
      const std::string volume = host::Utf16ToUtf8Replacing(p.volume);
      const uint64_t used = storage->UsedBytes(p);
      char type[8];
      std::snprintf(type, sizeof(type), "0x%02x", p.type);
      // The sector range is inclusive at both ends: 0x100 sectors from 0x40 end at 0x13F. The
      // mounted flag appears in the JSON only.
      lines->push_back({"partitions",
                        "partition:",
                        device + " " + name + ": sectors " + Hex(p.first_sector) + ".." +
                            Hex(p.first_sector + p.sectors - 1) + ", " + Size(p.sectors * kSector) + ", type " + type +
                            ", volume " + volume + ", " + Size(used) + " used",
                        {Text("store", device), Text("partition", name), Number("first_sector", p.first_sector),
                         Number("sectors", p.sectors), Number("type", p.type), Text("volume", volume),
                         Flag("mounted", p.mounted), Number("used_bytes", used)}});
    }
  }
  return true;
}

// The regions of an eMMC layout, the boot flow as the module's flag and the
// layout decide it (the stores' partitions follow every layout).
bool DescribeEmmcLayout(sim::Module& module, const EmmcLayout& layout, std::span<const Describe> rows,
                        std::vector<Line>* lines) {
  // Two values are kept apart: `flag` is the module's own setting, while `boot_flow` is also true
  // when the layout always uses the boot partition. EmmcRegionBase is given the bare setting, as
  // it gets the layout beside it.
  const bool flag = (module.config().boot_info_flags & kBootInfoFlagBootPartition) != 0;
  const bool boot_flow = flag || layout.bootPartitionAlways;
  const EmmcRegions regions{module,
                            layout,
                            boot_flow,
                            EmmcRegionBase(layout, flag),
                            boot_flow ? module.boot_partition() : module.user_area(),
                            boot_flow ? "boot partition" : "user area"};
  // Each describer returns one line whatever it finds, an unreadable region included, so an eMMC
  // layout always succeeds and the row order is the output order.
  for (Describe describe : rows) lines->push_back(describe(regions));
  return true;
}

// Fits the shared eMMC reader to the signature LayoutRow asks for. The read faults and the error
// string stay unnamed because this path uses neither.
bool DescribeImx6Layout(sim::Module& module, ReadFaults, std::vector<Line>* lines, std::string*) {
  return DescribeEmmcLayout(module, kImx6EmmcLayout, kImx6Rows, lines);
}

bool DescribeImx7EmmcLayout(sim::Module& module, ReadFaults, std::vector<Line>* lines, std::string*) {
  return DescribeEmmcLayout(module, kImx7EmmcLayout, kImx7Rows, lines);
}

// The i.MX7 NAND as the kernel reads it: ECC pages through the chip model,
// with the read faults of the lab's reading (nand_pages.h).
struct Imx7Nand {
  // Members are constructed in the order declared: the chip is built from the faults and the log,
  // and `nand` from the chip. Moving one up would pass on an object that is not constructed yet.
  sim::NandFaults faults;
  sim::GuestErrorLog quiet{[](std::string_view) {}};
  sim::NandChip chip;
  sim::KernelNand nand{chip};

  Imx7Nand(sim::Medium& medium, const sim::ModuleConfig& config, ReadFaults read_faults)
      : faults(LabReadFaults(config, read_faults)), chip(medium, faults, quiet) {}
  // Never programmed: what the chip stores, whatever a read of it senses.
  bool Erased(uint32_t page) {
    // Every byte of the raw page must be 0xFF. A page that cannot be loaded counts as not erased,
    // so the callers go on to the ECC read, which then decides.
    uint8_t raw[sim::NandChip::kPageBytes];
    return chip.LoadPage(page, raw) && std::all_of(std::begin(raw), std::end(raw), [](uint8_t b) { return b == 0xFF; });
  }
  // Every page of the block decodes (an erased page does).
  bool Decodes(uint32_t block) {
    // Stops at the first page that fails. The block number is not checked here, so the caller must
    // know it is within the chip.
    for (uint32_t p = 0; p < sim::NandChip::kPagesPerBlock; ++p) {
      uint8_t data[sim::NandChip::kDataBytes];
      if (!nand.ReadPage(block * sim::NandChip::kPagesPerBlock + p, data)) return false;
    }
    return true;
  }
};

std::string BlockList(const std::vector<uint32_t>& blocks) {
  // Also used for page numbers. Numbers are decimal, and an empty list reads "none".
  std::string text;
  for (uint32_t b : blocks) text += (text.empty() ? "" : ", ") + std::to_string(b);
  return text.empty() ? "none" : text;
}

// Gives finished JSON for the facts that hold arrays: 4 and 6 become [4,6], and an empty list
// becomes [].
std::string JsonNumbers(const std::vector<uint32_t>& numbers) {
  std::string text;
  for (uint32_t n : numbers) text += (text.empty() ? "" : ",") + std::to_string(n);
  return "[" + text + "]";
}

// One bootloader copy: the blocks of its region that hold data, the bad
// ones passed over, and the data itself (the used blocks' pages in order).
struct BootloaderCopy {
  // `used` holds the good blocks with data and `bad` the factory-marked ones; a good block whose
  // first page is erased is in neither.
  std::vector<uint32_t> used, bad;
  Bytes data;
  bool readable = true;
};

BootloaderCopy ReadBootloaderCopy(Imx7Nand& n, uint32_t first, uint32_t last) {
  BootloaderCopy copy;
  // Both ends of the region are included. The factory marker is looked at first: a marked block is
  // listed as bad and its pages are left alone.
  for (uint32_t b = first; b <= last; ++b) {
    if (n.nand.FactoryBad(b)) {
      copy.bad.push_back(b);
      continue;
    }
    // An erased first page stands for the whole block; the pages after it are not looked at.
    if (n.Erased(b * sim::NandChip::kPagesPerBlock)) continue;
    copy.used.push_back(b);
    for (uint32_t p = 0; p < sim::NandChip::kPagesPerBlock; ++p) {
      uint8_t data[sim::NandChip::kDataBytes];
      copy.readable &= n.nand.ReadPage(b * sim::NandChip::kPagesPerBlock + p, data);
      copy.data.insert(copy.data.end(), std::begin(data), std::end(data));
    }
  }
  // Erased pages after the image carry no data of it.
  while (!copy.data.empty() && copy.data.back() == 0xFF) copy.data.pop_back();
  // The data now end at the last byte other than 0xFF, so an image that itself ends in 0xFF counts
  // shorter by those bytes. Both copies are trimmed alike, which keeps them comparable.
  return copy;
}

// The chip and the driver's bad-block table: the ID the chip answers, the
// blocks whose factory marker is set, and the table's two copies in blocks 2
// and 3 (signature pages 1 and 3 with the table's sign at both ends, the
// table in page 2, one bit a block, least significant first).
void DescribeImx7Chip(Imx7Nand& n, const sim::ModuleConfig& config, std::vector<Line>* lines) {
  // An ID in the module's fault settings replaces the default one; an empty setting means the
  // default.
  const std::vector<uint8_t> id =
      config.nand_faults.id.empty()
          ? std::vector<uint8_t>(sim::NandChip::kDefaultId.begin(), sim::NandChip::kDefaultId.end())
          : config.nand_faults.id;
  std::string id_text;
  for (uint8_t b : id) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02X", id_text.empty() ? "" : " ", b);
    id_text += hex;
  }
  lines->push_back({"regions", "chip id:", id_text, {Text("region", "chip"), Text("id", id_text)}});
  std::vector<uint32_t> marked;
  for (uint32_t b = 0; b < n.nand.blocks(); ++b) {
    if (n.nand.FactoryBad(b)) marked.push_back(b);
  }
  lines->push_back({"regions", "factory bad blocks:", BlockList(marked),
                    {Text("region", "factory_marked"), {"blocks", JsonNumbers(marked)}}});
  // For a copy that is unreadable or unsigned these stay as they are here, empty and false; it is
  // printed as not valid and its JSON list is [].
  std::vector<uint32_t> tables[2];
  bool valid[2] = {false, false};
  for (int copy = 0; copy < 2; ++copy) {
    const uint32_t first = (2 + copy) * sim::NandChip::kPagesPerBlock;
    uint8_t sign1[sim::NandChip::kDataBytes], table[sim::NandChip::kDataBytes], sign2[sim::NandChip::kDataBytes];
    // All three pages have to decode. One that fails ends this copy only; the other is still
    // tried.
    if (!n.nand.ReadPage(first + 1, sign1) || !n.nand.ReadPage(first + 2, table) || !n.nand.ReadPage(first + 3, sign2)) {
      continue;
    }
    // The words are copied out with memcpy because a byte buffer need not be aligned for a 32-bit
    // read. With both signature pages tested, the sign has to be found four times.
    auto signed_page = [](const uint8_t* page) {
      uint32_t head, tail;
      std::memcpy(&head, page, 4);
      std::memcpy(&tail, page + sim::NandChip::kDataBytes - 4, 4);
      return head == BBT_SIGN && tail == BBT_SIGN;
    };
    valid[copy] = signed_page(sign1) && signed_page(sign2);
    if (!valid[copy]) continue;
    // Block 29 is bit 5 of byte 3: 29 / 8 = 3, 29 % 8 = 5, mask 0x20. The second condition stops
    // at the end of the one page read, should the chip have more blocks than the page has bits.
    for (uint32_t b = 0; b < n.nand.blocks() && b / 8 < sim::NandChip::kDataBytes; ++b) {
      if (table[b / 8] & (1u << (b % 8))) tables[copy].push_back(b);
    }
  }
  for (int copy = 0; copy < 2; ++copy) {
    lines->push_back({"regions", copy == 0 ? "bad-block table 1:" : "bad-block table 2:",
                      std::string("block ") + std::to_string(2 + copy) + ", " +
                          (valid[copy] ? "valid, bad blocks: " + BlockList(tables[copy]) : std::string("not valid")),
                      {Text("region", copy == 0 ? "bad_block_table_1" : "bad_block_table_2"),
                       Number("block", 2 + copy), Flag("valid", valid[copy]), {"bad_blocks", JsonNumbers(tables[copy])}}});
  }
  // Validity is part of the test, or two rejected tables, both empty, would count as equal.
  const bool same = valid[0] && valid[1] && tables[0] == tables[1];
  lines->push_back({"regions", "bad-block tables:",
                    !valid[0] && !valid[1] ? "none valid (the driver builds one on first use)"
                    : valid[0] && valid[1] ? (same ? "both valid and equal" : "both valid, they differ")
                                           : (valid[0] ? "only copy 1 valid" : "only copy 2 valid"),
                    {Text("region", "bad_block_tables"), Flag("equal", same)}});
}

bool DescribeImx7NandLayout(sim::Module& module, ReadFaults faults, std::vector<Line>* lines, std::string* error) {
  // A module without this medium is the one case in which the function fails.
  sim::Medium* medium = module.medium(sim::MediumKind::kNand);
  if (medium == nullptr) {
    *error = "module " + module.dir().string() + " has no NAND";
    return false;
  }
  Imx7Nand n(*medium, module.config(), faults);
  DescribeImx7Chip(n, module.config(), lines);
  const BootloaderCopy copies[2] = {
      ReadBootloaderCopy(n, kNandFirstBootloaderBlock, kNandFirstBootloaderLastBlock),
      ReadBootloaderCopy(n, kNandSecondBootloaderBlock, kNandSecondBootloaderLastBlock)};
  for (int i = 0; i < 2; ++i) {
    const BootloaderCopy& c = copies[i];
    const std::string name = i == 0 ? "bootloader_1" : "bootloader_2";
    lines->push_back({"regions", i == 0 ? "bootloader copy 1:" : "bootloader copy 2:",
                      "blocks " + BlockList(c.used) + "; bad blocks skipped: " + BlockList(c.bad) + "; " +
                          Size(c.data.size()) + (c.readable ? "" : ", pages that do not decode"),
                      {Text("region", name), {"blocks", JsonNumbers(c.used)}, {"bad_blocks", JsonNumbers(c.bad)},
                       Number("bytes", c.data.size()), Flag("decodes", c.readable)}});
  }
  // Compares the trimmed bytes and not the block numbers, so copies that skip different bad blocks
  // can still be equal.
  const bool equal = copies[0].data == copies[1].data;
  lines->push_back({"regions", "bootloader copies:", equal ? "equal" : "differ",
                    {Text("region", "bootloader_copies"), Flag("equal", equal)}});

  // The config block as boot and verify find it: a torn one is none.
  std::string nand_error;
  const std::unique_ptr<NandPages> pages = NandPages::Open(module, &nand_error, faults);
  // A NAND that NandPages cannot open is turned into a damaged search that carries the open error
  // as its reason, so the region still gets its line.
  const NandPages::ConfigSearch search = pages ? pages->FindConfigBlock() : NandPages::ConfigSearch{0, true, nand_error};
  // Block 0 stands for none found.
  const std::optional<uint32_t> config_block = search.block ? std::optional<uint32_t>(search.block) : std::nullopt;
  if (config_block) {
    // The size is read separately and may be absent although the block was found; the text then
    // says so and the JSON gives 0.
    const std::optional<uint32_t> size = sim::NandConfigBlockFlashSizeMb(n.nand);
    lines->push_back({"regions", "config block:",
                      "block " + std::to_string(*config_block) + ", marker " + kNandConfigMarker + ", " +
                          Size(kNandConfigMarkerBytes + kNandConfigDataBytes) +
                          (size ? ", flash size " + std::to_string(*size) + " MiB" : ", no flash size"),
                      {Text("region", "config_block"), Number("block", *config_block), Text("marker", kNandConfigMarker),
                       Number("bytes", kNandConfigMarkerBytes + kNandConfigDataBytes),
                       Number("flash_size_mb", size.value_or(0))}});
  } else if (search.damaged) {
    lines->push_back({"regions", "config block:", search.why, {Text("region", "config_block"), Flag("damaged", true)}});
  } else {
    lines->push_back({"regions", "config block:", "none in blocks 28-32", {Text("region", "config_block")}});
  }

  // Zeroed, since the registry search further down is handed the record even when none could be
  // read.
  NandLayout record{};
  // The size is tested before the read, so a data area too short for the record is reported like a
  // failed read.
  const bool have_record = module.data_area().size() >= BSP_DATA_AREA_LAYOUT_RECORD + sizeof record &&
                           module.data_area().Read(BSP_DATA_AREA_LAYOUT_RECORD, &record, sizeof record);
  if (!have_record) {
    lines->push_back({"regions", "layout record:", kUnreadable, {Text("region", "layout_record")}});
  } else {
    lines->push_back({"regions", "layout record:", "flash size " + std::to_string(record.flashSizeMB) + " MiB",
                      {Text("region", "layout_record"), Number("flash_size_mb", record.flashSizeMB)}});
    const struct {
      const char* label;
      const char* key;
      const WORD* list;
      DWORD capacity;
    } lists[] = {{"image blocks:", "image_blocks", record.imageBlocks, kNandLayoutImageBlocks},
                 {"splash blocks:", "splash_blocks", record.splashBlocks, kNandLayoutSplashBlocks},
                 {"extra blocks:", "extra_blocks", record.extraBlocks, kNandLayoutExtraBlocks}};
    for (const auto& list : lists) {
      std::vector<uint32_t> blocks, failing;
      // A zero entry ends a list before its capacity: 40, 41, 0 gives two blocks. Block 0 can
      // therefore not be listed, and a full list needs no end mark.
      for (DWORD i = 0; i < list.capacity && list.list[i] != 0; ++i) {
        blocks.push_back(list.list[i]);
        // The range test stands in front of Decodes, which does not check the number itself; a
        // block outside the chip is listed as not decoding.
        if (list.list[i] >= n.nand.blocks() || !n.Decodes(list.list[i])) failing.push_back(list.list[i]);
      }
      lines->push_back({"regions", list.label,
                        std::to_string(blocks.size()) + " blocks: " + BlockList(blocks) +
                            "; not decoding: " + BlockList(failing),
                        {Text("region", list.key), {"blocks", JsonNumbers(blocks)}, {"not_decoding", JsonNumbers(failing)}}});
    }
  }
  const std::vector<sim::NandRegistryBlock> registry = sim::FindNandRegistryBlocks(n.nand, record);
  std::vector<uint32_t> registry_blocks;
  for (const sim::NandRegistryBlock& r : registry) registry_blocks.push_back(r.block);
  lines->push_back({"regions", "registry blocks:", RegistryBlocksText(registry),
                    {Text("region", "registry_blocks"), {"blocks", JsonNumbers(registry_blocks)}}});

  // Every page but the two raw ones the driver keeps without ECC.
  std::vector<uint32_t> failing;
  for (uint32_t page = 0; page < n.chip.pages(); ++page) {
    // The two raw pages are the first of block 0 and the first of block 1: with 64 pages a block,
    // 0 and 64. Erased pages are passed over without an ECC read.
    if (page == 0 || page == sim::NandChip::kPagesPerBlock || n.Erased(page)) continue;
    uint8_t data[sim::NandChip::kDataBytes];
    if (!n.nand.ReadPage(page, data)) failing.push_back(page);
  }
  lines->push_back({"regions", "pages not decoding:", BlockList(failing),
                    {Text("region", "undecodable_pages"), {"pages", JsonNumbers(failing)}}});
  // Differing copies, invalid tables and failing pages are findings in the lines; none of them
  // makes the command fail.
  return true;
}

// The layouts inspect reads; a board whose layout has no reader here is
// described by its board and media only, and refused.
struct LayoutRow {
  sim::BoardLayout layout;
  const char* name;
  // null: not readable
  bool (*describe)(sim::Module& module, ReadFaults faults, std::vector<Line>* lines, std::string* error);
  // Must be set when describe is null, because RunInspect builds its error text from it.
  const char* refusal;  // why, when there is no reader
};

// RunInspect uses the row it finds without a test for the end, so a new BoardLayout value needs a
// row here, if only one with a refusal.
const LayoutRow kLayouts[] = {
    {sim::BoardLayout::kImx6Emmc, "i.MX6 eMMC regions", DescribeImx6Layout, nullptr},
    {sim::BoardLayout::kImx7Emmc, "i.MX7 eMMC regions", DescribeImx7EmmcLayout, nullptr},
    {sim::BoardLayout::kImx7Nand, "i.MX7 NAND map", DescribeImx7NandLayout, nullptr},
    {sim::BoardLayout::kVybridNand, "Vybrid NAND regions", DescribeVybridLayout, nullptr},
    {sim::BoardLayout::kNone, "none", nullptr, "the module has no flash"},
};

// Runs for every module that opens, before it is known whether the layout has a reader, so it
// keeps to the board, the configuration and the media sizes and reads no region.
std::vector<Line> DescribeBoard(sim::Module& module, const LayoutRow& layout) {
  const sim::Board& board = module.board();
  const sim::ModuleConfig& c = module.config();
  std::vector<Line> lines;
  lines.push_back({"board", "module:", module.dir().string(), {Text("module", module.dir().string())}});
  lines.push_back({"board",
                   "board:",
                   std::string(board.name) + " (" + board.title + ")",
                   {Text("board", board.name), Text("title", board.title), Text("soc", sim::SocKindName(c.soc)),
                    Text("storage", sim::StorageKindName(c.storage))}});
  for (sim::MediumKind kind : board.media) {
    const sim::MediumDescription& medium = sim::DescribeMedium(kind);
    const uint64_t bytes = module.medium(kind)->size();
    lines.push_back({"media",
                     "medium " + std::string(medium.name) + ":",
                     std::string(medium.description) + ", " + Size(bytes),
                     {Text("medium", medium.name), Text("description", medium.description), Number("bytes", bytes)}});
  }
  std::string devices, names;
  for (const sim::DeviceDescription& device : board.devices) {
    const std::string name = host::Utf16ToUtf8Replacing(device.name);
    // Null means the module has no model for a device its board lists; the device is still shown,
    // with a note.
    const bool modelled = module.FindDevice(device.name) != nullptr;
    devices += (devices.empty() ? "" : ", ") + name + (device.kind == sim::DeviceKind::kEmmc ? " (eMMC" : " (flash disk") +
               (modelled ? ")" : ", no model yet)");
    // The JSON gets the bare names; a device's kind and the note appear in the text only.
    names += std::string(names.empty() ? "" : ", ") + JsonString(name);
  }
  lines.push_back({"board", "devices:", devices.empty() ? "none" : devices, {{"devices", "[" + names + "]"}}});
  if (board.Has(sim::kFeatureNand)) {
    // A raw page takes its data and spare bytes together: with 2048 + 64 bytes, page 3 starts at 3
    // * 0x840 = 0x18C0.
    lines.push_back({"board",
                     "nand geometry:",
                     Hex(c.nand_blocks) + " blocks of " + Hex(c.nand_pages_per_block) + " pages of " +
                         Hex(c.nand_data_bytes) + " + " + Hex(c.nand_spare_bytes) + " bytes, raw page p at p * " +
                         Hex(uint64_t{c.nand_data_bytes} + c.nand_spare_bytes),
                     {Number("nand_blocks", c.nand_blocks), Number("nand_pages_per_block", c.nand_pages_per_block),
                      Number("nand_data_bytes", c.nand_data_bytes), Number("nand_spare_bytes", c.nand_spare_bytes)}});
  }
  lines.push_back({"board",
                   "layout:",
                   std::string(layout.name) + (layout.refusal ? std::string(": ") + layout.refusal : ""),
                   {Text("layout", layout.name), Flag("inspectable", layout.describe != nullptr)}});
  return lines;
}

void PrintText(const std::vector<Line>& lines) {
  // Labels are padded to 20 characters, so a label of 20 or more would run straight into its text.
  for (const Line& line : lines) std::printf("%-20s%s\n", line.label.c_str(), line.text.c_str());
}

// One object: the board's facts at the top, then "media", "regions" and
// "partitions" as arrays of objects, each with the text line as "summary".
void PrintJson(const std::vector<Line>& lines) {
  // Fact values arrive as finished JSON and are copied in as they are; keys and summaries are
  // quoted here.
  std::string out = "{";
  for (const Line& line : lines) {
    if (line.section != "board") continue;
    // Only the opening brace is there before the first fact, so a size above 1 means a comma is
    // needed.
    for (const Fact& fact : line.facts)
      out += std::string(out.size() > 1 ? "," : "") + "\n  " + JsonString(fact.key) + ": " + fact.json;
  }
  // Each array starts with a comma, which relies on a board fact before it; DescribeBoard always
  // gives the module's.
  for (const char* section : {"media", "regions", "partitions"}) {
    out += ",\n  " + JsonString(section) + ": [";
    bool first = true;
    for (const Line& line : lines) {
      if (line.section != section) continue;
      out += std::string(first ? "" : ",") + "\n    {";
      // Each fact can end in a comma because the summary always follows.
      for (const Fact& fact : line.facts) out += JsonString(fact.key) + ": " + fact.json + ", ";
      out += "\"summary\": " + JsonString(line.text) + "}";
      first = false;
    }
    // `first` is still true when the section had no line, so a refused module gets an empty
    // "regions" array and not a missing key.
    out += first ? "]" : "\n  ]";
  }
  std::printf("%s\n}\n", out.c_str());
}

}  // namespace

// The regions named here follow the row tables and readers by hand, so a region added there has to
// be described here too.
const char kInspectHelp[] =
    "usage: nimbrel-sim inspect DIR [--json] [--no-faults]\n"
    "\n"
    "Shows what a module is and what each region of its layout holds: the\n"
    "board, its media and their sizes, its devices, then the regions as the\n"
    "module's back end lays them out. On an i.MX6 module: the boot flow and\n"
    "region base, the SPL's vector table and length, which sectors of the\n"
    "bootloader region hold data, the SPL-flow bootloader's header, the config\n"
    "block's first bytes, both registry copies (judged valid as the back end\n"
    "judges them) and the copy a backup takes, the splash screen block and the\n"
    "OS image descriptor. On\n"
    "an i.MX7 eMMC module the same regions from region base 2, the bootloader\n"
    "and config block always on the boot partition and no SPL: the bootloader\n"
    "from boot-partition sector 0 (the sectors before the config block that\n"
    "hold data, and the last of them), and the copy the i.MX7 rule takes (the\n"
    "higher number). On an i.MX7 NAND module:\n"
    "the chip's ID, its factory-marked blocks, both copies of the driver's\n"
    "bad-block table, both bootloader copies, the config block, the layout\n"
    "record's lists and whether their blocks decode, the registry blocks and\n"
    "every page that does not decode. On a Vybrid module: the layout record's\n"
    "lists, the bootloader blocks, the config block and the registry blocks.\n"
    "Every layout ends with the partitions of the module's store (DSK1: on\n"
    "eMMC, DSK0: the flash disk on NAND) and their volumes.\n"
    "\n"
    "Numbers are hex, sizes with their unit; sectors are 512 bytes. With --json\n"
    "the same facts come as one JSON object. A module without flash is refused\n"
    "(exit 1) after the board and media are shown. NAND pages are read\n"
    "through the chip model with the module's read faults (bit flips, random\n"
    "flips), as the module would read them; --no-faults leaves them out and\n"
    "shows the stored bytes. Nothing on the module changes.\n";

int RunInspect(const std::vector<std::string>& args) {
  std::vector<std::string> dirs;
  bool json = false, no_faults = false;
  // Options may stand before or after DIR. An unknown argument that begins with two dashes is
  // refused and not taken for a directory; a single dash is not special.
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg == kNoFaultsFlag) {
      no_faults = true;
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "nimbrel-sim: inspect: unknown option '%s' (see 'nimbrel-sim inspect --help')\n",
                   arg.c_str());
      return kExitUsage;
    } else {
      dirs.push_back(arg);
    }
  }
  if (dirs.size() != 1) {
    std::fprintf(stderr, "nimbrel-sim: inspect: %s (see 'nimbrel-sim inspect --help')\n",
                 dirs.empty() ? "missing DIR" : ("unexpected argument '" + dirs[1] + "'").c_str());
    return kExitUsage;
  }
  std::string error;
  std::unique_ptr<sim::Module> module = sim::Module::Open(dirs[0], &error);
  if (!module) {
    std::fprintf(stderr, "nimbrel-sim: inspect: %s\n", error.c_str());
    return kExitFailure;
  }
  const auto layout = std::find_if(std::begin(kLayouts), std::end(kLayouts),
                                   [&](const LayoutRow& row) { return row.layout == module->board().layout; });
  // Board and media are described first, so a module refused below still shows them.
  std::vector<Line> lines = DescribeBoard(*module, *layout);
  bool described = layout->describe != nullptr;
  if (!described) {
    error = "layout " + std::string(layout->name) + " of the " + module->board().name + " board: " + layout->refusal;
  } else if (module->board().Has(sim::kFeatureEmmc) && module->emmc() == nullptr) {
    // The board calls for an eMMC but the module has none. This is caught here because the eMMC
    // readers fetch its areas without a test.
    described = false;
    error = "module " + dirs[0] + " has no eMMC";
  } else {
    // Partitions come last and are left out when the layout's reader fails; both report their
    // reason through the same `error`.
    described = layout->describe(*module, no_faults ? ReadFaults::kLeftOut : ReadFaults::kApplied, &lines, &error) &&
                DescribePartitions(*module, &lines, &error);
  }
  // Printing comes before the failure is reported, so the lines gathered so far reach stdout and
  // the reason goes to stderr.
  json ? PrintJson(lines) : PrintText(lines);
  if (!described) {
    std::fprintf(stderr, "nimbrel-sim: inspect: %s\n", error.c_str());
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace nimbrel::tools
