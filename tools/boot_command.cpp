// The boot path of a module after a reset, walked as the boot ROM, the
// bootloader and the kernel would find it, at the places of the back end's
// layout (emmc_layout.h, imx6_layout.h, nand_layout.h, flash_layout.h); an
// eMMC registry copy is chosen by the back end's own rule, NAND pages are
// decoded by the i.MX7 BCH engine's or the Vybrid flash driver's own
// decoder (nand_pages.h). A step the module cannot start without stops the
// walk's verdict at the first one that is missing or damaged; the config
// block, the registry and the splash screen have defaults. Nothing on the
// module changes.
#include "tools/boot_command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "sim/module.h"
#include "sim/vybrid/boot_rom.h"
#include "src/common/lib_cmn_fn.h"
#include "src/flashlayout/flash_layout.h"
#include "src/update_imx6/emmc_layout.h"
#include "src/update_imx6/imx6_layout.h"
#include "src/nandlayout/nand_layout.h"
#include "tools/emmc_registry.h"
#include "tools/image_formats.h"
#include "tools/imx7_nand_bootloader.h"
#include "tools/lab_bytes.h"
#include "tools/nand_pages.h"

namespace nimbrel::tools {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a list of steps in boot order and derives one verdict and the exit code from it. RunBoot
// opens the module, fixes the layout and region base in a Walk, then hands that Walk to the eMMC
// functions one by one or to WalkNand for both NAND boards. The functions for single stages add
// one step on whichever path they leave by, and a failed stage does not keep the later ones from
// being examined. The order of the calls matters, since the verdict quotes the first needed step
// that fails.
constexpr int kExitBoots = 0;
constexpr int kExitDoesNotBoot = 1;
constexpr int kExitUsage = 2;

// kUnsure: found, but whether it is whole cannot be told from the medium.
enum class Status { kFound, kUnsure, kMissing, kDamaged };

const char* StatusName(Status status) {
  return status == Status::kFound    ? "found"
         : status == Status::kUnsure ? "unsure"
         : status == Status::kMissing ? "missing"
                                      : "damaged";
}

// One line of the report. A step that is not needed can be missing or damaged without touching the
// verdict.
struct Step {
  std::string name;
  Status status;
  std::string detail;
  bool needed;  // the module does not start without it
};

// Shared by all the walk functions. It holds references, so the module and the layout must outlive
// it, and RunBoot fills it by position, so reordering the fields changes what they receive.
struct Walk {
  sim::Module& module;
  const EmmcLayout& layout;
  bool boot_flow;  // the sections are on the boot partition
  uint64_t base;   // region base B
  std::vector<Step> steps;
  // Set only on the branches that report the OS image as found. That step is needed, so the text
  // is filled whenever the verdict is that the module boots.
  std::string what;  // what it boots into, from the OS step

  // This and the name below test the same flag, so the medium that is read and the one named in
  // the report agree.
  sim::Medium& boot_area() const { return boot_flow ? module.boot_partition() : module.user_area(); }
  const char* boot_area_name() const { return boot_flow ? "boot partition" : "user area"; }

