// Fault loops over every i.MX6 writer in both boot flows: from a module whose
// every region holds a valid older image, a power cut (and, separately, a
// refused request) at each write request in turn. After every run nothing
// outside the writer's own regions has changed, a region whose header looks
// valid holds all of its old or all of its new data, and a completed run
// leaves exactly what an undisturbed one does.
//
// ctest takes a bounded number of fault points per writer;
// scripts/power-cut-sweeps lifts the bound (NIMBREL_SWEEP_ALL=1).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bin_image_builder.h"
#include "fault_sweep.h"
#include "imx6_handler_fixture.h"
#include "medium_snapshot.h"
#include "src/update_imx6/imx6_layout.h"

namespace nimbrel::testing {
namespace {

// Runs each row of the Writers() table in both boot flows against a simulated module, using named
// sector ranges to judge the result. The fixture lays down the older images and snapshots both
// media. Sweep() then makes one run without a fault to obtain the final snapshot, and only after
// that hands restore, run and check callbacks to RunFaultSweep(). Check() compares the media with
// the two snapshots by range name, so the names in the writers' own lists and claims must match
// those from UserRanges() and BootRanges().
constexpr uint64_t kBoundedPoints = 12;
constexpr uint64_t kUserSectors = 0x4B000;  // the OS image area of either flow and a margin
// The boot flow's config block is placed from the end of the partition: here it starts at 8192 -
// 0x7F = 8065 and stops before the last sector, 8191.
constexpr uint64_t kBootSectors = 8192;

enum class Area { kUser, kBoot };

// A header that makes a region look valid, and the regions whose data it
// vouches for.
struct Claim {
  std::string what;
  Area area;
  uint64_t sector;
  // Receives exactly one sector, read at `sector` of `area`; it must not look beyond that.
  std::function<bool(const Bytes& sector)> looksValid;
  // These ranges have to be in the same state together, all old or all new, whenever looksValid
  // accepts the header.
  std::vector<std::string> covers;
};

// One row of the sweep table. A writer without input has an empty fileName and a null file
// function; Run() then passes INVALID_HANDLE_VALUE.
struct Writer {
  std::string name;
  std::string fileName;
  std::function<Bytes()> file;
  std::function<bool(Imx6Context*, HANDLE file)> run;
  std::vector<std::string> own;  // names of the regions it may change
  // Takes the boot flow because it moves the region base, and moves the boot area to another
  // medium.
  std::function<std::vector<Claim>(bool bootFlow)> claims;
};

// Overwrites four bytes in place and never grows the vector, so at + 4 must lie within it.
// 0x402000D1 is stored as D1 00 20 40.
void PutLe32(Bytes* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// The top byte is cast before its shift because a byte promotes to int, and 0x80 or more shifted
// by 24 would not fit a signed int.
uint32_t GetLe32(const Bytes& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}
// Compares without the terminating NUL and without a bounds check: the caller must supply at least
// at + strlen(text) bytes.
bool StartsWith(const Bytes& bytes, const char* text, size_t at = 0) {
  return std::memcmp(bytes.data() + at, text, std::strlen(text)) == 0;
}

// --- the older images every region holds at the start -------------------

Bytes OldRegistryCopy(const char* marker, uint32_t number, uint8_t seed) {
  Bytes copy = Pattern(kImx6RegistryCopySectors * kSector, seed);
  std::memcpy(copy.data(), marker, 4);
  PutLe32(&copy, 4, number);
  return copy;
}

// A 12-byte header followed by two bytes per pixel: 320 by 240 gives 12 + 153600 = 153612 bytes.
Bytes SplashBlock(uint32_t width, uint32_t height, uint8_t seed) {
  Bytes block = Pattern(12 + width * height * 2, seed);
  std::memcpy(block.data(), "ECEC", 4);
  PutLe32(&block, 4, width);
  PutLe32(&block, 8, height);
  return block;
}

// The returned bytes begin at sector 2, not sector 0, so sector n is found at (n - 2) * kSector.
// Whoever writes the area or picks a sector from it must apply the same shift.
Bytes OldBootArea() {
  Bytes area = Pattern((0x504 - 2) * kSector, 0x21);
  PutLe32(&area, 0, 0x402000D1);  // an SPL's vector table at sector 2
  const Bytes legacy = {0x27, 0x05, 0x19, 0x56};
  std::copy(legacy.begin(), legacy.end(), area.begin() + (0x8A - 2) * kSector);
  return area;
}

// The eight marker characters fill bytes 500 to 507 and the length bytes 508 to 511, the end of
// the sector.
Bytes OldDescriptor(uint32_t length) {
  Bytes sector(kSector, 0xFF);
  std::memcpy(sector.data() + 500, "06732754", 8);
  PutLe32(&sector, 508, length);
  return sector;
}

// --- the new images -----------------------------------------------------

Bytes NewBinImage() {
  // Three 64 KiB windows with a gap window between the records.
  return BuildBinImage(0x80100000, 0x30000,
                       {{0x80100000, Pattern(0x10000 + 100, 0x61)}, {0x80120000, Pattern(0x8000, 0x62)}});
}

// Layout: a 16-byte header with the image length at 8 and the splash length at 12, then the image,
// then the splash with no padding between them. The image is 197308 bytes, so it ends 700 bytes
// into a fourth 64 KiB piece, and the splash starts at an unaligned offset.
Bytes NewCompressedImage() {
  const uint32_t imageLength = 3 * 65536 + 700;
  const Bytes splash = SplashBlock(48, 40, 0x63);
  Bytes file(16, 0);
  PutLe32(&file, 0, 0x57524F48);  // "HORW"
  PutLe32(&file, 8, imageLength);
  PutLe32(&file, 12, static_cast<uint32_t>(splash.size()));
  const Bytes image = Pattern(imageLength, 0x64);
  file.insert(file.end(), image.begin(), image.end());
  file.insert(file.end(), splash.begin(), splash.end());
  return file;
}

Bytes NewSpl() {
  // IVT at 0x907400, boot data at 0x907420 with an image length of 0x9000.
  Bytes file = Pattern(0x9000 - 0x400, 0x65);
  // The file starts at the IVT, so address 0x907420 is file offset 0x20, and the length field, the
  // second word there, is at 0x24. The declared 0x9000 also counts the 0x400 bytes ahead of the
  // IVT, which is why the file holds only 0x8C00.
  PutLe32(&file, 0, 0x402000D1);
  PutLe32(&file, 16, 0x907420);
  PutLe32(&file, 0x24, 0x9000);
  return file;
}

Bytes NewBootloaderImage() {
  Bytes file = Pattern(0xA0000, 0x66);
  std::memcpy(file.data(), "KAVOLIN", 7);
  return file;
}

Bytes NewSplBootloader() {
  // A legacy header declaring 0x60000 data bytes, and its data.
  Bytes file = Pattern(64 + 0x60000, 0x67);
  const Bytes legacy = {0x27, 0x05, 0x19, 0x56};
  std::copy(legacy.begin(), legacy.end(), file.begin());
  // This field is big-endian, unlike those written with PutLe32: 00 06 00 00 is 0x60000. With the
  // 64-byte header the file ends partway through a sector.
  const Bytes dataSize = {0x00, 0x06, 0x00, 0x00};
  std::copy(dataSize.begin(), dataSize.end(), file.begin() + 12);
  return file;
}

Bytes NewConfigBlock() {
  // 0xFC00 bytes are 0x7E sectors, the width of the config block range in both flows; the 16
  // marker bytes come on top of that.
  Bytes file = Pattern(16 + 0xFC00, 0x68);
  std::memcpy(file.data(), "KVLIMXCFGBLK1.00", 16);
  return file;
}

// Both markers count as valid: the older copy A starts with GERK and the older copy B with HERK.
bool RegistryCopyLooksValid(const Bytes& sector) { return StartsWith(sector, "GERK") || StartsWith(sector, "HERK"); }

// Each copy vouches only for itself, so a fault that leaves A new and B old is accepted, while a
// marker over a half-written copy is not.
std::vector<Claim> RegistryClaims(bool bootFlow) {
  const uint64_t base = Imx6RegionBase(bootFlow);
  return {{"copy A", Area::kUser, base, RegistryCopyLooksValid, {"registry A"}},
          {"copy B", Area::kUser, base + kImx6RegistryCopySectors, RegistryCopyLooksValid, {"registry B"}}};
}

std::vector<Claim> SplashClaim(bool bootFlow) {
  return {{"splash header", Area::kUser, Imx6RegionBase(bootFlow) + kImx6SplashOffset,
           [](const Bytes& s) { return StartsWith(s, "ECEC"); }, {"splash"}}};
}

// Data and descriptor are tied together: a descriptor that still looks valid while part of the OS
// area is new matches neither snapshot and fails the check.
Claim DescriptorClaim(bool bootFlow) {
  return {"BIN descriptor", Area::kUser, Imx6RegionBase(bootFlow) + kImx6OsDescriptorOffset,
          [](const Bytes& s) { return StartsWith(s, "06732754", 500); }, {"os area", "os descriptor"}};
}

Area BootArea(bool bootFlow) { return bootFlow ? Area::kBoot : Area::kUser; }

// The format is set before every call because all runs of a test share one context.
DWORD UpdateWith(DWORD (*handler)(Imx6Context*, HANDLE), DWORD format, Imx6Context* context, HANDLE file) {
  context->format = format;
  return handler(context, file);
}

// The row index is the test parameter, and the constructor, the name function and the
// instantiation each call this anew, so every call must return the same rows in the same order.
std::vector<Writer> Writers() {
  using H = DWORD (*)(Imx6Context*, HANDLE);
  auto with = [](H handler, DWORD format) {
    return [handler, format](Imx6Context* c, HANDLE f) { return UpdateWith(handler, format, c, f) != 0; };
  };
  return {
      {"os bin", "nk.bin", NewBinImage, with(Imx6WriteBinOsImage, kImx6FormatBin), {"os area", "os descriptor"},
       [](bool flow) { return std::vector<Claim>{DescriptorClaim(flow)}; }},
      {"os compressed", "nk.nbx", NewCompressedImage, with(Imx6WriteCompressedOsImage, kImx6FormatCompressed),
       {"os area", "os descriptor", "splash"},
       [](bool flow) {
         std::vector<Claim> claims = SplashClaim(flow);
         claims.push_back(DescriptorClaim(flow));
         // The splash is covered too because the compressed file carries its own: a valid header
         // over the new OS area but the old splash counts as a failure.
         claims.push_back({"compressed header", Area::kUser, Imx6RegionBase(flow) + kImx6OsOffset,
                           [](const Bytes& s) { return GetLe32(s, 0) == 0x57524F48 || GetLe32(s, 0) == 0x57524F49; },
                           {"os area", "splash"}});
         return claims;
       }},
      {"splash", "splash.kss", [] { return SplashBlock(64, 48, 0x69); }, with(Imx6WriteSplashScreen, kImx6FormatRaw),
       {"splash"}, SplashClaim},
      {"spl", "spl.bin", NewSpl, with(Imx6WriteSpl, kImx6FormatUnknown), {"boot area"},
       [](bool flow) {
         // The old and new SPL start with the same word, so the header alone cannot tell them
         // apart; only comparing the entire boot area shows a mixture.
         return std::vector<Claim>{{"vector table", BootArea(flow), kImx6SplSector,
                                    [](const Bytes& s) { return GetLe32(s, 0) == 0x402000D1; }, {"boot area"}}};
       }},
      {"bootloader raw", "u-boot.imx", NewBootloaderImage, with(Imx6WriteBootloaderImage, kImx6FormatRaw),
       {"boot area"},
       [](bool flow) {
         // The medium carries no mark of its own here: the region's first
         // sector, old or new, is what a reader takes for the image's start.
         const Bytes old = OldBootArea();
         const Bytes oldFirst(old.begin() + (kImx6BootloaderSector - 2) * kSector,
                              old.begin() + (kImx6BootloaderSector - 1) * kSector);
         const Bytes image = NewBootloaderImage();
         // The image's start on the medium is taken from file offset 0xE00, seven sectors in, so
         // the KAVOLIN bytes at offset 0 are not what is looked for.
         const Bytes newFirst(image.begin() + 0xE00, image.begin() + 0xE00 + kSector);
         return std::vector<Claim>{{"first sector", BootArea(flow), kImx6BootloaderSector,
                                    [oldFirst, newFirst](const Bytes& s) { return s == oldFirst || s == newFirst; },
                                    {"boot area"}}};
       }},
      {"spl-flow bootloader", "u-boot.spl", NewSplBootloader, with(Imx6WriteSplBootloader, kImx6FormatSpl),
       {"boot area"},
       [](bool flow) {
         // The header bytes 27 05 19 56 read little-endian give 0x56190527.
         return std::vector<Claim>{{"legacy header", BootArea(flow), kImx6SplBootloaderSector,
                                    [](const Bytes& s) { return GetLe32(s, 0) == 0x56190527; }, {"boot area"}}};
       }},
      {"config block", "config.cfg", NewConfigBlock, with(Imx6WriteConfigBlock, kImx6FormatRaw), {"config block"},
       [](bool) { return std::vector<Claim>{}; }},
      {"registry update", "reg.i6r",
       [] {
         // Number 9 is above the 3 and 4 of the older copies, and the file is one zeroed sector
         // longer than a single copy.
         Bytes file = OldRegistryCopy("GERK", 9, 0x6A);
         file.resize(file.size() + kSector, 0);
         return file;
       },
       with(Imx6WriteRegistry, kImx6FormatRaw), {"registry A", "registry B"}, RegistryClaims},
      {"registry clear", "", nullptr, [](Imx6Context* c, HANDLE) { return Imx6ClearRegistry(c) != FALSE; },
       {"registry A", "registry B"}, RegistryClaims},
  };
}

// The regions of one boot flow, each medium cut into named ranges that
// together cover everything a writer could reach.
std::vector<MediumRange> UserRanges(bool bootFlow) {
  const uint64_t b = Imx6RegionBase(bootFlow);
  // Takes sectors with `end` exclusive and yields a byte offset and byte length: (2, 0x504) covers
  // sectors 2 to 0x503.
  auto range = [](const char* name, uint64_t first, uint64_t end) {
    return MediumRange{name, first * kSector, (end - first) * kSector};
  };
  std::vector<MediumRange> ranges = {range("user head", 0, 2)};
  // In the boot flow the boot area and config block are on the boot partition, and BootRanges()
  // lists them under the same names, so a writer's own list serves both flows.
  if (!bootFlow) {
    ranges.push_back(range("boot area", 2, 0x504));
    ranges.push_back(range("config block", 0x504, 0x582));
    ranges.push_back(range("user gap", 0x582, b));
  }
  ranges.push_back(range("registry A", b, b + 0x4000));
  ranges.push_back(range("registry B", b + 0x4000, b + 0x8000));
  ranges.push_back(range("splash", b + 0x8000, b + 0xA000));
  ranges.push_back(range("os area", b + 0xA000, b + kImx6OsDescriptorOffset));
  ranges.push_back(range("os descriptor", b + kImx6OsDescriptorOffset, b + kImx6OsDescriptorOffset + 1));
  ranges.push_back(range("user tail", b + kImx6OsDescriptorOffset + 1, kUserSectors));
  return ranges;
}

std::vector<MediumRange> BootRanges(bool bootFlow) {
  auto range = [](const char* name, uint64_t first, uint64_t end) {
    return MediumRange{name, first * kSector, (end - first) * kSector};
  };
  // No writer owns the name "boot partition", so in the user-area flow a change anywhere on that
  // medium is reported.
  if (!bootFlow) return {range("boot partition", 0, kBootSectors)};
  return {range("boot head", 0, 2), range("boot area", 2, 0x504), range("boot gap", 0x504, kBootSectors - 0x7F),
          range("config block", kBootSectors - 0x7F, kBootSectors - 1),
          range("boot last", kBootSectors - 1, kBootSectors)};
}

class PowerCutSweep : public ::testing::TestWithParam<std::tuple<size_t, bool>> {
 protected:
  // Config() reads bootFlow_ while m_ is being built, so bootFlow_ must stay declared before m_.
  // The start snapshot has to follow PutOlderImages(), or restoring would bring back a module
  // without the older images.
  PowerCutSweep() : bootFlow_(std::get<1>(GetParam())), writer_(Writers()[std::get<0>(GetParam())]), m_(Config()) {
    PutOlderImages();
    start_.emplace(Snapshots());
    if (writer_.file) m_.PutFile(writer_.fileName, writer_.file());
  }

  sim::ModuleConfig Config() const {
    sim::ModuleConfig config = Imx6Config(bootFlow_);
    config.emmc_user_sectors = kUserSectors;
    config.emmc_boot_sectors = kBootSectors;
    return config;
  }

  // Positions and sizes here must agree with UserRanges() and BootRanges(). Each region gets its
  // own pattern seed, so bytes from one region can be told from those of another.
  void PutOlderImages() {
    const uint64_t b = Imx6RegionBase(bootFlow_);
    sim::Medium& bootArea = bootFlow_ ? m_.boot() : m_.user();
    m_.Write(m_.user(), 0, Pattern(2 * kSector, 0x11));
    m_.Write(bootArea, 2 * kSector, OldBootArea());
    m_.Write(bootArea, (bootFlow_ ? kBootSectors - 0x7F : 0x504) * kSector, Pattern(0x7E * kSector, 0x12));
    if (bootFlow_) m_.Write(m_.boot(), (kBootSectors - 1) * kSector, Pattern(kSector, 0x13));
    m_.Write(m_.user(), b * kSector, OldRegistryCopy("GERK", 3, 0x14));
    m_.Write(m_.user(), (b + 0x4000) * kSector, OldRegistryCopy("HERK", 4, 0x15));
    m_.Write(m_.user(), (b + kImx6SplashOffset) * kSector, SplashBlock(320, 240, 0x16));
    m_.Write(m_.user(), (b + kImx6OsOffset) * kSector, Pattern(0x50000, 0x17));
    // The length matches the 0x50000 bytes of the old OS image, so the starting state is
    // consistent in itself.
    m_.Write(m_.user(), (b + kImx6OsDescriptorOffset) * kSector, OldDescriptor(0x50000));
    // Eight known sectors right behind the descriptor fall in "user tail", which no writer owns,
    // so a write running past the descriptor shows up.
    m_.Write(m_.user(), (b + kImx6OsDescriptorOffset + 1) * kSector, Pattern(8 * kSector, 0x18));
  }

  struct States {
    MediumSnapshot user;
    MediumSnapshot boot;
  };
  States Snapshots() { return {MediumSnapshot(m_.user(), UserRanges(bootFlow_)), MediumSnapshot(m_.boot(), BootRanges(bootFlow_))}; }

  const MediumSnapshot& Of(const States& states, Area area) const {
    return area == Area::kUser ? states.user : states.boot;
  }
  sim::Medium& MediumOf(Area area) { return area == Area::kUser ? m_.user() : m_.boot(); }

  bool Own(const std::string& name) const {
    return std::find(writer_.own.begin(), writer_.own.end(), name) != writer_.own.end();
  }

  // Whether every one of `names` holds its start bytes, or every one its
  // final bytes.
  bool AllStartOrAllFinal(const std::vector<std::string>& names) {
    // All names are tested against one state at a time: a new OS area with an old descriptor fails
    // both passes. Each name is tried on both media because a claim's list does not say which one
    // holds it.
    auto all = [&](const States& states) {
      for (const std::string& name : names) {
        if (!states.user.Holds(m_.user(), name) && !states.boot.Holds(m_.boot(), name)) return false;
      }
      return true;
    };
    return all(*start_) || all(*final_);
  }

  // Returns an empty string when all is well. A writer's own regions may differ from the start
  // after any run; only a completed run must also match the final snapshot. Needs final_ to be
  // set.
  std::string Check(bool completed) {
    std::string problems;
    for (Area area : {Area::kUser, Area::kBoot}) {
      for (const std::string& name : Of(*start_, area).Changed(MediumOf(area))) {
        if (!Own(name)) problems += "changed " + name + "; ";
      }
      if (!completed) continue;
      for (const std::string& name : Of(*final_, area).Changed(MediumOf(area))) {
        if (Own(name)) problems += name + " is not what an undisturbed run leaves; ";
      }
    }
    for (const Claim& claim : writer_.claims(bootFlow_)) {
      // A header that does not look valid makes no promise, so torn data beneath it is accepted.
      if (claim.looksValid(m_.Read(MediumOf(claim.area), claim.sector * kSector, kSector)) &&
          !AllStartOrAllFinal(claim.covers)) {
        problems += claim.what + " looks valid over data that is not all there; ";
      }
    }
    // Checked after failed runs as well: an error path must also give up exclusive access and
    // deselect the boot partition.
    if (m_.emmc().exclusive() || m_.emmc().boot_partition_selected()) problems += "driver left out of its normal state";
    return problems;
  }

  FaultTarget Target() {
    FaultTarget target;
    // Both media go back to the start state, whichever one the writer uses, so no run inherits the
    // damage of the one before.
    target.restore = [this] {
      start_->user.Restore(m_.user());
      start_->boot.Restore(m_.boot());
    };
    UseDeviceWrites(&target, [this]() -> sim::DeviceWrites& { return m_.module().device_writes(); });
    target.run = [this] { return Run(); };
    target.check = [this](bool completed) { return Check(completed); };
    return target;
  }

  // The file is opened afresh for each run, so the handler starts reading at its beginning, and
  // closed whether or not the handler succeeds.
  bool Run() {
    if (writer_.fileName.empty()) return writer_.run(m_.context(), INVALID_HANDLE_VALUE);
    const std::u16string path = Imx6Module::ModulePath(writer_.fileName);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function returning bool.
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    const bool ok = writer_.run(m_.context(), file);
    CloseHandle(file);
    return ok;
  }

  void Sweep(FaultKind kind) {
    FaultTarget target = Target();
    target.restore();
    // Point 0 arms no fault, so this run must succeed and its result becomes the reference. final_
    // has to be filled before RunFaultSweep(), whose check callback dereferences it.
    target.arm(kind, 0);
    ASSERT_TRUE(Run()) << "the undisturbed run fails";
    final_.emplace(Snapshots());
    const SweepOutcome outcome = RunFaultSweep(target, kind, SweepBound(kBoundedPoints));
    for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
    // Without this, a sweep in which no fault ever struck would pass having tested nothing.
    EXPECT_GT(outcome.faultsMet, 0u);
    // Every fault that struck must have made the writer report failure; a success reported over a
    // lost write breaks the equality.
    EXPECT_EQ(outcome.failuresReported, outcome.faultsMet);
  }

  bool bootFlow_;
  Writer writer_;
  Imx6Module m_;
  // Optional because a snapshot can only be taken once m_ exists and holds the older images.
  std::optional<States> start_;
  std::optional<States> final_;
};

TEST_P(PowerCutSweep, APowerCutAtAnyWrite) { Sweep(FaultKind::kPowerCut); }
TEST_P(PowerCutSweep, ARefusedWriteAtAnyWrite) { Sweep(FaultKind::kRefusal); }

// Test names may hold only letters, digits and underscores and must be unique, so "spl-flow
// bootloader" becomes "spl_flow_bootloader_BootPartition". A writer name with other punctuation
// would need handling here.
std::string SweepName(const ::testing::TestParamInfo<std::tuple<size_t, bool>>& info) {
  std::string name = Writers()[std::get<0>(info.param)].name;
  for (char& c : name) {
    if (c == ' ' || c == '-') c = '_';
  }
  return name + (std::get<1>(info.param) ? "_BootPartition" : "_UserArea");
}

// The range follows the table's size, so a new row in Writers() is swept in both flows without a
// change here.
INSTANTIATE_TEST_SUITE_P(EveryWriter, PowerCutSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, Writers().size()), ::testing::Bool()),
                         SweepName);

}  // namespace
}  // namespace nimbrel::testing
