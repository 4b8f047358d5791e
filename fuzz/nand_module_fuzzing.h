// What the NAND-board fuzz targets share: one simulated i.MX7 NAND or Vybrid
// module for the whole run, brought back before each input to the state
// the target set up; the input's patches to the pages the module reads at
// bring-up; and the library runs over it.
//
// A patch is a record of the input:
//
//   u8   region (its low bits, modulo the board's region count: the last
//        region is the layout record in the BSP data area); bit 7: raw
//   u16  page index in the region: block first + (index / 64) % blocks,
//        page index % 64 (ignored for the record)
//   u16  byte offset in the page (or record), modulo its size
//   u8   byte count; then the bytes, cut at the page's (or record's) end
//
// A raw patch changes the page's stored bytes (spare, ECC parity and
// bad-block marker included); any other rewrites the page as the chip's
// user would program it (the i.MX7 kernel's ECC pages, the Vybrid driver's
// corrected pages) with the patch laid over what the page read before, the
// rest of its block kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "ce/windows.h"
#include "fuzz_module.h"
#include "host/services.h"
#include "sim/board.h"
#include "sim/module_config.h"
#include "sim/nand/kernel_nand.h"
#include "sim/nand/nand_chip.h"
#include "sim/vybrid/flash_driver.h"
#include "src/updatelib/update_lib.h"
#include "tests/update_imx6/bin_image_builder.h"

namespace nimbrel::fuzzing {

struct BlockRange {
  uint32_t first;
  uint32_t count;
};

class NandModuleFuzzing {
 public:
  static constexpr uint32_t kRecordOffset = 0x10;  // of the layout record in the BSP data area
  static constexpr size_t kPatchHeaderBytes = 6;
  static constexpr size_t kMostPatches = 16;
  static constexpr const char16_t* kBackupFile = u"\\USB HD\\IMAGES\\backup";
  static constexpr const char16_t* kOsFile = u"\\USB HD\\IMAGES\\os.bin";
  static constexpr const char16_t* kSplashFile = u"\\USB HD\\IMAGES\\splash.kv";
  static constexpr const char16_t* kConfigFile = u"\\USB HD\\IMAGES\\config.bin";
  static constexpr const char16_t* kBootloaderFile = u"\\USB HD\\IMAGES\\boot.bin";

  explicit NandModuleFuzzing(sim::SocKind soc)
      : module_(sim::PresetConfig(soc, sim::StorageKind::kNand)), regions_(Regions(soc)) {
    // The files the runs write from: each small, the OS image of one record
    // (one window).
    std::vector<uint8_t> os(3000);
    for (size_t i = 0; i < os.size(); ++i) os[i] = static_cast<uint8_t>(i * 7 + 1);
    PutFile("os.bin", testing::BuildBinImage(0x80200000, 3000, {{0x80200000, os}}));
    std::vector<uint8_t> splash(138, 0);  // an 8 x 4 RGB565 bitmap, "KV" for "BM"
    auto put32 = [&splash](size_t at, uint32_t v) { std::memcpy(splash.data() + at, &v, 4); };
    splash[0] = 'K';
    splash[1] = 'V';
    put32(10, 138);
    put32(14, 124);
    put32(18, 8);
    put32(22, 4);
    splash[26] = 1;
    splash[28] = 16;
    put32(30, 3);
    splash.resize(138 + 8 * 4 * 2, 0x5A);
    PutFile("splash.kv", splash);
    std::vector<uint8_t> config(16 + 8192, 0x5A);
    std::memcpy(config.data(), "KAVOLINCONFIGBLK", 16);
    PutFile("config.bin", config);
    PutFile("boot.bin", std::vector<uint8_t>(5000, 0xA5));
    // The runs do not wait: a pause costs the fuzzer time and changes
    // nothing in the simulation.
    host::CurrentServices().sleep = [](DWORD) {};
    // The first bring-up leaves what every later one finds (a bad-block
    // table among it).
    UpdateLibHandle lib = UpdateLib_Open();
    testing::Require(lib != nullptr, "the library does not open on the fresh module");
    UpdateLib_Close(lib);
    module_.Checkpoint();
  }

  FuzzModule& module() { return module_; }
  sim::Module& sim() { return module_.module(); }

  // Applies the patches at the start of the input; returns what follows them
  // (a target may read more from it).
  std::span<const uint8_t> Patch(std::span<const uint8_t> input) {
    for (size_t n = 0; n < kMostPatches && input.size() >= kPatchHeaderBytes; ++n) {
      const uint8_t selector = input[0];
      const uint32_t index = input[1] | input[2] << 8;
      const uint32_t offset = input[3] | input[4] << 8;
      const size_t count = std::min<size_t>(input[5], input.size() - kPatchHeaderBytes);
      const std::span<const uint8_t> bytes = input.subspan(kPatchHeaderBytes, count);
      input = input.subspan(kPatchHeaderBytes + count);
      const uint32_t region = (selector & 0x7F) % (regions_.size() + 1);
      if (region == regions_.size()) {
        PatchRecord(offset, bytes);
        continue;
      }
      const BlockRange& range = regions_[region];
      const uint32_t block = range.first + (index / kPagesPerBlock) % range.count;
      const uint32_t page = block * kPagesPerBlock + index % kPagesPerBlock;
      if (selector & 0x80) {
        PatchRaw(page, offset, bytes);
      } else {
        PatchProgrammed(block, page, offset, bytes);
      }
    }
    return input;
  }

