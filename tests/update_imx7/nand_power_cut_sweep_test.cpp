// Power-cut loops over every NAND writer of the i.MX7 back end: from a module
// whose sections all hold valid older images, the power is cut at each
// program or erase in turn. The module keeps what it held at the cut (as the
// tool does, which ends there), and after a reboot: every block the kernel's
// record lists holds the data of its list position, or the list is empty;
// at least one bootloader copy is whole; the registry the kernel loads is the
// older one or none; nothing outside the blocks an undisturbed run changes
// has changed; and a completed run leaves what an undisturbed one does. The
// OS image and splash writers erase the older image's blocks after the new
// list is stored and report success over a cut there: the tool ends at the
// cut, so nobody sees that report; the sweep counts it, takes the run as cut
// and checks that the new list is what the kernel holds.
//
// Every run is also judged by what the lab's loaders take afterwards: the
// bootloader copy the i.MX7 boot ROM starts is byte for byte the older file
// or the new one, never a mix, and one always boots; the config block found
// is the older record or the new one. A config block cut while it is written
// is lost or torn (the module keeps one copy, written page by page): the lab
// must then report none or a torn one, never a found one; the sweep counts
// those runs and says so. No run programs a page below a programmed one of
// its block (the chip's guest error).
//
// ctest takes a bounded number of cut points per writer;
// scripts/power-cut-sweeps lifts the bound (NIMBREL_SWEEP_ALL=1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../imx7/nand_driver_fixture.h"
#include "../update_imx6/bin_image_builder.h"
#include "ce/windows.h"
#include "fault_sweep.h"
#include "host/services.h"
#include "imx7_boot_image.h"
#include "medium_snapshot.h"
#include "nand_sweep_support.h"
#include "sim/module.h"
#include "src/nandlayout/nand_layout.h"
#include "src/updatelib/update_lib.h"
#include "tools/imx7_nand_bootloader.h"
#include "tools/nand_pages.h"