  // Gives the bytes, or nothing both for a range outside the medium and for a read that fails.
  // Callers cannot tell the two apart, which is why kUnreadable names both.
  std::optional<Bytes> Read(sim::Medium& medium, uint64_t sector, uint64_t bytes) const {
    Bytes data(bytes);
    // The order of the tests matters: bounding the sector first keeps the multiplication and the
    // subtraction after it from wrapping. On a medium of 8 sectors, sector 9 stops at the first
    // test, while sector 8 passes it and then fails the second for any nonzero byte count.
    if (sector > medium.size() / kSector || bytes > medium.size() - sector * kSector ||
        !medium.Read(sector * kSector, data.data(), data.size())) {
      return std::nullopt;
    }
    return data;
  }
  void Add(const std::string& name, Status status, const std::string& detail, bool needed) {
    steps.push_back({name, status, detail, needed});
  }
};

const char kUnreadable[] = "beyond the medium or unreadable";

// The boot ROM reads the image vector table at 0x400 of the boot medium;
// its boot data give the SPL's length.
void WalkImx6VectorTable(Walk* w) {
  const std::string where = std::string(w->boot_area_name()) + " sector " + Hex(kImx6SplSector);
  // The whole SPL region is read at once, because the boot data are found through a pointer that
  // may lead anywhere inside it.
  const auto spl = w->Read(w->boot_area(), kImx6SplSector, kSplMaxBytes);
  if (!spl) return w->Add("vector table", Status::kDamaged, where + ": " + kUnreadable, true);
  const uint32_t header = Le32(spl->data());
  if (header != kIvtHeader) {
    // Only the first sector decides between the two: all zeros means nothing was written there,
    // any other content without the header word counts as damage.
    const Status status = AllZero(Bytes(spl->begin(), spl->begin() + kSector)) ? Status::kMissing : Status::kDamaged;
    return w->Add("vector table", status, where + ": no i.MX vector table (first word " + Hex(header) + ")", true);
  }
  const uint32_t boot_data = Le32(spl->data() + 16);
  // The boot data pointer is a memory address, so subtracting kIvtAddress turns it into an offset
  // in the buffer, and the length is the second word there. A pointer of kIvtAddress + 32 gives
  // 36, so bytes 36 to 39 are read. For a smaller pointer this value wraps, but the next test
  // rejects it before it is used.
  const uint64_t length_at = uint64_t{boot_data} - kIvtAddress + 4;
  if (boot_data < kIvtAddress || length_at + 4 > spl->size()) {
    return w->Add("vector table", Status::kDamaged, where + ": boot data " + Hex(boot_data) + " outside the SPL region",
                  true);
  }
  const uint32_t length = Le32(spl->data() + length_at);
  // A length equal to kImageLengthBeforeIvt would leave an SPL of zero bytes and pass the second
  // comparison, so the first one rejects equality too.
  if (length <= kImageLengthBeforeIvt || length - kImageLengthBeforeIvt > kSplMaxBytes) {
    return w->Add("vector table", Status::kDamaged, where + ": boot data length " + Hex(length) + " is no SPL length",
                  true);
  }
  w->Add("vector table", Status::kFound,
         where + ": i.MX vector table, boot data " + Hex(boot_data) + ", SPL " + std::to_string(length - 0x400) + " bytes",
         true);
}

// The SPL flow's bootloader, a legacy image whose CRCs the SPL checks, else
// the maker's bootloader image (its mark stays in the file; the region is
// judged by holding data).
void WalkImx6Bootloader(Walk* w) {
  const auto legacy = w->Read(w->boot_area(), kImx6SplBootloaderSector, kImx6SplBootloaderBytes);
  const std::string legacy_where = std::string(w->boot_area_name()) + " sector " + Hex(kImx6SplBootloaderSector);
  // A failed read or another magic is no error here, and the search moves on to the other
  // bootloader place. Once the magic matches there is no way back: a wrong CRC ends in damaged
  // even if the other place holds data.
  if (legacy && Be32(legacy->data()) == kLegacyMagic) {
    Bytes header(legacy->begin(), legacy->begin() + kLegacyHeaderBytes);
    const uint32_t header_crc = Be32(&header[4]);
    // The header CRC is computed with its own field as zero, so the stored value has to be taken
    // out before this clears it. The header is a copy, which leaves the buffer as it was read.
    std::memset(&header[4], 0, 4);
    const uint32_t size = Be32(&header[12]);
    if (Crc32(header.data(), header.size()) != header_crc) {
      return w->Add("bootloader", Status::kDamaged, legacy_where + ": legacy image header CRC wrong", true);
    }
    // The size is tested against the buffer before the CRC runs over that many bytes. The sum is
    // made in 64 bits, since a size close to 2^32 would wrap in 32 and pass.
    if (uint64_t{kLegacyHeaderBytes} + size > legacy->size() ||
        Crc32(legacy->data() + kLegacyHeaderBytes, size) != Be32(&header[24])) {
      return w->Add("bootloader", Status::kDamaged,
                    legacy_where + ": legacy image data CRC wrong (" + std::to_string(size) + " bytes)", true);
    }
    // The name field is 32 bytes and need not end in a zero when it is full, so the length is
    // capped there.
    const std::string name(reinterpret_cast<const char*>(&header[32]), strnlen(reinterpret_cast<const char*>(&header[32]), 32));
    return w->Add("bootloader", Status::kFound,
                  legacy_where + ": legacy image '" + name + "', " + std::to_string(size) + " bytes, CRCs right", true);
  }
  const std::string where = std::string(w->boot_area_name()) + " sector " + Hex(kImx6BootloaderSector);
  const auto image = w->Read(w->boot_area(), kImx6BootloaderSector, kImx6BootloaderBytes);
  if (!image) return w->Add("bootloader", Status::kDamaged, where + ": " + kUnreadable, true);
  // Only zeros count as blank. Any other content is reported as a bootloader image, without a look
  // at its structure.
  if (AllZero(*image)) {
    return w->Add("bootloader", Status::kMissing,
                  where + ": blank, and no legacy image at sector " + Hex(kImx6SplBootloaderSector), true);
  }
  w->Add("bootloader", Status::kFound, where + ": bootloader image", true);
}

// The i.MX7 boot ROM starts the bootloader from sector 0 of the boot partition.
void WalkImx7Bootloader(Walk* w) {
  // One sector is enough for this test, which tells blank from not blank and says nothing about
  // the rest of the bootloader.
  const auto first = w->Read(w->module.boot_partition(), w->layout.bootloaderSector, kSector);
  const std::string where = "boot partition sector " + Hex(w->layout.bootloaderSector);
  if (!first) return w->Add("bootloader", Status::kDamaged, where + ": " + kUnreadable, true);
  if (AllZero(*first)) return w->Add("bootloader", Status::kMissing, where + ": blank", true);
  w->Add("bootloader", Status::kFound, where + ": holds the bootloader", true);
}

// The block sits at a fixed sector of the user area, or is counted back from the end of the boot
// partition when the boot flow uses that. All outcomes are entered as not needed, so none of them
// can stop the verdict.
void WalkConfigBlock(Walk* w) {
  uint64_t first = w->layout.configBlockUserSector;
  sim::Medium* medium = &w->module.user_area();
  std::string where = "user area";
  if (w->boot_flow) {
    const uint64_t size = w->module.boot_partition().size() / kSector;
    // Without this test the subtraction below would wrap on a small partition. With 100 sectors
    // and a distance of 1 from the end, the block starts at sector 99.
    if (size < w->layout.configBlockFromBootEnd) {
      return w->Add("config block", Status::kDamaged, "the boot partition is too small for it", false);
    }
    first = size - w->layout.configBlockFromBootEnd;
    medium = &w->module.boot_partition();
    where = "boot partition";
  }
  where += " sector " + Hex(first);
  const auto block = w->Read(*medium, first, uint64_t{w->layout.configBlockSectors} * kSector);
  if (!block) return w->Add("config block", Status::kDamaged, where + ": " + kUnreadable, false);
  // Any nonzero byte counts as a block here. Unlike on the NAND boards, no marker is looked for.
  if (AllZero(*block)) return w->Add("config block", Status::kMissing, where + ": blank (the bootloader's defaults)", false);
  w->Add("config block", Status::kFound, where + ": holds a block", false);
}

// The copy the OS loads; the defaults when none holds a whole text.
void WalkRegistry(Walk* w) {
  const LoadedRegistryCopy loaded = FindLoadedRegistryCopy(w->module, w->layout, w->base);
  if (loaded.unreadable) return w->Add("registry", Status::kDamaged, kUnreadable, false);
  if (loaded.copy) {
    return w->Add("registry", Status::kFound, loaded.skipped + loaded.name + ", number " + Hex(loaded.number), false);
  }
  // The text about skipped copies decides the status: when it is empty there was nothing to pass
  // over, so the registry is missing, otherwise copies were there and none was usable.
  w->Add("registry", loaded.skipped.empty() ? Status::kMissing : Status::kDamaged,
         loaded.skipped + "no valid copy (the OS starts from its defaults)", false);
}

// The OS image: a BIN image by its descriptor (written after the image), or
// a compressed image by its header (written after its data).
void WalkOsImage(Walk* w) {
  // The descriptor is tried first, so it wins when a compressed header is present as well. Both
  // sectors must be readable, even though one of them would settle the question.
  const uint64_t first = w->base + w->layout.osOffset;
  const uint64_t descriptor_sector = w->base + EmmcOsDescriptorOffset(w->layout);
  const auto head = w->Read(w->module.user_area(), first, kSector);
  const auto descriptor = w->Read(w->module.user_area(), descriptor_sector, kSector);
  if (!head || !descriptor) return w->Add("os image", Status::kDamaged, kUnreadable, true);
  // The limit is one sector less than the area: with osSectors at 101, an image may fill 100
  // sectors. Both kinds of image are held to it.
  const uint64_t area_bytes = (uint64_t{w->layout.osSectors} - 1) * kSector;
  if (std::memcmp(descriptor->data() + kDescriptorSignatureOffset, kDescriptorSignature, 8) == 0) {
    const uint32_t length = Le32(descriptor->data() + kDescriptorLengthOffset);
    // Only the length is judged here. The image's own bytes are not read, so found means that the
    // descriptor is plausible, not that the image is intact.
    if (length == 0 || length > area_bytes) {
      return w->Add("os image", Status::kDamaged,
                    "descriptor (user area sector " + Hex(descriptor_sector) + ") gives length " + Hex(length) +
                        ", not one the area holds",
                    true);
    }
    w->what = "BIN image of " + std::to_string(length) + " bytes";
    return w->Add("os image", Status::kFound,
                  "user area sector " + Hex(first) + ": " + w->what + " by its descriptor (sector " +
                      Hex(descriptor_sector) + ")",
                  true);
  }
  const uint32_t marker = Le32(head->data());
  for (DWORD accepted : w->layout.compressedMarkers) {
    // A zero entry in the marker list is passed over, since otherwise a blank sector, whose first
    // word is 0, would match it and be taken for a compressed image.
    if (accepted == 0 || marker != accepted) continue;
    const uint32_t length = Le32(head->data() + 8);
    // The declared length leaves out the header, so the header is added, in 64 bits so that a huge
    // length cannot wrap to a small one.
    if (uint64_t{kCompressedHeaderBytes} + length > area_bytes) {
      return w->Add("os image", Status::kDamaged, "compressed header gives length " + Hex(length) + ", beyond the area",
                    true);
    }
    w->what = "compressed image of " + std::to_string(length) + " bytes";
    return w->Add("os image", Status::kFound, "user area sector " + Hex(first) + ": " + w->what + " by its header", true);
  }
  // Data that carry neither mark also end up here, so missing does not mean that the area is
  // blank.
  w->Add("os image", Status::kMissing,
         "user area sector " + Hex(first) + ": no BIN descriptor (sector " + Hex(descriptor_sector) +
             ") and no compressed header",
         true);
}

void WalkSplash(Walk* w) {
  const uint64_t first = w->base + w->layout.splashOffset;
  const std::string where = "user area sector " + Hex(first);
  const auto header = w->Read(w->module.user_area(), first, kSector);
  if (!header) return w->Add("splash screen", Status::kDamaged, where + ": " + kUnreadable, false);
  if (Le32(header->data()) != kSplashMagic) return w->Add("splash screen", Status::kMissing, where + ": no splash block", false);
  // The block is a 12-byte header (magic, width, height) followed by two bytes for each pixel. A
  // screen of 800 x 480 has 384000 pixels and so needs 768012 bytes of the area.
  const uint64_t width = Le32(header->data() + 4), height = Le32(header->data() + 8);
  // Each at most 32 bits, so the product stays below 2^64; doubled, it is
  // compared as the quotient.
  if (width == 0 || height == 0 || width * height > (uint64_t{w->layout.splashSectors} * kSector - 12) / 2) {
    return w->Add("splash screen", Status::kDamaged,
                  where + ": splash block " + std::to_string(width) + " x " + std::to_string(height) + " does not fit",
                  false);
  }
  w->Add("splash screen", Status::kFound, where + ": " + std::to_string(width) + " x " + std::to_string(height), false);
}

// ---- raw NAND (i.MX7 and Vybrid) -------------------------------------------------

// The i.MX7 boot ROM takes the first bootloader copy that is whole
// (imx7_nand_bootloader.h), else the second.
void WalkImx7NandBootloader(NandPages& nand, Walk* w) {
  const Imx7BootloaderChoice choice = ChooseImx7BootloaderCopy(nand);
  if (choice.taken < 0) {
    // The text on passed-over copies is made to stand directly before the name of the copy taken,
    // as below. With no copy to follow, its last two characters, the separator, are cut off.
    const std::string why = choice.passed_over.substr(0, choice.passed_over.size() - 2);
    return w->Add("bootloader", choice.damaged ? Status::kDamaged : Status::kMissing, why, true);
  }
  // The index may be used only after the test above, because a negative value means that no copy
  // was taken.
  const NandPages::BootloaderCopy copy = nand.BootloaderCopies()[choice.taken];
  const uint32_t bad = choice.reading.bad_blocks;
  w->Add("bootloader", choice.reading.kind == Imx7CopyReading::Kind::kUnsure ? Status::kUnsure : Status::kFound,
         choice.passed_over + copy.name + " (" + BlockRange(copy.first, copy.last) + "): " + choice.reading.why +
             (bad ? ", " + std::to_string(bad) + " bad blocks skipped" : ""),
         true);
}

// The Vybrid bootloader as the module's boot ROM takes it (boot_rom.h); a
// torn one is damaged, as on the i.MX7.
void WalkVybridBootloader(sim::VybridFlashDriver& driver, Walk* w) {
  const sim::VybridBootloaderFind find = sim::FindVybridBootloader(driver);
  // Any state other than the three named here becomes damaged, so a new state in BootFind would be
  // reported that way until it gets its own line.
  const Status status = find.state == sim::BootFind::kTaken    ? Status::kFound
                        : find.state == sim::BootFind::kUnsure  ? Status::kUnsure
                        : find.state == sim::BootFind::kMissing ? Status::kMissing
                                                                : Status::kDamaged;
  w->Add("bootloader", status, find.detail, true);
}

// The config block as the board's reader finds it; without one the
// bootloader runs on its defaults.
void WalkNandConfigBlock(NandPages& nand, Walk* w) {
  const NandPages::ConfigSearch found = nand.FindConfigBlock();
  // Block 0 stands for not found in the search result, so it can never be reported as the place of
  // the config block.
  if (found.block != 0) {
    return w->Add("config block", Status::kFound, "block " + std::to_string(found.block) + ": marker KAVOLINCONFIGBLK",
                  false);
  }
  w->Add("config block", found.damaged ? Status::kDamaged : Status::kMissing, found.why + " (the bootloader's defaults)",
         false);
}

// A block list of the layout record: non-empty, every listed block's pages
// decode, and (the OS image) whole windows, as a write that ran to its end
// leaves the list.
void WalkNandList(NandPages& nand, const char* name, const std::vector<uint32_t>& blocks, uint32_t window_blocks,
                  Walk* w) {
  // The window size has a second meaning: 0 marks a list the module can start without, which also
  // turns off the check for whole windows.
  const bool needed = window_blocks != 0;
  if (blocks.empty()) return w->Add(name, Status::kMissing, "the layout record lists no block", needed);
  uint32_t pages = 0;
  for (uint32_t block : blocks) {
    // The range is checked before the scan, so a damaged record cannot send the scan past the end
    // of the chip.
    if (block >= nand.blocks()) {
      return w->Add(name, Status::kDamaged, "listed block " + std::to_string(block) + " is beyond the chip", needed);
    }
    const BlockScan scan = nand.Scan(block, block);
    // The first block that fails ends the walk over the list, so the report names one block even
    // when several are affected.
    if (scan.unreadable || scan.bad_blocks != 0 || scan.uncorrectable_page) {
      return w->Add(name, Status::kDamaged,
                    "listed block " + std::to_string(block) +
                        (scan.bad_blocks   ? " is marked bad"
                         : scan.unreadable ? " is unreadable"
                                           : " page " + Hex(scan.uncorrectable_page.value_or(0)) + " does not decode"),
                    needed);
    }
    pages += scan.written_pages;
  }
  // Testing needed first also keeps the division away from a window size of 0. With 40 blocks to a
  // window, a list of 80 passes and one of 79 is damaged, though each of its blocks decodes.
  if (needed && blocks.size() % window_blocks != 0) {
    return w->Add(name, Status::kDamaged,
                  std::to_string(blocks.size()) + " listed blocks are no whole number of " +
                      std::to_string(window_blocks) + "-block windows (a write that stopped short)",
                  needed);
  }
  const std::string text = std::to_string(blocks.size()) + " listed blocks, " + std::to_string(pages) + " pages decode";
  if (needed) w->what = "OS image in " + std::to_string(blocks.size()) + " NAND blocks";
  w->Add(name, Status::kFound, text + " (first block " + std::to_string(blocks.front()) + ")", needed);
}

// Blocks of first..last (either way round) whose first page starts with
// the whole RegistryMagic.
void WalkNandRegistry(NandPages& nand, uint32_t high, uint32_t low, Walk* w) {
  std::vector<uint32_t> found;
  // The block number is unsigned, so with a lower bound of 0 the first condition would hold
  // forever and the count would wrap. The test for 0 ends the loop, at the price that block 0 is
  // never looked at. If high is below low, nothing is searched and the registry is missing.
  for (uint32_t block = high; block >= low && block != 0; --block) {
    // The bad-block test comes first, so the start of a block marked bad is not compared.
    if (!nand.BlockBad(block) && nand.StartsWith(block, kRegistryMagic, sizeof kRegistryMagic)) found.push_back(block);
  }
  if (found.empty()) return w->Add("registry", Status::kMissing, "no registry block (the OS starts from its defaults)", false);
  // The search runs downwards, so the first entry is the highest block.
  w->Add("registry", Status::kFound,
         std::to_string(found.size()) + " registry blocks, the highest " + std::to_string(found.front()), false);
}

// Runs the stages for both NAND boards, which differ in the bootloader, the registry range and the
// window size. The layout record is read before the registry because on the Vybrid it bounds the
// registry search.
void WalkNand(sim::Module& module, ReadFaults faults, Walk* w) {
  std::string error;
  std::unique_ptr<NandPages> nand = NandPages::Open(module, &error, faults);
  const bool vybrid = module.board().layout == sim::BoardLayout::kVybridNand;
  // Without the page reader no stage can be examined, so a single damaged bootloader step stands
  // for all of them. It is needed, which settles the verdict.
  if (!nand) return w->Add("bootloader", Status::kDamaged, error, true);
  if (vybrid) {
    WalkVybridBootloader(*nand->flash_driver(), w);
  } else {
    WalkImx7NandBootloader(*nand, w);
  }
  WalkNandConfigBlock(*nand, w);
  NandLists lists;
  const bool have_record = nand->Lists(&lists, &error);
  if (vybrid) {
    // If the record cannot be read, the search starts from the last block of the chip instead, so
    // the registry can still be reported.
    WalkNandRegistry(*nand, have_record ? lists.last_block : nand->blocks() - 1, kVybridRegistryLowestBlock, w);
  } else {
    WalkNandRegistry(*nand, nand->blocks() - 1, kNandFirstAllocationBlock, w);
  }
  // This return waits until the registry step has been added, which does not depend on the record.
  // The splash list does, so it gets no step in this case.
  if (!have_record) return w->Add("os image", Status::kDamaged, error, true);
  const uint64_t window_bytes = vybrid ? kVybridOsWindowBytes : kNandOsWindowBytes;
  // A window of 5 MiB over blocks of 128 KiB gives 40. A block larger than the window gives 0 by
  // integer division.
  const uint32_t window_blocks = static_cast<uint32_t>(window_bytes / nand->block_bytes());
  // A result of 0 is raised to 1, since WalkNandList would take 0 for an optional list and a
  // missing OS image would no longer stop the verdict.
  WalkNandList(*nand, "os image", lists.image, window_blocks == 0 ? 1 : window_blocks, w);
  WalkNandList(*nand, "splash screen", lists.splash, 0, w);
}
}  // namespace

