// What the regions of an eMMC module hold, read straight from its media in
// the layout the i.MX6 back end writes (src/update_imx6/imx6_layout.h). One
// line per region; nothing on the module changes.
#include "tools/inspect_command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "host/utf_convert.h"
#include "sim/module.h"
#include "sim/storage_manager.h"
#include "src/update_imx6/imx6_layout.h"
#include "src/common/lib_cmn_fn.h"

namespace nimbrel::tools {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr uint64_t kSector = 512;

// The SPL's image vector table and the boot data it points to.
constexpr uint32_t kIvtHeader = 0x402000D1;
constexpr uint32_t kIvtAddress = 0x907400;
constexpr uint32_t kImageLengthBeforeIvt = 0x400;
constexpr uint64_t kSplMaxBytes = (kImx6SplBootloaderSector - kImx6SplSector) * kSector;
// The legacy boot image header of the SPL-flow bootloader (big-endian fields).
constexpr uint32_t kLegacyMagic = 0x27051956;
constexpr size_t kLegacyNameOffset = 32;
constexpr size_t kLegacyNameBytes = 32;
// The stored splash block and the OS image descriptor.
constexpr uint32_t kSplashMagic = 0x43454345;  // "ECEC"
constexpr size_t kDescriptorSignatureOffset = 500;
constexpr char kDescriptorSignature[] = "06732754";
constexpr uint32_t kCompressedMarkerH = 0x57524F48;  // "HORW"
constexpr uint32_t kCompressedMarkerI = 0x57524F49;  // "IORW"

using Bytes = std::vector<uint8_t>;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Word(uint32_t value) { return nimbrel::sim::FormatHex32(value); }

bool AllZero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The media of the module and where the regions are on them.
struct Regions {
  sim::Module& module;
  bool boot_flow;      // the module boots from the boot partition
  uint64_t base;       // region base B, in sectors
  sim::Medium& boot_area;
  const char* boot_area_name;

  std::optional<Bytes> Read(sim::Medium& medium, uint64_t sector, uint64_t bytes) const {
    Bytes data(bytes);
    if (sector * kSector > medium.size() || bytes > medium.size() - sector * kSector ||
        !medium.Read(sector * kSector, data.data(), data.size())) {
      return std::nullopt;
    }
    return data;
  }
  std::string Place(const char* medium, uint64_t sector) const {
    return std::string(medium) + " sector " + Hex(sector);
  }
};

const char kUnreadable[] = "beyond the medium or unreadable";

std::string DescribeBootFlow(const Regions& r) {
  return r.boot_flow ? "boot partition (region base " + Hex(r.base) + ")"
                     : "user area (region base " + Hex(r.base) + ")";
}

std::string DescribeSpl(const Regions& r) {
  const std::string place = r.Place(r.boot_area_name, kImx6SplSector) + ": ";
  const auto spl = r.Read(r.boot_area, kImx6SplSector, kSplMaxBytes);
  if (!spl) return place + kUnreadable;
  const uint32_t header = Le32(spl->data());
  if (header != kIvtHeader) return place + "no i.MX vector table (first word " + Word(header) + ")";
  const uint32_t boot_data = Le32(spl->data() + 16);
  const uint64_t length_at = uint64_t{boot_data} - kIvtAddress + 4;
  if (boot_data < kIvtAddress || length_at + 4 > spl->size()) {
    return place + "i.MX vector table, boot data " + Word(boot_data) + " outside the SPL region";
  }
  const uint32_t image_length = Le32(spl->data() + length_at);
  const std::string text = place + "i.MX vector table, boot data " + Word(boot_data) + ", image length " +
                           Word(image_length);
  if (image_length <= kImageLengthBeforeIvt || image_length - kImageLengthBeforeIvt > kSplMaxBytes) {
    return text + " (no usable SPL length)";
  }
  return text + ", SPL " + std::to_string(image_length - kImageLengthBeforeIvt) + " bytes";
}

std::string DescribeBootloader(const Regions& r) {
  const std::string place = r.Place(r.boot_area_name, kImx6BootloaderSector) + ": ";
  const auto mark = r.Read(r.boot_area, 0, kSector);
  const auto image = r.Read(r.boot_area, kImx6BootloaderSector, kImx6BootloaderBytes);
  if (!mark || !image) return place + kUnreadable;
  uint64_t used = 0;
  for (size_t at = 0; at < image->size(); at += kSector) {
    const auto end = image->begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(at + kSector, image->size()));
    used += std::any_of(image->begin() + static_cast<std::ptrdiff_t>(at), end, [](uint8_t b) { return b != 0; });
  }
  const bool marked = std::equal(mark->begin(), mark->begin() + 7, "KAVOLIN");
  return place + std::to_string(used) + " of " + std::to_string(image->size() / kSector) +
         " sectors hold data; mark KAVOLIN at byte 0 " + (marked ? "present" : "absent");
}