namespace nimbrel::testing {
namespace {

constexpr uint64_t kBoundedPoints = 12;
constexpr uint32_t kBlocks = 4096;
constexpr uint32_t kBlockBytes = 64 * kDataBytes;
constexpr uint64_t kRawBlockBytes = uint64_t{64} * kRawPageBytes;
constexpr LPCWSTR kMarkerKey = u"SOFTWARE\\Kavolin\\Persistence";
constexpr DWORD kOlderMarker = 5;

using Bytes = std::vector<uint8_t>;

Bytes SmallBinImage(uint8_t seed) {
  // Three blocks of data: one window of 40 blocks, the rest 0xFF.
  return BuildBinImage(0x80200000, 3 * kBlockBytes, {{0x80200000, Pattern(3 * kBlockBytes, seed)}});
}

// What the image list holds for SmallBinImage(seed): its one window.
Bytes OsWindow(uint8_t seed) {
  Bytes window = Pattern(3 * kBlockBytes, seed);
  window.resize(40 * kBlockBytes, 0xFF);
  return window;
}

Bytes BootImage(uint32_t length, int seed) {
  const std::string image = Imx7BootImage(length, seed);
  return Bytes(image.begin(), image.end());
}

// The bytes a file leaves in whole pages: the rest of its last one 0xFF.
Bytes InPages(Bytes bytes) {
  bytes.resize((bytes.size() + kDataBytes - 1) / kDataBytes * kDataBytes, 0xFF);
  return bytes;
}

Bytes ConfigRecord(uint8_t seed) {
  Bytes record = Pattern(kNandConfigMarkerBytes + kNandConfigDataBytes, seed);
  std::memcpy(record.data(), kNandConfigMarker, kNandConfigMarkerBytes);
  std::memcpy(record.data() + 16, "FSMB", 4);
  const uint32_t sizeMb = 512;  // the module's own: no flash-disk restart
  std::memcpy(record.data() + 20, &sizeMb, 4);
  return record;
}

enum class Listing { kNone, kImage, kSplash };

// The older images every run starts from.
const Bytes& CommonOlderBootloader() {
  static const Bytes older = Pattern(kBlockBytes + 300, 0x23);
  return older;
}
const Bytes& OlderConfigRecord() {
  static const Bytes older = ConfigRecord(0x24);
  return older;
}

struct Writer {
  std::string name;
  LPCWSTR section;  // null: the registry clear
  LPCWSTR format;
  Bytes file;
  Listing listing;
  bool reportsSuccessOverACut;  // one copy is enough: a fault in one leaves a success
  Bytes olderListed, newerListed;  // what the list's blocks hold before and after
  std::vector<uint32_t> ownBlocks;  // besides the listed and the registry blocks
  Bytes older = {};  // of the writer's own section, when not the common older image
  bool refusals = false;  // swept with refused writes too
};

std::vector<uint32_t> BlockRange(uint32_t first, uint32_t last) {
  std::vector<uint32_t> blocks;
  for (uint32_t b = first; b <= last; ++b) blocks.push_back(b);
  return blocks;
}

std::vector<Writer> Writers() {
  return {
      {"os", u"os", u"bin", SmallBinImage(0x31), Listing::kImage, false, OsWindow(0x21), OsWindow(0x31), {}},
      {"splash", u"splashscreen", u"raw", SplashBitmap(200, 300, 0x32), Listing::kSplash, false,
       SplashBlob(320, 240, 0x22), SplashBlob(200, 300, 0x32), {}},
      {"bootloader", u"bootloader", u"raw", Pattern(2 * kBlockBytes + 700, 0x33), Listing::kNone, true, {}, {},
       BlockRange(kNandFirstBootloaderBlock, kNandSecondBootloaderLastBlock), {}, true},
      // Boot images the ROM takes by their IVT's length: 320 KiB over 256 KiB.
      {"bootloader_ivt", u"bootloader", u"raw", BootImage(320 * 1024, 0x35), Listing::kNone, true, {}, {},
       BlockRange(kNandFirstBootloaderBlock, kNandSecondBootloaderLastBlock), BootImage(256 * 1024, 0x25), true},
      {"config_block", u"configblock", u"raw", ConfigRecord(0x34), Listing::kNone, false, {}, {},
       BlockRange(kNandConfigFirstBlock, kNandConfigLastBlock), {}, true},
      {"registry_clear", nullptr, nullptr, {}, Listing::kNone, false, {}, {}, {}},
  };
}

std::string BlockName(uint32_t block) { return "block " + std::to_string(block); }

std::vector<MediumRange> BlockRanges() {
  std::vector<MediumRange> ranges;
  for (uint32_t b = 0; b < kBlocks; ++b) ranges.push_back({BlockName(b), b * kRawBlockBytes, kRawBlockBytes});
  return ranges;
}

std::vector<uint32_t> Listed(const NandLayout& record, Listing listing) {
  if (listing == Listing::kNone) return {};
  const WORD* list = listing == Listing::kImage ? record.imageBlocks : record.splashBlocks;
  const DWORD capacity = listing == Listing::kImage ? kNandLayoutImageBlocks : kNandLayoutSplashBlocks;
  std::vector<uint32_t> out;
  for (DWORD i = 0; i < capacity && list[i] != 0; ++i) out.push_back(list[i]);
  return out;
}

void SetMarker(DWORD value) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMarkerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Marker", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

// The value the running registry holds; 0 when there is none.
DWORD Marker() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMarkerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD value = 0, type = 0, bytes = sizeof(value);
  const LONG result = RegQueryValueExW(key, u"Marker", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? value : 0;
}

// The media of one state of the module: every NAND block and the data area
// that holds the kernel's record.
struct State {
  MediumSnapshot nand;
  MediumSnapshot data;
  NandLayout record;
};

class NandPowerCutSweep : public ::testing::TestWithParam<size_t> {
 protected:
  NandPowerCutSweep()
      : writer_(Writers()[GetParam()]), module_(sim::PresetConfig(sim::SocKind::kImx7, sim::StorageKind::kNand)) {}

