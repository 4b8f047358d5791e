// BIN OS image updates of the NAND modules as whole processes, what a user
// waits for: `nimbrel --module M '/u os,bin,FILE'` (the module opened, the
// image read, the pages encoded and programmed, the module saved), against
// an anchor process that writes the byte-identical raw pages itself:
//   - i.MX7, 100 MiB: each page's 10 metadata bytes and data put together
//     as the NAND driver does (bad-block byte swapped into the metadata),
//     the BCH engine model's code words (sim::BchEngine::EncodeCodeWords);
//   - Vybrid, 50 MiB: the page the flash driver model programs
//     (sim::VybridFlashDriver::EncodePage).
// The anchor (this program run as `--anchor imx7|vybrid FLAT TARGET PAGES`)
// reads the flat image bytes a block at a time, builds the block's raw
// pages, stores them inverted as the medium does, one pwrite per block into
// a fresh sparse medium file (erased blocks are holes there too), then one
// fdatasync. Before timing, the bench checks that the anchor's blocks are
// the very blocks the update programmed and counts their pages.
// Runs are interleaved; the figures are medians and the ratio is the
// anchor's time / the update's (above 1 the update is faster).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_module.h"
#include "bench_timing.h"
#include "bin_image_file.h"
#include "sim/board.h"
#include "sim/memory_medium.h"
#include "sim/nand/bch_engine.h"
#include "sim/nand/bch_layout.h"
#include "sim/nand/nand_chip.h"
#include "sim/vybrid/flash_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbrel;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kPagesPerBlock = 64;
constexpr uint32_t kDataBytes = 2048;
constexpr int kRounds = 21;

// Where the i.MX7 NAND driver moves the data byte that lies on the factory
// bad-block marker: into metadata byte 0, the marker's place left 0xFF.
constexpr uint32_t kImx7MarkerSwapByte = 1999;
constexpr uint32_t kImx7MetadataBytes = 10;

// The Vybrid module's part.
constexpr sim::FlashGeometry kVybridPage = {1, kPagesPerBlock, kDataBytes, 64};

struct Target {
  const char* name;
  sim::ModuleConfig config;
  uint32_t image_mib;
  uint32_t raw_page_bytes;
};

// Builds the raw page (not inverted) that programming `data` leaves.
using PageBuilder = std::function<void(const uint8_t* data, uint8_t* raw)>;

PageBuilder Imx7Pages() {
  return [layout = sim::BchLayout::Default()](const uint8_t* data, uint8_t* raw) {
    uint8_t payload[kDataBytes];
    uint8_t metadata[kImx7MetadataBytes];
    std::memcpy(payload, data, kDataBytes);
    std::memset(metadata, 0xFF, sizeof metadata);
    metadata[0] = payload[kImx7MarkerSwapByte];
    payload[kImx7MarkerSwapByte] = 0xFF;
    sim::BchEngine::EncodeCodeWords(layout, payload, metadata, raw);
  };
}

PageBuilder VybridPages() {
  // The driver model's encoder over a one-block medium it never touches here.
  auto medium = std::make_shared<sim::MemoryMedium>(uint64_t{kPagesPerBlock} * kVybridPage.page_bytes());
  auto driver = std::make_shared<sim::VybridFlashDriver>(*medium, kVybridPage, sim::FlashDriverFaults{});
  return [medium, driver](const uint8_t* data, uint8_t* raw) {
    uint8_t buffer[kDataBytes + 64];
    std::memcpy(buffer, data, kDataBytes);
    std::memset(buffer + kDataBytes, 0xFF, sizeof buffer - kDataBytes);
    driver->EncodePage(buffer, raw);
  };
}