std::string DescribeSplBootloader(const Regions& r) {
  const std::string place = r.Place(r.boot_area_name, kImx6SplBootloaderSector) + ": ";
  const auto header = r.Read(r.boot_area, kImx6SplBootloaderSector, kSector);
  if (!header) return place + kUnreadable;
  const uint32_t magic = Be32(header->data());
  if (magic != kLegacyMagic) return place + "no legacy image header (first word " + Word(Le32(header->data())) + ")";
  std::string name;
  for (size_t i = kLegacyNameOffset; i < kLegacyNameOffset + kLegacyNameBytes && (*header)[i] != 0; ++i) {
    const char c = static_cast<char>((*header)[i]);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return place + "legacy image '" + name + "', " + std::to_string(Be32(header->data() + 12)) + " data bytes";
}

std::string DescribeConfigBlock(const Regions& r) {
  uint64_t first = kImx6ConfigBlockUserSector;
  const char* medium_name = "user area";
  sim::Medium* medium = &r.module.user_area();
  if (r.boot_flow) {
    const uint64_t size = r.module.boot_partition().size() / kSector;
    if (size < kImx6ConfigBlockFromBootEnd) return "boot partition too small for the block";
    first = size - kImx6ConfigBlockFromBootEnd;
    medium_name = "boot partition";
    medium = &r.module.boot_partition();
  }
  const std::string place = r.Place(medium_name, first) + ": ";
  const auto block = r.Read(*medium, first, kImx6ConfigBlockSectors * kSector);
  if (!block) return place + kUnreadable;
  if (AllZero(*block)) return place + "blank";
  std::string hex, text;
  for (size_t i = 0; i < 16; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), "%02x", (*block)[i]);
    hex += (i == 0 ? "" : " ") + std::string(byte);
    const char c = static_cast<char>((*block)[i]);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return place + "header " + hex + " |" + text + "|";
}

std::string DescribeCopy(const Regions& r, uint64_t first) {
  const std::string place = r.Place("user area", first) + ": ";
  const auto sector = r.Read(r.module.user_area(), first, kSector);
  if (!sector) return place + kUnreadable;
  const uint32_t marker = Le32(sector->data());
  if (!EmmcRegistryCopyValid(kImx6EmmcLayout, sector->data())) return place + "invalid (marker " + Word(marker) + ")";
  return place + "marker " + (marker == kImx6RegistryMarkerA ? "GERK" : "HERK") + ", number " +
         std::to_string(Le32(sector->data() + 4));
}

std::string DescribeCopyA(const Regions& r) { return DescribeCopy(r, r.base); }
std::string DescribeCopyB(const Regions& r) { return DescribeCopy(r, r.base + kImx6RegistryCopySectors); }

std::string DescribeBackupChoice(const Regions& r) {
  const auto a = r.Read(r.module.user_area(), r.base, kSector);
  const auto b = r.Read(r.module.user_area(), r.base + kImx6RegistryCopySectors, kSector);
  if (!a || !b) return kUnreadable;
  return EmmcRegistryBackupTakesCopyB(kImx6EmmcLayout, a->data(), b->data()) ? "copy B" : "copy A";
}

std::string DescribeSplash(const Regions& r) {
  const uint64_t first = r.base + kImx6SplashOffset;
  const std::string place = r.Place("user area", first) + ": ";
  const auto header = r.Read(r.module.user_area(), first, kSector);
  if (!header) return place + kUnreadable;
  const uint32_t magic = Le32(header->data());
  if (magic != kSplashMagic) return place + "no splash block (first word " + Word(magic) + ")";
  const uint64_t width = Le32(header->data() + 4), height = Le32(header->data() + 8);
  const uint64_t bytes = 12 + width * height * 2;
  const bool fits = bytes <= uint64_t{kImx6SplashSectors} * kSector;
  return place + "splash block " + std::to_string(width) + " x " + std::to_string(height) + ", " +
         std::to_string(bytes) + " bytes" + (fits ? "" : " (larger than the area)");
}