  sim::Medium& Nand() { return *module_.session().module().medium(sim::MediumKind::kNand); }
  sim::Medium& Data() { return *module_.session().module().medium(sim::MediumKind::kDataArea); }
  sim::DeviceWrites& Writes() { return module_.session().module().device_writes(); }

  // A new session on the module, as after a reset: a live chip and the
  // registry the kernel loads from the NAND.
  void Boot() {
    module_.Close();
    module_.Open();
    host::CurrentServices().sleep = [](DWORD) {};
    // The kernel loads the registry it keeps on the NAND as it boots.
    KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
    Writes().SetPowerCutHandler([this] {
      cut_ = true;
      // The tool ends here: what the data area holds now is what it keeps.
      dataAtCut_.assign(Data().size(), 0);
      Data().Read(0, dataAtCut_.data(), dataAtCut_.size());
    });
  }

  State Take() {
    NandLayout record{};
    EXPECT_TRUE(FetchNandLayout(&record, sizeof record));
    return {MediumSnapshot(Nand(), BlockRanges()), MediumSnapshot(Data(), {{"data area", 0, Data().size()}}), record};
  }

  bool Run() {
    bool ok = false;
    if (writer_.section == nullptr) {
      UpdateLibHandle lib = UpdateLib_Open();
      if (lib == nullptr) return false;
      ok = UpdateLib_ClearRegistry(lib) != FALSE;
      UpdateLib_Close(lib);
    } else {
      ok = UpdateFromFile(writer_.section, writer_.format, writer_.file);
    }
    succeededOverARefusal_ = false;
    const bool refusalMet =
        armedKind_ == FaultKind::kRefusal && armedAt_ != 0 && Writes().count() - writesBefore_ >= armedAt_;
    // The bootloader writer succeeds when one copy is written, so it reports
    // success over a cut in the second copy. The tool ends at the cut, so
    // nobody sees that report; the sweep counts it and takes the run as cut.
    successOverACut_ = ok && cut_ && (writer_.reportsSuccessOverACut || writer_.listing != Listing::kNone);
    if (successOverACut_) {
      ++successesOverACut_;
      return false;
    }
    // A refused write costs the writer a copy, or a block it passes over:
    // the update rightly succeeds. The sweep counts it, and the checks take
    // it as a success.
    if (ok && refusalMet && writer_.reportsSuccessOverACut) {
      ++successesOverARefusal_;
      succeededOverARefusal_ = true;
      return false;
    }
    return ok;
  }

  // Every section holds a valid older image, the registry a marker.
  void PutOlderImages() {
    Boot();
    ASSERT_TRUE(UpdateFromFile(u"os", u"bin", SmallBinImage(0x21))) << Narrow(module_.Debug());
    ASSERT_TRUE(UpdateFromFile(u"splashscreen", u"raw", SplashBitmap(320, 240, 0x22))) << Narrow(module_.Debug());
    ASSERT_TRUE(UpdateFromFile(u"bootloader", u"raw", OlderBootloader())) << Narrow(module_.Debug());
    ASSERT_TRUE(UpdateFromFile(u"configblock", u"raw", OlderConfigRecord())) << Narrow(module_.Debug());
    SetMarker(kOlderMarker);
  }

  bool WritesSection(LPCWSTR section) const {
    return writer_.section != nullptr && std::u16string(writer_.section) == section;
  }
  const Bytes& OlderBootloader() const {
    return WritesSection(u"bootloader") && !writer_.older.empty() ? writer_.older : CommonOlderBootloader();
  }