int Anchor(const std::string& kind, const char* flat, const char* target, uint32_t pages) {
  const PageBuilder build = kind == "imx7" ? Imx7Pages() : VybridPages();
  const uint32_t raw_page_bytes = kind == "imx7" ? sim::NandChip::kPageBytes : kVybridPage.page_bytes();
  const int in = open(flat, O_RDONLY | O_CLOEXEC);
  const int out = open(target, O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) return 1;
  std::vector<uint8_t> data(size_t{kPagesPerBlock} * kDataBytes);
  std::vector<uint8_t> block(size_t{kPagesPerBlock} * raw_page_bytes);
  for (uint32_t first = 0; first < pages; first += kPagesPerBlock) {
    const uint32_t count = std::min(kPagesPerBlock, pages - first);
    const size_t data_bytes = size_t{count} * kDataBytes;
    if (pread(in, data.data(), data_bytes, off_t{first} * kDataBytes) != static_cast<ssize_t>(data_bytes)) return 1;
    for (uint32_t p = 0; p < count; ++p) {
      uint8_t* raw = block.data() + size_t{p} * raw_page_bytes;
      build(data.data() + size_t{p} * kDataBytes, raw);
      for (uint32_t i = 0; i < raw_page_bytes; ++i) raw[i] = static_cast<uint8_t>(~raw[i]);
    }
    const size_t raw_bytes = size_t{count} * raw_page_bytes;
    const off_t at = off_t{first} * raw_page_bytes;
    if (pwrite(out, block.data(), raw_bytes, at) != static_cast<ssize_t>(raw_bytes)) return 1;
  }
  const bool synced = fdatasync(out) == 0;
  close(in);
  close(out);
  return synced ? 0 : 1;
}

// Every block of a medium file that holds a programmed page (stored
// inverted: erased bytes are zeros), by number, with its bytes.
struct Blocks {
  std::vector<std::pair<uint64_t, std::string>> programmed;
  uint64_t pages = 0;  // programmed pages in them
};

Blocks ProgrammedBlocks(const std::string& path, uint32_t raw_page_bytes) {
  Blocks blocks;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return blocks;
  const uint64_t block_bytes = uint64_t{kPagesPerBlock} * raw_page_bytes;
  std::string bytes(block_bytes, '\0');
  for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0;) {
    const uint64_t number = static_cast<uint64_t>(data) / block_bytes;
    const ssize_t n = pread(fd, bytes.data(), block_bytes, static_cast<off_t>(number * block_bytes));
    if (n <= 0) break;
    bool any = false;
    for (uint32_t p = 0; p < kPagesPerBlock && (p + 1) * raw_page_bytes <= static_cast<size_t>(n); ++p) {
      const std::string_view page(bytes.data() + size_t{p} * raw_page_bytes, raw_page_bytes);
      if (page.find_first_not_of('\0') == std::string_view::npos) continue;
      any = true;
      ++blocks.pages;
    }
    if (any) blocks.programmed.emplace_back(number, bytes.substr(0, static_cast<size_t>(n)));
    data = lseek(fd, static_cast<off_t>((number + 1) * block_bytes), SEEK_DATA);
  }
  close(fd);
  return blocks;
}

// The blocks of `after` that `before` did not hold as they are now.
Blocks Changed(const Blocks& before, const Blocks& after, uint32_t raw_page_bytes) {
  Blocks changed;
  for (const auto& block : after.programmed) {
    const bool same = std::any_of(before.programmed.begin(), before.programmed.end(),
                                  [&](const auto& old) { return old.first == block.first && old.second == block.second; });
    if (same) continue;
    changed.programmed.push_back(block);
    for (uint32_t p = 0; p < kPagesPerBlock; ++p) {
      const std::string_view page(block.second.data() + size_t{p} * raw_page_bytes, raw_page_bytes);
      if (page.find_first_not_of('\0') != std::string_view::npos) ++changed.pages;
    }
  }
  return changed;
}

std::vector<std::string> Contents(const Blocks& blocks) {
  std::vector<std::string> contents;
  for (const auto& block : blocks.programmed) contents.push_back(block.second);
  std::sort(contents.begin(), contents.end());
  return contents;
}

