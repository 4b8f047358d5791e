// Two modules compared by the regions of the back end's layout, by their
// partition records and by the files of their folders, not by raw offset:
// an eMMC region is where each module's own boot flow puts it
// (emmc_layout.h); a NAND region is its content as a reader finds it
// (nand_pages.h): the bootloader copies, the config block, each block
// list's data and the registry image. Nothing on either module changes.
#include "tools/diff_command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include "host/utf_convert.h"
#include "sim/module.h"
#include "sim/storage_manager.h"
#include "src/common/lib_cmn_fn.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/emmc_layout.h"
#include "src/update_imx6/imx6_layout.h"
#include "tools/lab_bytes.h"
#include "tools/nand_pages.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;

// The command's exit codes. kExitUsage also covers a module that does not open or cannot be read
// and two modules of different boards, so 1 is left to mean a real difference.
constexpr int kExitEqual = 0;
constexpr int kExitDiffers = 1;
constexpr int kExitUsage = 2;
constexpr uint64_t kSector = 512;
// The buffer size of CompareRegions and SameContent: both read piece by piece, so memory use stays
// the same however large a region or file is.
constexpr uint64_t kChunkBytes = 1u << 20;

// A region of a module: where it lies on which medium.
struct Region {
  const char* name;
  // Not owned: the pointer is into the module given to Regions, so a Region must not outlive it.
  sim::Medium* medium;
  // Start and length are counted in sectors of kSector bytes from the medium's first byte.
  uint64_t sector;
  uint64_t sectors;
};

// The regions of an eMMC module in a fixed order, or null for a board of another layout. RunDiff
// pairs the lists of two modules by index and takes the name from the first, so the order must
// depend on nothing but the board.
std::optional<std::vector<Region>> Regions(sim::Module& module) {
  const sim::BoardLayout board_layout = module.board().layout;
  if (board_layout != sim::BoardLayout::kImx6Emmc && board_layout != sim::BoardLayout::kImx7Emmc) return std::nullopt;
  const bool imx6 = board_layout == sim::BoardLayout::kImx6Emmc;
  const EmmcLayout& layout = imx6 ? kImx6EmmcLayout : kImx7EmmcLayout;
  const bool flag = (module.config().boot_info_flags & kBootInfoFlagBootPartition) != 0;
  // flag and boot_flow can differ: on a layout with bootPartitionAlways boot_flow is true without
  // the flag. The base of the user area's regions comes from the flag alone, the medium of the
  // boot regions and the config block's place from boot_flow.
  const bool boot_flow = flag || layout.bootPartitionAlways;
  const uint64_t base = EmmcRegionBase(layout, flag);
  sim::Medium* user = &module.user_area();
  sim::Medium* boot = boot_flow ? &module.boot_partition() : user;
  std::vector<Region> regions;
  if (imx6) {
    // The SPL and the bootloader each end where the next region starts, so their sizes are
    // differences of start sectors; only the last of the three needs a size of its own.
    regions.push_back({"spl", boot, kImx6SplSector, kImx6BootloaderSector - kImx6SplSector});
    regions.push_back({"bootloader", boot, kImx6BootloaderSector, kImx6SplBootloaderSector - kImx6BootloaderSector});
    regions.push_back({"spl bootloader", boot, kImx6SplBootloaderSector, kImx6SplBootloaderBytes / kSector});
  } else {
    // The i.MX7 region's length reaches from a size to the config block's distance from the end:
    // with 8192 sectors and a distance of 1 it would be 8191. A partition no longer than that
    // distance gives length 0 instead of an unsigned wrap.
    const uint64_t size = module.boot_partition().size() / kSector;
    regions.push_back({"bootloader", &module.boot_partition(), layout.bootloaderSector,
                       size > layout.configBlockFromBootEnd ? size - layout.configBlockFromBootEnd : 0});
  }
  if (boot_flow) {
    const uint64_t size = module.boot_partition().size() / kSector;
    // The block is placed by its distance from the partition's end. The test keeps the subtraction
    // from wrapping; on a smaller partition there is no such region.
    if (size >= layout.configBlockFromBootEnd) {
      regions.push_back({"config block", &module.boot_partition(), size - layout.configBlockFromBootEnd,
                         layout.configBlockSectors});
    }
  } else {
    regions.push_back({"config block", user, layout.configBlockUserSector, layout.configBlockSectors});
  }
  // The registry copies lie back to back at the base, copy B one copy length after copy A. They
  // are separate regions, so a module whose copies diverge shows which one differs.
  regions.push_back({"registry copy A", user, base, kEmmcRegistryCopySectors});
  regions.push_back({"registry copy B", user, base + kEmmcRegistryCopySectors, kEmmcRegistryCopySectors});
  regions.push_back({"splash screen", user, base + layout.splashOffset, layout.splashSectors});
  // One sector less than the layout's OS area. The descriptor is a region of one sector by itself,
  // so a change in it is reported under its own name.
  regions.push_back({"os image", user, base + layout.osOffset, layout.osSectors - 1uLL});
  regions.push_back({"os descriptor", user, base + EmmcOsDescriptorOffset(layout), 1});
  return regions;
}