  // What the lab's loaders take from the module now: the bootloader copy the
  // boot ROM starts is the older file or (this writer's) the new one, and
  // one always does, the new one once the run completed; the config block
  // found is the older record or the new one, and only a cut config-block
  // write leaves none or a torn one.
  std::string JudgeByTheLab(bool completed) {
    std::string error;
    const std::unique_ptr<tools::NandPages> pages = tools::NandPages::Open(module_.session().module(), &error);
    if (!pages) return "the lab cannot read the NAND: " + error + "; ";
    std::string problems;
    const bool bootloader = WritesSection(u"bootloader");
    const Bytes& older = OlderBootloader();
    const tools::Imx7BootloaderChoice choice = tools::ChooseImx7BootloaderCopy(*pages);
    auto is = [&choice](const Bytes& file) {
      return choice.reading.image == file || choice.reading.image == InPages(file);
    };
    if (choice.taken < 0) {
      problems += "no bootloader copy boots (" + choice.passed_over + "); ";
    } else if (!is(older) && !(bootloader && is(writer_.file))) {
      problems += "the bootloader copy " + std::to_string(choice.taken + 1) + " boots holds neither file (" +
                  choice.reading.why + "); ";
    } else if (completed && bootloader && !is(writer_.file)) {
      problems += "a completed run boots the older bootloader; ";
    }
    if (choice.taken >= 0 && choice.reading.kind == tools::Imx7CopyReading::Kind::kUnsure) ++unsureBootloaders_;
    if (choice.taken == 1) ++secondCopyBoots_;

    const bool config = WritesSection(u"configblock");
    const tools::NandPages::ConfigSearch found = pages->FindConfigBlock();
    if (found.block != 0) {
      std::string problem;
      const auto record = pages->ListBytes({found.block}, OlderConfigRecord().size(), &problem);
      if (!record) {
        problems += "the config block found does not read: " + problem + "; ";
      } else if (*record != OlderConfigRecord() && !(config && *record == writer_.file)) {
        problems += "the config block found in block " + std::to_string(found.block) + " holds neither record; ";
      } else if (completed && config && *record != writer_.file) {
        problems += "a completed run leaves the older config block; ";
      }
    } else if (!config || completed) {
      problems += "no config block is found (" + found.why + "); ";
    } else {
      ++(found.damaged ? tornConfigBlocks_ : configBlocksLost_);
    }
    return problems;
  }

  // Whether every block of `blocks` holds what it holds in `state`.
  bool AllHold(const State& state, uint32_t first, uint32_t last) {
    for (uint32_t b = first; b <= last; ++b) {
      if (!state.nand.Holds(Nand(), BlockName(b))) return false;
    }
    return true;
  }

  std::string Check(bool reported) {
    // A success over a met refusal leaves the new image, though not in the
    // blocks an undisturbed run takes.
    const bool completed = reported || succeededOverARefusal_;
    std::string problems;
    const std::string debug = Narrow(module_.Debug());
    const size_t guest = debug.find("guest error: nand:");
    if (guest != std::string::npos) problems += debug.substr(guest, debug.find('\r', guest) - guest) + "; ";
    // The power cut ends the tool: nothing it did after the cut persists.
    if (cut_) Data().Write(0, dataAtCut_.data(), dataAtCut_.size());
    Boot();
    for (const std::string& name : start_->nand.Changed(Nand())) {
      if (std::find(own_.begin(), own_.end(), name) == own_.end()) problems += "changed " + name + "; ";
    }
    if (reported) {
      for (const std::string& name : final_->nand.Changed(Nand())) {
        problems += name + " is not what an undisturbed run leaves; ";
      }
    }
    NandLayout record{};
    if (!FetchNandLayout(&record, sizeof record)) problems += "the record cannot be fetched; ";
    if (successOverACut_ && Listed(record, writer_.listing) != Listed(final_->record, writer_.listing)) {
      problems += "a success over a cut leaves the kernel without the new list; ";
    }
    for (Listing listing : {Listing::kImage, Listing::kSplash}) {
      const std::vector<uint32_t> listed = Listed(record, listing);
      // Position by position: the block holds what it holds in a state
      // whose list has it at that position.
      for (size_t i = 0; i < listed.size(); ++i) {
        auto holds = [&](const State& state) {
          const std::vector<uint32_t> own = Listed(state.record, listing);
          return i < own.size() && own[i] == listed[i] && state.nand.Holds(Nand(), BlockName(listed[i]));
        };
        if (!holds(*start_) && !holds(*final_)) {
          problems += "listed " + BlockName(listed[i]) + " at position " + std::to_string(i) +
                      " holds the data of no run there; ";
        }
      }
    }
    const bool firstCopyWhole = AllHold(*start_, kNandFirstBootloaderBlock, kNandFirstBootloaderLastBlock) ||
                                AllHold(*final_, kNandFirstBootloaderBlock, kNandFirstBootloaderLastBlock);
    const bool secondCopyWhole = AllHold(*start_, kNandSecondBootloaderBlock, kNandSecondBootloaderLastBlock) ||
                                 AllHold(*final_, kNandSecondBootloaderBlock, kNandSecondBootloaderLastBlock);
    if (!firstCopyWhole && !secondCopyWhole) problems += "neither bootloader copy is whole; ";
    problems += JudgeByTheLab(completed);
    const DWORD marker = Marker();
    if (marker != kOlderMarker && marker != 0) problems += "the registry loads marker " + std::to_string(marker) + "; ";
    if (completed && marker != (writer_.section == nullptr ? 0 : kOlderMarker)) {
      problems += "the registry is not what an undisturbed run leaves; ";
    }
    return problems;
  }