bool MakeSparse(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Runs one target's bench; false when a run fails or the pages differ.
bool RunTarget(const Target& target, const std::string& self) {
  const bench::BenchModule bench_module(target.config);
  const fs::path& module = bench_module.dir();
  const uint32_t image_bytes = target.image_mib * kMiB;
  const fs::path bin = module / sim::Module::kFilesDir / "USB HD" / "IMAGES" / "nk.bin";
  const std::string flat = (bench_module.temp() / "flat.img").string();
  const std::string anchor_medium = (bench_module.temp() / "anchor-nand.img").string();
  fs::create_directories(bin.parent_path());
  if (!bench::WriteBinFile(bin.string(), image_bytes) || !bench::WriteFlatFile(flat, image_bytes)) {
    std::fprintf(stderr, "cannot write the image files\n");
    return false;
  }
  const std::string medium = (module / sim::DescribeMedium(sim::MediumKind::kNand).file).string();
  const uint64_t medium_bytes = fs::file_size(medium);
  const uint32_t pages = image_bytes / kDataBytes;

  const std::vector<std::string> update = {NIMBREL_BINARY, "--module", module.string(), "--ui", "text",
                                           "/u os,bin,\\USB HD\\IMAGES\\nk.bin"};
  const std::vector<std::string> anchor = {self, "--anchor", target.name, flat, anchor_medium, std::to_string(pages)};
  // The update ends with the module's reset: exit code 1.
  const auto update_ok = [](int code) { return code == 1; };

  // The first update on the fresh module and the first anchor run, compared
  // block by block: every block the anchor wrote is one the update
  // programmed (the first update may program more: the i.MX7 driver writes
  // its bad-block tables then).
  const Blocks before = ProgrammedBlocks(medium, target.raw_page_bytes);
  if (!update_ok(bench::RunQuiet(update)) || !MakeSparse(anchor_medium, medium_bytes) ||
      bench::RunQuiet(anchor) != 0) {
    std::fprintf(stderr, "%s: the first update or anchor run failed\n", target.name);
    return false;
  }
  const Blocks written = Changed(before, ProgrammedBlocks(medium, target.raw_page_bytes), target.raw_page_bytes);
  const Blocks anchored = ProgrammedBlocks(anchor_medium, target.raw_page_bytes);
  const std::vector<std::string> ours = Contents(written);
  const std::vector<std::string> theirs = Contents(anchored);
  if (anchored.pages != pages || !std::includes(ours.begin(), ours.end(), theirs.begin(), theirs.end())) {
    std::fprintf(stderr,
                 "%s: the anchor's pages are not the update's (update: %llu pages in %zu blocks, anchor: %llu in "
                 "%zu)\n",
                 target.name, static_cast<unsigned long long>(written.pages), written.programmed.size(),
                 static_cast<unsigned long long>(anchored.pages), anchored.programmed.size());
    return false;
  }

  int update_code = 1, anchor_code = 0;
  const std::vector<double> medians = bench::InterleavedMedians(
      kRounds,
      {[&] { update_code = update_ok(update_code) ? bench::RunQuiet(update) : update_code; },
       [&] { anchor_code = anchor_code == 0 ? bench::RunQuiet(anchor) : anchor_code; }},
      [&](size_t work) {
        if (work == 1 && !MakeSparse(anchor_medium, medium_bytes)) anchor_code = -1;
      });
  if (!update_ok(update_code) || anchor_code != 0) {
    std::fprintf(stderr, "%s: a run failed (nimbrel exit %d, anchor %d)\n", target.name, update_code, anchor_code);
    return false;
  }
  std::printf("%s NAND BIN OS image update, %u MiB (%u pages in %zu blocks, the update's byte for byte; its first "
              "run programmed %llu pages), whole processes, medians of %d interleaved runs:\n",
              target.name, target.image_mib, pages, anchored.programmed.size(),
              static_cast<unsigned long long>(written.pages), kRounds);
  std::printf("  nimbrel /u os,bin:                       %.3f s  %.0f MiB/s\n", medians[0],
              target.image_mib / medians[0]);
  std::printf("  anchor (encode, pwrite a block, fdatasync): %.3f s  %.0f MiB/s\n", medians[1],
              target.image_mib / medians[1]);
  std::printf("  ratio (anchor / nimbrel) %.2f  (aim: 0.9 or more)\n", medians[1] / medians[0]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--anchor") {
    return Anchor(argv[2], argv[3], argv[4], static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0)));
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const Target targets[] = {
      {"imx7", sim::PresetConfig(sim::SocKind::kImx7, sim::StorageKind::kNand), 100, sim::NandChip::kPageBytes},
      {"vybrid", sim::PresetConfig(sim::SocKind::kVybrid, sim::StorageKind::kNand), 50, kVybridPage.page_bytes()},
  };
  bool ok = true;
  for (const Target& target : targets) {
    if (argc == 2 && target.name != std::string(argv[1])) continue;
    ok = RunTarget(target, self) && ok;
  }
  return ok ? 0 : 1;
}