// Repeats the rules of the walk functions and the exit codes in words, so a change to either has
// to be carried over here by hand.
const char kBootHelp[] =
    "usage: nimbrel-sim boot DIR [--json] [--no-faults]\n"
    "\n"
    "Walks the boot path of the module in DIR as its boot ROM, bootloader and\n"
    "kernel would find it after a reset, and says for each step whether it is\n"
    "found, unsure, missing or damaged, and why. i.MX6: the boot flow, the\n"
    "vector table and boot data at sector 2, the bootloader (the SPL flow's\n"
    "legacy image with its CRCs, else the bootloader image at sector 7), the\n"
    "config block, the registry copy the OS would load, the OS image by its\n"
    "descriptor or compressed header, the splash screen. i.MX7 on eMMC: the\n"
    "bootloader at boot-partition sector 0, then the same from region base 2.\n"
    "i.MX7 on NAND: the first bootloader copy that is whole, else the second:\n"
    "from the first good block of its region, every page programmed and\n"
    "decoding up to the length its IVT's boot data give (the IVT at byte\n"
    "0x400 of the copy), or without one up to its last programmed page with\n"
    "the rest of that block and the next good block erased, as the writer\n"
    "leaves them (a copy without an IVT that ends inside its first block is\n"
    "'unsure': a cut there cannot be told from a shorter image); the config\n"
    "block (its whole record, a torn one damaged); the registry blocks; the\n"
    "OS image and splash lists of the layout record, non-empty with every\n"
    "listed block decoding, the OS image's\n"
    "in whole 5 MiB windows. Vybrid: the bootloader as its boot ROM reads\n"
    "it, the good blocks in order from block 1 (at most four, ending at a\n"
    "block that holds the config block), every page programmed and decoding\n"
    "from the first good block's first page to its end (the length its boot\n"
    "header declares, else its last programmed page; without a header, one\n"
    "that ends inside its first block is 'unsure'), a torn one damaged; the\n"
    "config block (the first good block of 5-9 with the marker, the search\n"
    "ending at a page that does not read, all the pages of its record there,\n"
    "a torn one damaged), the registry blocks, the lists as on the i.MX7.\n"
    "The last line says: boots (into what), does not boot (the first needed\n"
    "step missing or damaged) or cannot tell whether it boots (a needed step\n"
    "unsure). On the NAND boards the pages are read through the chip model\n"
    "with the module's read faults (bit flips, random flips), as its loader\n"
    "would read them; --no-faults leaves them out and reads the stored bytes\n"
    "(the factory's bad-block marks are stored: they stay). Exit 0 when it\n"
    "boots, 1 when not or when it cannot tell, 2 on bad usage or an\n"
    "unreadable module. Example:\n"
    "  nimbrel-sim boot /tmp/m6\n";