  // The sweep of this writer with `kind` at every point (bounded in ctest).
  void Sweep(FaultKind kind);

  FaultTarget Target() {
    FaultTarget target;
    target.restore = [this] {
      start_->nand.Restore(Nand());
      start_->data.Restore(Data());
      Boot();
      armedAt_ = 0;
    };
    UseDeviceWrites(&target, [this]() -> sim::DeviceWrites& { return Writes(); });
    target.arm = [this, arm = target.arm](FaultKind kind, uint64_t n) {
      cut_ = false;
      if (n != 0) {
        armedKind_ = kind;
        armedAt_ = n;
        writesBefore_ = Writes().count();
      }
      arm(kind, n);
    };
    target.run = [this] { return Run(); };
    target.check = [this](bool completed) { return Check(completed); };
    return target;
  }

  Writer writer_;
  ModuleFixture module_;
  std::optional<State> start_;
  std::optional<State> final_;
  bool cut_ = false;
  FaultKind armedKind_ = FaultKind::kPowerCut;
  uint64_t armedAt_ = 0;  // 0: the run is undisturbed
  uint64_t writesBefore_ = 0;
  bool succeededOverARefusal_ = false;
  bool successOverACut_ = false;  // the last run
  Bytes dataAtCut_;
  uint64_t configBlocksLost_ = 0;
  uint64_t tornConfigBlocks_ = 0;
  uint64_t unsureBootloaders_ = 0;
  uint64_t secondCopyBoots_ = 0;
  uint64_t successesOverACut_ = 0;
  uint64_t successesOverARefusal_ = 0;
  std::vector<std::string> own_;  // the blocks the writer may change

  // The data of a list's blocks in list order, `bytes` of it.
  Bytes ReadListed(const std::vector<uint32_t>& blocks, size_t bytes) {
    UpdateLibHandle lib = UpdateLib_Open();  // brings the driver up
    Bytes out;
    Bytes sector(kDataBytes);
    for (uint32_t block : blocks) {
      for (uint32_t s = 0; s < 64 && out.size() < bytes; ++s) {
        EXPECT_TRUE(FMD_ReadSector(block * 64 + s, sector.data(), nullptr, 1));
        out.insert(out.end(), sector.begin(), sector.end());
      }
    }
    if (lib != nullptr) UpdateLib_Close(lib);
    out.resize(std::min(out.size(), bytes));
    return out;
  }