using Bytes = std::vector<uint8_t>;

// A region of a NAND module: its content, or why a reader finds none.
struct NandRegion {
  std::string name;
  // Null when the region could not be read or found; an empty vector is content of zero bytes,
  // which is something else to CompareContents.
  std::optional<Bytes> content;
  // Read only while content is null; it becomes the text in brackets of the reported difference.
  std::string why;
};

// Fails as a whole only when the pages cannot be opened or the block lists cannot be read. A
// single region without content stays in the list with its reason, so that the indexes of two
// modules still match.
std::optional<std::vector<NandRegion>> NandRegions(sim::Module& module, ReadFaults faults, std::string* error) {
  std::unique_ptr<NandPages> nand = NandPages::Open(module, error, faults);
  NandLists lists;
  if (!nand || !nand->Lists(&lists, error)) return std::nullopt;
  std::vector<NandRegion> regions;
  // Reads a block list as one run of bytes, asking for the full capacity of its blocks. With 3
  // blocks of 128 KiB that is 393216 bytes, so two lists of different length show up as a
  // difference in size.
  auto add = [&](std::string name, const std::vector<uint32_t>& blocks) {
    NandRegion region{std::move(name), {}, {}};
    region.content = nand->ListBytes(blocks, blocks.size() * nand->block_bytes(), &region.why);
    regions.push_back(std::move(region));
  };
  // A board of one copy names it "bootloader" already.
  const std::vector<NandPages::BootloaderCopy> copies = nand->BootloaderCopies();
  for (const NandPages::BootloaderCopy& copy : copies) {
    add(copies.size() == 1 ? std::string(copy.name) : std::string("bootloader ") + copy.name,
        nand->GoodBlocks(copy.first, copy.last));
  }
  const NandPages::ConfigSearch config = nand->FindConfigBlock();
  NandRegion config_region{"config block", {}, config.why};
  // Block 0 stands for no config block found. The region then keeps the reason of the search,
  // which was put into it above.
  if (config.block != 0) {
    config_region.content =
        nand->ListBytes({config.block}, kNandConfigMarkerBytes + kNandConfigDataBytes, &config_region.why);
  }
  regions.push_back(std::move(config_region));
  // The image and splash lists come from the same Lists call at the top, so both are read by one
  // state of the layout record.
  add("os image", lists.image);
  add("splash screen", lists.splash);
  NandRegion registry{"registry image", {}, {}};
  if (const auto image = nand->RegistryImage(&registry.why)) registry.content = Bytes(image->begin(), image->end());
  regions.push_back(std::move(registry));
  return regions;
}

// How two NAND regions differ, or null when they do not. Two regions that both lack content count
// as equal, even when their reasons differ; if one lacks it, the answer names that module and its
// reason.
std::optional<std::string> CompareContents(const NandRegion& a, const NandRegion& b) {
  if (!a.content || !b.content) {
    if (!a.content && !b.content) return std::nullopt;
    return std::string("none on the ") + (a.content ? "second (" + b.why : "first (" + a.why) + ")";
  }
  if (a.content->size() != b.content->size()) {
    return "sizes differ (" + std::to_string(a.content->size()) + " and " + std::to_string(b.content->size()) + " bytes)";
  }
  // The form of std::mismatch with three iterators does not check the second range's end, so the
  // size test above has to come first.
  const auto mismatch = std::mismatch(a.content->begin(), a.content->end(), b.content->begin());
  if (mismatch.first != a.content->end()) return "first at byte " + Hex(mismatch.first - a.content->begin());
  return std::nullopt;
}