  // The input's patches on the module as the target set it up, then the
  // bring-up, every backup and an OS update.
  void BringUpAndRun(std::span<const uint8_t> input) {
    module_.Reset();
    Patch(input);
    UpdateLibHandle lib = UpdateLib_Open();
    if (lib == nullptr) return;
    BackUpAndUpdate(lib);
    UpdateLib_Close(lib);
  }

  // Sets the library's parameters for one section and runs an update or a
  // backup of it.
  static BOOL Run(UpdateLibHandle lib, const char16_t* section, const char16_t* format, const char16_t* file,
                  bool update) {
    UpdateLib_SetParamString(lib, u"sections", section);
    UpdateLib_SetParamString(lib, u"format", format);
    UpdateLib_SetParamString(lib, u"filename", file);
    return update ? UpdateLib_Update(lib) : UpdateLib_Backup(lib);
  }

  // The input's first byte chooses a writer (OS image from a BIN file,
  // splash screen, config block, bootloader); the rest is its file, which
  // goes through it on a library opened for the input. A BIN header that
  // names more than one window is passed over: the target stays fast.
  void WriteFile(std::span<const uint8_t> input) {
    static constexpr struct {
      const char16_t* section;
      const char16_t* format;
    } kWriters[] = {{u"os", u"bin"}, {u"splashscreen", u"raw"}, {u"configblock", u"raw"}, {u"bootloader", u"raw"}};
    if (input.empty()) return;
    const auto& writer = kWriters[input[0] % std::size(kWriters)];
    const std::span<const uint8_t> file = input.subspan(1);
    if (writer.section == kWriters[0].section && file.size() >= 15 && std::memcmp(file.data(), "B000FF\n", 7) == 0 &&
        (file[11] | file[12] << 8 | file[13] << 16 | static_cast<uint32_t>(file[14]) << 24) > kOneWindow) {
      return;
    }
    module_.Reset();
    module_.WriteFile("USB HD/IMAGES/input", file.data(), file.size());
    UpdateLibHandle lib = UpdateLib_Open();
    testing::Require(lib != nullptr, "the library does not open");
    const BOOL written = Run(lib, writer.section, writer.format, u"\\USB HD\\IMAGES\\input", true);
    // A config block written from a file that carries the marker is found
    // again: its backup is the record as the file gave it (on the Vybrid,
    // in whole pages: the rest of the last page erased).
    if (written && writer.section == kWriters[2].section && file.size() >= kConfigRecordBytes &&
        std::memcmp(file.data(), "KAVOLINCONFIGBLK", 16) == 0) {
      testing::Require(Run(lib, u"configblock", u"raw", kBackupFile, false), "the config block written is not found");
      std::ifstream backup(sim().files_root() / "USB HD/IMAGES/backup", std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(backup)), std::istreambuf_iterator<char>());
      testing::Require(bytes.size() >= kConfigRecordBytes &&
                           std::memcmp(bytes.data(), file.data(), kConfigRecordBytes) == 0 &&
                           std::all_of(bytes.begin() + kConfigRecordBytes, bytes.end(), [](char b) { return b == '\xFF'; }),
                       "the config block read back is not the one written");
    }
    UpdateLib_Close(lib);
  }

  // Every backup of the board and an OS update, on an open library.
  static void BackUpAndUpdate(UpdateLibHandle lib) {
    for (const char16_t* section : {u"registry", u"configblock", u"filesystem"}) {
      Run(lib, section, u"raw", kBackupFile, false);
    }
    Run(lib, u"os", u"bin", kOsFile, true);
  }

 private:
  static constexpr uint32_t kPagesPerBlock = 64;
  static constexpr uint32_t kOneWindow = 5 * 1024 * 1024;
  static constexpr size_t kConfigRecordBytes = 16 + 8192;  // the marker and the data

  void PutFile(const char* name, const std::vector<uint8_t>& bytes) {
    module_.WriteFile(std::string("USB HD/IMAGES/") + name, bytes.data(), bytes.size());
  }
  // The blocks a module reads at bring-up and in its runs. i.MX7: the
  // bad-block table's blocks 0-3, the bootloader copies, the config-block
  // area, the kernel's first registry blocks, the top of the allocation
  // area; Vybrid: the bootloader blocks, the config-block area, the top of
  // the raw region (N is 512 on a new module) with the kernel's registry.
  static std::vector<BlockRange> Regions(sim::SocKind soc) {
    if (soc == sim::SocKind::kVybrid) return {{0, 5}, {5, 5}, {499, 14}};
    return {{0, 4}, {4, 24}, {28, 5}, {33, 8}, {4088, 8}};
  }
  sim::Medium& nand() { return *sim().medium(sim::MediumKind::kNand); }
  uint32_t RawPageBytes() { return sim().config().nand_data_bytes + sim().config().nand_spare_bytes; }