std::string DescribeOsImage(const Regions& r) {
  const uint64_t first = r.base + kImx6OsOffset;
  const uint64_t descriptor = r.base + kImx6OsDescriptorOffset;
  const auto head = r.Read(r.module.user_area(), first, kSector);
  const auto sector = r.Read(r.module.user_area(), descriptor, kSector);
  if (!head || !sector) return r.Place("user area", first) + ": " + kUnreadable;
  std::string text = r.Place("user area", first) + ": ";
  const uint32_t marker = Le32(head->data());
  if (marker == kCompressedMarkerH || marker == kCompressedMarkerI) {
    text += std::string("compressed image header ") + (marker == kCompressedMarkerH ? "HORW" : "IORW") + ", image " +
            std::to_string(Le32(head->data() + 8)) + " bytes, splash " + std::to_string(Le32(head->data() + 12)) +
            " bytes; ";
  }
  text += "descriptor " + Hex(descriptor) + " ";
  if (!std::equal(kDescriptorSignature, kDescriptorSignature + 8, sector->begin() + kDescriptorSignatureOffset)) {
    return text + "has no BIN signature";
  }
  return text + "signature 06732754, image length " + std::to_string(Le32(sector->data() + 508)) + " bytes";
}

struct InspectRow {
  const char* label;
  std::string (*describe)(const Regions&);
};

// One row per region, in the order they lie on the eMMC; the storage
// manager's partitions and volumes follow them.
const InspectRow kRows[] = {
    {"boot flow:", DescribeBootFlow},
    {"spl:", DescribeSpl},
    {"bootloader:", DescribeBootloader},
    {"spl bootloader:", DescribeSplBootloader},
    {"config block:", DescribeConfigBlock},
    {"registry copy A:", DescribeCopyA},
    {"registry copy B:", DescribeCopyB},
    {"registry backup:", DescribeBackupChoice},
    {"splash screen:", DescribeSplash},
    {"os image:", DescribeOsImage},
};

// "partition:" lines: where each partition lies, its volume and what it holds.
bool PrintPartitions(const sim::Module& module) {
  std::string error;
  std::unique_ptr<sim::StorageManager> storage = sim::StorageManager::Open(module.dir(), module.config(), &error);
  if (!storage) {
    std::fprintf(stderr, "nimbrel-sim: inspect: %s\n", error.c_str());
    return false;
  }
  for (const sim::StoreState& store : storage->Stores()) {
    for (const sim::PartitionState& partition : store.partitions) {
      std::printf("%-20s%s %s: sectors 0x%llx..0x%llx, type 0x%02x, volume %s, %llu of %llu bytes used\n",
                  "partition:", host::Utf16ToUtf8Replacing(store.device).c_str(),
                  host::Utf16ToUtf8Replacing(partition.name).c_str(),
                  static_cast<unsigned long long>(partition.first_sector),
                  static_cast<unsigned long long>(partition.first_sector + partition.sectors - 1), partition.type,
                  host::Utf16ToUtf8Replacing(partition.volume).c_str(),
                  static_cast<unsigned long long>(storage->UsedBytes(partition)),
                  static_cast<unsigned long long>(partition.sectors * kSector));
    }
  }
  return true;
}

}  // namespace

const char kInspectHelp[] =
    "usage: nimbrel-sim inspect DIR\n"
    "\n"
    "Shows what each region of an eMMC module holds, as the i.MX6 back end\n"
    "lays them out: the SPL's vector table and length, the bootloader image\n"
    "and its mark, the SPL-flow bootloader's header, the config block's\n"
    "first bytes, both registry copies (marker and number) and the copy a\n"
    "backup would take, the splash screen block and the OS image descriptor,\n"
    "then each store's partitions with the volumes mounted on them.\n"
    "Sectors are 512 bytes. Nothing on the module changes.\n";

int RunInspect(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "nimbrel-sim: inspect: %s (see 'nimbrel-sim inspect --help')\n",
                 args.empty() ? "missing DIR" : ("unexpected argument '" + args[1] + "'").c_str());
    return kExitUsage;
  }
  std::string error;
  std::unique_ptr<sim::Module> module = sim::Module::Open(args[0], &error);
  if (!module) {
    std::fprintf(stderr, "nimbrel-sim: inspect: %s\n", error.c_str());
    return kExitFailure;
  }
  if (module->emmc() == nullptr) {
    std::fprintf(stderr, "nimbrel-sim: inspect: module %s has no eMMC\n", args[0].c_str());
    return kExitFailure;
  }
  const bool boot_flow = (module->config().boot_info_flags & kBootInfoFlagBootPartition) != 0;
  const Regions regions{*module, boot_flow, Imx6RegionBase(boot_flow),
                        boot_flow ? module->boot_partition() : module->user_area(),
                        boot_flow ? "boot partition" : "user area"};
  for (const InspectRow& row : kRows) std::printf("%-20s%s\n", row.label, row.describe(regions).c_str());
  return PrintPartitions(*module) ? kExitSuccess : kExitFailure;
}

}  // namespace nimbrel::tools
