// Whether an eMMC module's section holds what an update from a file would
// have put there, read straight from its media at the places of the back
// end's layout (emmc_layout.h). Nothing on the module changes.
#include "tools/verify_command.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "sim/module.h"
#include "src/common/lib_cmn_fn.h"
#include "src/update_imx6/emmc_layout.h"
#include "tools/bin_file.h"
#include "tools/lab_bytes.h"

namespace nimbrel::tools {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kExitEqual = 0;
constexpr int kExitDiffers = 1;
constexpr int kExitUsage = 2;
constexpr uint64_t kSector = 512;
constexpr size_t kDescriptorSignatureOffset = 500;
constexpr char kDescriptorSignature[] = "06732754";
constexpr size_t kDescriptorLengthOffset = 508;
constexpr size_t kSplashPixelOffset = 138;
constexpr size_t kSplashBlockHeaderBytes = 12;

// What was compared: the first difference, empty when all was equal.
struct Verdict {
  std::vector<std::string> compared;
  std::string difference;
};

// Compares `expected` with the user area from `offset` (bytes).
void Compare(sim::Medium& medium, uint64_t offset, const uint8_t* expected, size_t length, const std::string& what,
             Verdict* v) {
  if (!v->difference.empty()) return;
  Bytes held(length);
  if (offset > medium.size() || length > medium.size() - offset || !medium.Read(offset, held.data(), length)) {
    v->difference = what + ": beyond the medium or unreadable";
    return;
  }
  for (size_t i = 0; i < length; ++i) {
    if (held[i] != expected[i]) {
      v->difference = what + ": byte " + std::to_string(i) + " (user area offset " + Hex(offset + i) + ") is " +
                      Hex(held[i]) + ", the file has " + Hex(expected[i]);
      return;
    }
  }
  v->compared.push_back(what + ": " + std::to_string(length) + " bytes equal");
}

void VerifyBin(sim::Medium& user, uint64_t base, const EmmcLayout& layout, const Bytes& file, Verdict* v) {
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

// The stored block of a splash file: "ECEC", width, height and the pixels,
// from the raw form as it is or from the bitmap form's pixels.
void VerifySplash(sim::Medium& user, uint64_t base, const EmmcLayout& layout, const Bytes& file, Verdict* v) {
  Bytes block;
  if (file.size() >= kSplashBlockHeaderBytes && std::memcmp(file.data(), "ECEC", 4) == 0) {
    block = file;
  } else if (file.size() >= kSplashPixelOffset && (file[0] == 'K' || file[1] == 'V')) {
    const uint32_t width = Le32(&file[18]), height = Le32(&file[22]);
    block = {'E', 'C', 'E', 'C'};
    for (uint32_t value : {width, height}) {
      for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    const uint64_t pixels = uint64_t{width} * height * 2;
    if (pixels > file.size() - kSplashPixelOffset) {
      v->difference = "the splash bitmap ends before its last pixel";
      return;
    }
    block.insert(block.end(), file.begin() + kSplashPixelOffset, file.begin() + kSplashPixelOffset + pixels);
  } else {
    v->difference = "the file is no splash file";
    return;
  }
  Compare(user, (base + layout.splashOffset) * kSector, block.data(), block.size(), "splash block", v);
}

}  // namespace

const char kVerifyHelp[] =
    "usage: nimbrel-sim verify DIR SECTION FILE [--json]\n"
    "\n"
    "Says whether the eMMC module in DIR holds FILE's content in SECTION, read\n"
    "from its media where the back end keeps the section: os (a BIN image:\n"
    "every record's bytes and the image descriptor) or splashscreen (the block\n"
    "a raw or bitmap splash file makes). Exit 0 when it does, 1 when not, 2 on\n"
    "bad usage or an unreadable module. Example:\n"
    "  nimbrel-sim verify /tmp/m6 os nk.bin\n";

int RunVerify(const std::vector<std::string>& args) {
  std::vector<std::string> plain;
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else {
      plain.push_back(arg);
    }
  }
  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "nimbrel-sim: verify: %s (see 'nimbrel-sim verify --help')\n", message.c_str());
    return kExitUsage;
  };
  if (plain.size() != 3) return usage("expected DIR SECTION FILE");
  const std::string& section = plain[1];
  if (section != "os" && section != "splashscreen") return usage("'" + section + "' is not a section verify reads (os, splashscreen)");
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
  const EmmcLayout* layout = board_layout == sim::BoardLayout::kImx6Emmc   ? &kImx6EmmcLayout
                             : board_layout == sim::BoardLayout::kImx7Emmc ? &kImx7EmmcLayout
                                                                           : nullptr;
  if (layout == nullptr || module->config().emmc_user_sectors == 0) {
    std::fprintf(stderr, "nimbrel-sim: verify: the %s board keeps no sections verify reads\n", module->board().name);
    return kExitUsage;
  }
  const bool boot_flow = (module->config().boot_info_flags & kBootInfoFlagBootPartition) != 0;
  const uint64_t base = EmmcRegionBase(*layout, boot_flow);
  Verdict v;
  if (section == "os") {
    VerifyBin(module->user_area(), base, *layout, file, &v);
  } else {
    VerifySplash(module->user_area(), base, *layout, file, &v);
  }
  const bool equal = v.difference.empty();
  if (json) {
    std::printf("{\"section\":\"%s\",\"equal\":%s,\"difference\":\"%s\"}\n", section.c_str(), equal ? "true" : "false",
                v.difference.c_str());
  } else {
    for (const std::string& line : v.compared) std::printf("  %s\n", line.c_str());
    std::printf("%s\n", equal ? ("the " + section + " section holds " + plain[2]).c_str()
                              : ("differs: " + v.difference).c_str());
  }
  if (!module->Save(&error)) std::fprintf(stderr, "nimbrel-sim: verify: %s\n", error.c_str());
  return equal ? kExitEqual : kExitDiffers;
}

}  // namespace nimbrel::tools