// The first byte where the regions differ, counted from their start; null
// when they are equal. A region beyond a medium reads as unreadable.
std::optional<std::string> CompareRegions(const Region& a, const Region& b) {
  // A difference in size ends the comparison at once, because the loop below uses the length of a
  // for both regions.
  if (a.sectors != b.sectors) return "sizes differ";
  std::vector<uint8_t> left(kChunkBytes), right(kChunkBytes);
  const uint64_t bytes = a.sectors * kSector;
  for (uint64_t done = 0; done < bytes;) {
    // The last pass takes what is left: a region of 2049 sectors is 1049088 bytes, read as 1048576
    // and then 512.
    const size_t n = static_cast<size_t>(std::min(kChunkBytes, bytes - done));
    // The bounds test stands before the read, so a region past the medium's end is never asked of
    // the medium. Both sides are read before either result is judged; if both fail, the message
    // names the first.
    const bool left_read = a.sector * kSector + done + n <= a.medium->size() && a.medium->Read(a.sector * kSector + done, left.data(), n);
    const bool right_read = b.sector * kSector + done + n <= b.medium->size() && b.medium->Read(b.sector * kSector + done, right.data(), n);
    if (!left_read || !right_read) return std::string("unreadable on ") + (left_read ? "the second" : "the first");
    const auto mismatch = std::mismatch(left.begin(), left.begin() + n, right.begin());
    // The offset within the chunk is added to the bytes already done, which gives the offset from
    // the region's start, not the medium's.
    if (mismatch.first != left.begin() + n) return "first at byte " + Hex(done + (mismatch.first - left.begin()));
    done += n;
  }
  return std::nullopt;
}

// The host folder that stands for the module's USB stick.
constexpr char kUsbFolder[] = "USB HD";

// Every regular file under a module's files folder, by its path there; the
// USB stick's only with `usb`, since it is no part of the module.
std::map<std::string, fs::path> Files(const fs::path& root, bool usb) {
  std::map<std::string, fs::path> files;
  std::error_code error;
  // The overloads with an error code do not throw. A root that does not exist sets the error and
  // gives an empty map; a later error ends the walk with what was found so far.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    // Depth 0 limits this to the folder directly under the root; a folder of the same name deeper
    // down is walked as usual. The iterator must be told before its next increment, which would
    // otherwise enter the folder.
    if (!usb && it.depth() == 0 && it->path().filename() == kUsbFolder) {
      it.disable_recursion_pending();
    } else if (it->is_regular_file(error)) {
      // The key is relative to the root and written with forward slashes, so the same file has the
      // same key in both modules.
      files[fs::relative(it->path(), root).generic_string()] = it->path();
    }
  }
  return files;
}

// True when both files can be read to their end and hold the same bytes. A file that does not open
// counts as different.
bool SameContent(const fs::path& a, const fs::path& b) {
  std::error_code error;
  // A failed file_size returns the largest value, so one failure makes the sizes unequal; when
  // both fail the sizes match and the error code decides.
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  std::vector<char> l(kChunkBytes), r(kChunkBytes);
  while (left && right) {
    left.read(l.data(), static_cast<std::streamsize>(l.size()));
    right.read(r.data(), static_cast<std::streamsize>(r.size()));
    if (left.gcount() != right.gcount() || !std::equal(l.begin(), l.begin() + left.gcount(), r.begin())) return false;
  }
  // A last short or empty read sets eof on both streams. For files of exactly 1 MiB the first pass
  // fills the buffers and a second reads 0 bytes. A stream that stopped for another reason has no
  // eof, so the answer is false.
  return left.eof() && right.eof();
}