// Returns 2 before any walk when the arguments, the module or the board do not fit. After that the
// exit code depends on the verdict alone.
int RunBoot(const std::vector<std::string>& args) {
  bool json = false, no_faults = false;
  const std::vector<std::string> plain = WithoutFlag(WithoutJsonFlag(args, &json), kNoFaultsFlag, &no_faults);
  if (plain.size() != 1) {
    std::fprintf(stderr, "nimbrel-sim: boot: expected DIR (see 'nimbrel-sim boot --help')\n");
    return kExitUsage;
  }
  std::string error;
  std::unique_ptr<sim::Module> module = sim::Module::Open(plain[0], &error);
  if (!module) {
    std::fprintf(stderr, "nimbrel-sim: boot: %s\n", error.c_str());
    return kExitUsage;
  }
  const sim::BoardLayout board_layout = module->board().layout;
  if (board_layout == sim::BoardLayout::kNone) {
    std::fprintf(stderr, "nimbrel-sim: boot: the %s board has no boot path\n", module->board().name);
    return kExitUsage;
  }
  const bool imx6 = board_layout == sim::BoardLayout::kImx6Emmc;
  // The NAND boards get the i.MX7 layout too, because the reference in Walk must be bound to
  // something. WalkNand and the functions it calls do not read it.
  const EmmcLayout& layout = imx6 ? kImx6EmmcLayout : kImx7EmmcLayout;
  const bool flag = (module->config().boot_info_flags & kBootInfoFlagBootPartition) != 0;
  // A layout can demand the boot partition whatever the flag says. The region base below is still
  // worked out from the flag itself, not from this combined value.
  const bool boot_flow = flag || layout.bootPartitionAlways;
  Walk walk{*module, layout, boot_flow, EmmcRegionBase(layout, flag), {}, {}};
  if (board_layout == sim::BoardLayout::kImx7Nand || board_layout == sim::BoardLayout::kVybridNand) {
    WalkNand(*module, no_faults ? ReadFaults::kLeftOut : ReadFaults::kApplied, &walk);
  } else {
    // This step is informative: it is entered as found and not needed, so it cannot affect the
    // verdict.
    walk.Add("boot flow", Status::kFound,
             std::string(boot_flow ? "boot partition" : "user area") + " (region base " + Hex(walk.base) + ")", false);
    if (imx6) {
      WalkImx6VectorTable(&walk);
      WalkImx6Bootloader(&walk);
    } else {
      WalkImx7Bootloader(&walk);
    }
    WalkConfigBlock(&walk);
    WalkRegistry(&walk);
    WalkOsImage(&walk);
    WalkSplash(&walk);
  }

  auto first_needed = [&walk](auto test) {
    return std::find_if(walk.steps.begin(), walk.steps.end(), [&](const Step& s) { return s.needed && test(s.status); });
  };
  // A missing or damaged step outranks an unsure one even when it comes later. With the bootloader
  // unsure and the OS image missing, the verdict is that the module does not boot, and it quotes
  // the OS image.
  const auto stop = first_needed([](Status s) { return s == Status::kMissing || s == Status::kDamaged; });
  const auto unsure = first_needed([](Status s) { return s == Status::kUnsure; });
  const bool boots = stop == walk.steps.end() && unsure == walk.steps.end();
  auto step_text = [](const Step& s) { return s.name + " " + StatusName(s.status) + ": " + s.detail; };
  // The two iterators may point past the last step. Each is dereferenced only in the branch where
  // the tests before it have shown that it points to a step.
  const std::string verdict = boots                       ? "boots (" + walk.what + ")"
                              : stop != walk.steps.end() ? "does not boot (" + step_text(*stop) + ")"
                                                         : "cannot tell whether it boots (" + step_text(*unsure) + ")";
  if (json) {
    std::string steps;
    for (const Step& s : walk.steps) {
      // The comma goes before each step but the first. Status names come from a fixed set of plain
      // words, so only the name and the detail go through JsonString.
      steps += (steps.empty() ? "" : ",") + std::string("{\"step\":") + JsonString(s.name) + ",\"status\":\"" +
               StatusName(s.status) + "\",\"detail\":" + JsonString(s.detail) + ",\"needed\":" +
               (s.needed ? "true" : "false") + "}";
    }
    std::printf("{\"boots\":%s,\"steps\":[%s],\"verdict\":%s}\n", boots ? "true" : "false", steps.c_str(),
                JsonString(verdict).c_str());
  } else {
    for (const Step& s : walk.steps) {
      // The first column has room for the longest name, "splash screen:" with 14 characters, and a
      // space after it.
      std::printf("%-15s%-9s%s\n", (s.name + ":").c_str(), StatusName(s.status), s.detail.c_str());
    }
    std::printf("%s\n", verdict.c_str());
  }
  // A failed save is reported on stderr only. The verdict is already printed and the exit code
  // still follows it.
  if (!module->Save(&error)) std::fprintf(stderr, "nimbrel-sim: boot: %s\n", error.c_str());
  // An unsure verdict shares exit code 1 with a module that does not boot, so a script that must
  // tell them apart has to read the verdict text or the step statuses.
  return boots ? kExitBoots : kExitDoesNotBoot;
}

}  // namespace nimbrel::tools