  // The blocks of the allocation area whose first sector holds the
  // registry's magic.
  std::vector<uint32_t> RegistryBlocks() {
    UpdateLibHandle lib = UpdateLib_Open();
    std::vector<uint32_t> blocks;
    Bytes sector(kDataBytes);
    for (uint32_t b = kNandFirstAllocationBlock; b < kBlocks; ++b) {
      if (FMD_ReadSector(b * 64, sector.data(), nullptr, 1) &&
          std::memcmp(sector.data(), kRegistryMagic, sizeof(kRegistryMagic)) == 0) {
        blocks.push_back(b);
      }
    }
    if (lib != nullptr) UpdateLib_Close(lib);
    return blocks;
  }
};

void NandPowerCutSweep::Sweep(FaultKind kind) {
  PutOlderImages();
  if (HasFatalFailure()) return;
  start_.emplace(Take());
  const std::vector<uint32_t> registryBlocks = RegistryBlocks();
  ASSERT_FALSE(registryBlocks.empty());
  if (writer_.listing != Listing::kNone) {
    ASSERT_EQ(ReadListed(Listed(start_->record, writer_.listing), writer_.olderListed.size()), writer_.olderListed);
  }
  ASSERT_TRUE(Run()) << "the undisturbed run fails: " << Narrow(module_.Debug());
  final_.emplace(Take());
  if (writer_.listing != Listing::kNone) {
    EXPECT_EQ(ReadListed(Listed(final_->record, writer_.listing), writer_.newerListed.size()), writer_.newerListed);
  }
  std::vector<uint32_t> own = writer_.ownBlocks;
  for (const State* state : {&*start_, &*final_}) {
    const std::vector<uint32_t> listed = Listed(state->record, writer_.listing);
    own.insert(own.end(), listed.begin(), listed.end());
  }
  if (writer_.section == nullptr) own.insert(own.end(), registryBlocks.begin(), registryBlocks.end());
  // A refused write retires a block: the driver's bad-block table changes.
  if (kind == FaultKind::kRefusal) own.insert(own.end(), {2, 3});
  for (uint32_t block : own) own_.push_back(BlockName(block));
  const SweepOutcome outcome = RunFaultSweep(Target(), kind, SweepBound(kBoundedPoints));
  for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
  EXPECT_GT(outcome.faultsMet, 0u);
  EXPECT_EQ(outcome.failuresReported, outcome.faultsMet);
  if (configBlocksLost_ + tornConfigBlocks_ != 0) {
    std::printf("[ sweep    ] runs whose fault met the config block's write (one copy is kept): %llu leave none, "
                "%llu a torn one the lab reports as torn\n",
                static_cast<unsigned long long>(configBlocksLost_), static_cast<unsigned long long>(tornConfigBlocks_));
  }
  if (WritesSection(u"bootloader")) {
    std::printf("[ sweep    ] the lab's loader boots the second copy after %llu runs; %llu runs leave a copy it cannot "
                "prove whole\n",
                static_cast<unsigned long long>(secondCopyBoots_), static_cast<unsigned long long>(unsureBootloaders_));
  }
  if (successesOverACut_ != 0) {
    std::printf("[ sweep    ] %llu cut runs reported success\n", static_cast<unsigned long long>(successesOverACut_));
  }
  if (successesOverARefusal_ != 0) {
    std::printf("[ sweep    ] %llu runs with a refused write reported success (one copy is enough)\n",
                static_cast<unsigned long long>(successesOverARefusal_));
  }
}

TEST_P(NandPowerCutSweep, APowerCutAtAnyProgramOrErase) { Sweep(FaultKind::kPowerCut); }

// The writers of one place on the chip (the bootloader copies, the config
// block) meet a program or erase that reports failure at each point in
// turn.
class NandRefusalSweep : public NandPowerCutSweep {};

TEST_P(NandRefusalSweep, ARefusedProgramOrEraseAtAnyPoint) { Sweep(FaultKind::kRefusal); }


std::string WriterName(const ::testing::TestParamInfo<size_t>& info) { return Writers()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(EveryNandWriter, NandPowerCutSweep, ::testing::Range<size_t>(0, Writers().size()), WriterName);

std::vector<size_t> RefusalWriters() {
  std::vector<size_t> writers;
  for (size_t i = 0; i < Writers().size(); ++i) {
    if (Writers()[i].refusals) writers.push_back(i);
  }
  return writers;
}

INSTANTIATE_TEST_SUITE_P(BootloaderAndConfigBlock, NandRefusalSweep, ::testing::ValuesIn(RefusalWriters()), WriterName);

}  // namespace
}  // namespace nimbrel::testing