// The partition records of a module's stores, by "store/partition": type,
// sectors, mounted, folder. Read from a copy of its table, so that a
// module without one yet (the preset on first use) is left as it is.
std::optional<std::map<std::string, std::string>> Partitions(sim::Module& module, std::string* error) {
  std::error_code ec;
  // The process id keeps runs at the same time apart. Both modules of one run use the same path,
  // one after the other, so the folder is emptied before it is filled: a table left from the first
  // would be taken for the second's.
  const fs::path scratch = fs::temp_directory_path(ec) / ("nimbrel-diff-" + std::to_string(::getpid()));
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);
  // Without a table file the scratch folder stays empty, and the manager's preset is created there
  // and not in the module's folder.
  if (!ec && fs::exists(module.dir() / sim::StorageManager::kFile)) {
    fs::copy_file(module.dir() / sim::StorageManager::kFile, scratch / sim::StorageManager::kFile, ec);
  }
  std::unique_ptr<sim::StorageManager> storage =
      ec ? nullptr
         : sim::StorageManager::Open(scratch, module.config(), sim::LayoutFlashSizeMb(module.data_area()), error);
  if (ec) *error = scratch.string() + ": " + ec.message();
  std::optional<std::map<std::string, std::string>> records;
  if (storage) {
    // Makes the map exist even with no partition in it, so that null keeps meaning that the table
    // could not be opened.
    records.emplace();
    for (const sim::StoreState& store : storage->Stores()) {
      for (const sim::PartitionState& p : store.partitions) {
        (*records)[host::Utf16ToUtf8Replacing(store.device) + "/" + host::Utf16ToUtf8Replacing(p.name)] =
            "type " + Hex(p.type) + ", " + std::to_string(p.sectors) + " sectors, " +
            (p.mounted ? "mounted" : "dismounted") + " at " + host::Utf16ToUtf8Replacing(p.volume);
      }
    }
  }
  fs::remove_all(scratch, ec);
  return records;
}

}  // namespace

const char kDiffHelp[] =
    "usage: nimbrel-sim diff DIR1 DIR2 [--with-usb] [--json] [--no-faults]\n"
    "\n"
    "Compares two modules of one board by layout, not by raw offset. eMMC\n"
    "boards: region by region, each where its own module's boot flow puts it\n"
    "(SPL, bootloaders, config block, both registry copies, splash screen, OS\n"
    "image area and its descriptor). NAND boards: each region's content as a\n"
    "reader finds it (the bootloader copies' good blocks, the config block,\n"
    "the OS image and splash lists' data, the registry image), the pages read\n"
    "through the chip model with each module's read faults (bit flips, random\n"
    "flips); --no-faults leaves them out and compares the stored bytes.\n"
    "Every board: the partition records (type, sectors, mounted, folder) and\n"
    "the files of the volumes under the files folders (with --with-usb also\n"
    "those of the USB folder, \\USB HD). Prints one line for each region,\n"
    "partition or file that differs. DIR1 and DIR2 naming one module are\n"
    "equal. Exit 0 when they are equal, 1 when not, 2 on bad usage or an\n"
    "unreadable module. Example:\n"
    "  nimbrel-sim diff /tmp/m6 /tmp/m6-before\n";