  void PatchRecord(uint32_t offset, std::span<const uint8_t> bytes) {
    const uint32_t size = sim().flash_driver() != nullptr ? 1236 : 2936;
    offset %= size;
    const size_t count = std::min<size_t>(bytes.size(), size - offset);
    testing::Require(sim().data_area().Write(kRecordOffset + offset, bytes.data(), count), "cannot patch the record");
  }

  // The stored page, inverted as the medium keeps it.
  void PatchRaw(uint32_t page, uint32_t offset, std::span<const uint8_t> bytes) {
    if (sim().flash_driver() != nullptr) testing::Require(sim().flash_driver()->Release(), "cannot release");
    const uint32_t page_bytes = RawPageBytes();
    offset %= page_bytes;
    std::vector<uint8_t> stored(std::min<size_t>(bytes.size(), page_bytes - offset));
    const uint64_t at = uint64_t{page} * page_bytes + offset;
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(~bytes[i]);
    testing::Require(nand().Write(at, stored.data(), stored.size()), "cannot patch a raw page");
  }

  // The block's pages as programmed data, the patch laid over one of them.
  void PatchProgrammed(uint32_t block, uint32_t patched, uint32_t offset, std::span<const uint8_t> bytes) {
    sim::VybridFlashDriver* driver = sim().flash_driver();
    if (driver != nullptr) {
      // The driver's corrected pages: data and spare.
      const uint32_t page_bytes = RawPageBytes();
      const auto pages = PatchedBlock(block, patched, offset, bytes, page_bytes,
                                      [driver](uint32_t page, uint8_t* data) { return driver->ReadPage(page, data); });
      testing::Require(driver->EraseRaw(block), "cannot erase a block");
      std::vector<uint8_t> raw(page_bytes);
      for (uint32_t p = 0; p < kPagesPerBlock; ++p) {
        if (pages[p].empty()) continue;
        driver->EncodePage(pages[p].data(), raw.data());
        testing::Require(driver->ProgramRaw(block * kPagesPerBlock + p, 0, raw.data(), page_bytes),
                         "cannot program a page");
      }
      return;
    }
    // The kernel's ECC pages: data bytes.
    sim::KernelNand kernel(module_.fixture().session().nand()->chip());
    const auto pages = PatchedBlock(block, patched, offset, bytes, sim::NandChip::kDataBytes,
                                    [&kernel](uint32_t page, uint8_t* data) { return kernel.ReadPage(page, data); });
    testing::Require(kernel.EraseBlock(block), "cannot erase a block");
    for (uint32_t p = 0; p < kPagesPerBlock; ++p) {
      if (pages[p].empty()) continue;
      testing::Require(kernel.ProgramPage(block * kPagesPerBlock + p, pages[p].data()), "cannot program a page");
    }
  }

  // What the block's pages read (an unreadable page as erased), the patch
  // laid over page `patched`; an erased page that is not patched is left
  // empty: it stays erased.
  template <typename Read>
  static std::vector<std::vector<uint8_t>> PatchedBlock(uint32_t block, uint32_t patched, uint32_t offset,
                                                        std::span<const uint8_t> bytes, uint32_t page_bytes,
                                                        Read read) {
    std::vector<std::vector<uint8_t>> pages(kPagesPerBlock);
    for (uint32_t p = 0; p < kPagesPerBlock; ++p) {
      const uint32_t page = block * kPagesPerBlock + p;
      std::vector<uint8_t> data(page_bytes, 0xFF);
      if (!read(page, data.data())) std::fill(data.begin(), data.end(), 0xFF);
      if (page == patched) {
        offset %= page_bytes;
        std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), page_bytes - offset), data.begin() + offset);
      }
      if (page == patched || !std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xFF; })) {
        pages[p] = std::move(data);
      }
    }
    return pages;
  }

  FuzzModule module_;
  std::vector<BlockRange> regions_;
};

}  // namespace nimbrel::fuzzing

// The two entry points of a target that runs `method` of one
// NandModuleFuzzing on the board of `soc` for each input. The module is
// never freed: the services it installed outlive the entry points.
#define NIMBREL_NAND_MODULE_FUZZ_TARGET(soc, method)                                     \
  namespace {                                                                           \
  nimbrel::fuzzing::NandModuleFuzzing* g_fuzzing = nullptr;                             \
  }                                                                                     \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                  \
    g_fuzzing = new nimbrel::fuzzing::NandModuleFuzzing(soc);                           \
    return 0;                                                                           \
  }                                                                                     \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {             \
    g_fuzzing->method({data, size});                                                    \
    return 0;                                                                           \
  }