// Opens both modules, gathers differences in the order regions, partitions, files, and prints them
// at the end. Bad usage and unreadable modules return early with nothing on stdout, so a reader of
// the JSON never gets half an object.
int RunDiff(const std::vector<std::string>& args) {
  bool json = false, no_faults = false, usb = false;
  // Each call takes one flag out of the list, and what remains must be the two folders. A
  // misspelled flag stays in the list and is counted as a folder.
  const std::vector<std::string> dirs =
      WithoutFlag(WithoutFlag(WithoutJsonFlag(args, &json), kNoFaultsFlag, &no_faults), "--with-usb", &usb);
  const ReadFaults faults = no_faults ? ReadFaults::kLeftOut : ReadFaults::kApplied;
  if (dirs.size() != 2) {
    std::fprintf(stderr, "nimbrel-sim: diff: expected DIR1 DIR2 (see 'nimbrel-sim diff --help')\n");
    return kExitUsage;
  }
  // One module opened twice would be refused as in use by this process.
  std::error_code not_same;
  // With the error code this returns false for a path that does not exist, so such a path goes on
  // to Module::Open, whose message is then printed.
  if (fs::equivalent(dirs[0], dirs[1], not_same)) {
    if (json) {
      std::printf("{\"equal\":true,\"differences\":[]}\n");
    } else {
      std::printf("%s and %s are the same module\n", dirs[0].c_str(), dirs[1].c_str());
    }
    return kExitEqual;
  }
  std::unique_ptr<sim::Module> modules[2];
  for (int i = 0; i < 2; ++i) {
    std::string error;
    modules[i] = sim::Module::Open(dirs[i], &error);
    if (!modules[i]) {
      std::fprintf(stderr, "nimbrel-sim: diff: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  // The names are C strings; the string view makes this compare their characters instead of their
  // addresses.
  if (std::string_view(modules[0]->board().name) != modules[1]->board().name) {
    std::fprintf(stderr, "nimbrel-sim: diff: the modules are of different boards (%s, %s)\n", modules[0]->board().name,
                 modules[1]->board().name);
    return kExitUsage;
  }
  std::vector<std::pair<std::string, std::string>> differences;  // what, how
  const sim::BoardLayout board_layout = modules[0]->board().layout;
  if (board_layout == sim::BoardLayout::kImx7Nand || board_layout == sim::BoardLayout::kVybridNand) {
    std::string error;
    const auto left = NandRegions(*modules[0], faults, &error);
    // The second module is read only after the first succeeded, so the error printed below is that
    // of the module that failed.
    const auto right = left ? NandRegions(*modules[1], faults, &error) : std::nullopt;
    if (!left || !right) {
      std::fprintf(stderr, "nimbrel-sim: diff: %s\n", error.c_str());
      return kExitUsage;
    }
    for (size_t i = 0; i < left->size() && i < right->size(); ++i) {
      if (auto how = CompareContents((*left)[i], (*right)[i])) differences.emplace_back("region " + (*left)[i].name, *how);
    }
  } else if (const auto left = Regions(*modules[0])) {
    // Not tested for null: the boards have the same name by now, so the second module is expected
    // to have regions whenever the first does. A board that is neither NAND nor eMMC skips both
    // branches and is compared by partitions and files alone.
    const auto right = Regions(*modules[1]);
    for (size_t i = 0; i < left->size() && i < right->size(); ++i) {
      if (auto how = CompareRegions((*left)[i], (*right)[i])) {
        differences.emplace_back(std::string("region ") + (*left)[i].name, *how);
      }
    }
  }
  std::optional<std::map<std::string, std::string>> partitions[2];
  for (int i = 0; i < 2; ++i) {
    std::string error;
    partitions[i] = Partitions(*modules[i], &error);
    if (!partitions[i]) {
      std::fprintf(stderr, "nimbrel-sim: diff: %s: %s\n", dirs[i].c_str(), error.c_str());
      return kExitUsage;
    }
  }
  // This pass finds the records missing from the second module and those that changed; the next
  // one needs to look only for names that the first lacks.
  for (const auto& [name, record] : *partitions[0]) {
    const auto other = partitions[1]->find(name);
    if (other == partitions[1]->end()) {
      differences.emplace_back("partition " + name, "only in the first");
    } else if (other->second != record) {
      differences.emplace_back("partition " + name, record + " against " + other->second);
    }
  }
  for (const auto& [name, record] : *partitions[1]) {
    if (!partitions[0]->count(name)) differences.emplace_back("partition " + name, "only in the second");
  }
  const auto files_left = Files(modules[0]->files_root(), usb);
  const auto files_right = Files(modules[1]->files_root(), usb);
  for (const auto& [name, path] : files_left) {
    const auto other = files_right.find(name);
    if (other == files_right.end()) {
      // The contents are read only for names found on both sides, which spares reading files that
      // are reported anyway.
      differences.emplace_back("file " + name, "only in the first");
    } else if (!SameContent(path, other->second)) {
      differences.emplace_back("file " + name, "content differs");
    }
  }
  for (const auto& [name, path] : files_right) {
    if (!files_left.count(name)) differences.emplace_back("file " + name, "only in the second");
  }
  if (json) {
    std::string items;
    for (const auto& [what, how] : differences) {
      // An item looks like {"what":"file a.txt","how":"only in the first"}; the comma goes before
      // every item but the first.
      items += (items.empty() ? "" : ",") + std::string("{\"what\":") + JsonString(what) + ",\"how\":" + JsonString(how) + "}";
    }
    std::printf("{\"equal\":%s,\"differences\":[%s]}\n", differences.empty() ? "true" : "false", items.c_str());
  } else {
    for (const auto& [what, how] : differences) std::printf("%s: %s\n", what.c_str(), how.c_str());
    if (differences.empty()) std::printf("the modules hold the same\n");
  }
  // A failed save is reported on stderr but leaves the exit code alone, which tells only whether
  // differences were found.
  for (auto& module : modules) {
    std::string error;
    if (!module->Save(&error)) std::fprintf(stderr, "nimbrel-sim: diff: %s\n", error.c_str());
  }
  return differences.empty() ? kExitEqual : kExitDiffers;
}

}  // namespace nimbrel::tools
