// Power-cut loops over every NAND writer of the i.MX7 back end: from a module
// whose sections all hold valid older images, the power is cut at each
// program or erase in turn. The module keeps what it held at the cut (as the
// tool does, which ends there), and after a reboot: every block the kernel's
// record lists holds the data of its list position, or the list is empty;
// at least one bootloader copy is whole; the registry the kernel loads is the
// older one or none; nothing outside the blocks an undisturbed run changes
// has changed; and a completed run leaves what an undisturbed one does.
//
// A config block cut while it is written is lost (the module keeps one
// copy); the sweep counts those runs and says so.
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
#include "medium_snapshot.h"
#include "sim/module.h"
#include "src/nandlayout/nand_layout.h"
#include "src/updatelib/update_lib.h"

namespace nimbrel::testing {
namespace {

constexpr uint64_t kBoundedPoints = 12;
constexpr uint32_t kBlocks = 4096;
constexpr uint32_t kBlockBytes = 64 * kDataBytes;
constexpr uint64_t kRawBlockBytes = uint64_t{64} * kRawPageBytes;
constexpr LPCWSTR kMarkerKey = u"SOFTWARE\\Kavolin\\Persistence";
constexpr DWORD kOlderMarker = 5;

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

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

Bytes SplashBitmap(int32_t width, int32_t height, uint8_t seed) {
  Bytes file(138, 0);
  file[0] = 'K';
  file[1] = 'V';
  auto put32 = [&file](size_t at, uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
  put32(10, 138);
  put32(14, 124);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  file[26] = 1;
  file[28] = 16;
  put32(30, 3);
  const Bytes pixels = Pattern(size_t(width) * height * 2, seed);
  file.insert(file.end(), pixels.begin(), pixels.end());
  return file;
}

// What the splash list holds for SplashBitmap(width, height, seed).
Bytes SplashBlob(int32_t width, int32_t height, uint8_t seed) {
  Bytes blob = {'E', 'C', 'E', 'C'};
  for (int32_t v : {width, height}) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  const Bytes pixels = Pattern(size_t(width) * height * 2, seed);
  blob.insert(blob.end(), pixels.begin(), pixels.end());
  return blob;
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

struct Writer {
  std::string name;
  LPCWSTR section;  // null: the registry clear
  LPCWSTR format;
  Bytes file;
  Listing listing;
  bool reportsSuccessOverACut;
  Bytes olderListed, newerListed;  // what the list's blocks hold before and after
  std::vector<uint32_t> ownBlocks;  // besides the listed and the registry blocks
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
       BlockRange(kNandFirstBootloaderBlock, kNandSecondBootloaderLastBlock)},
      {"config_block", u"configblock", u"raw", ConfigRecord(0x34), Listing::kNone, false, {}, {},
       BlockRange(kNandConfigFirstBlock, kNandConfigLastBlock)},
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

  bool Update(LPCWSTR section, LPCWSTR format, const Bytes& file) {
    HANDLE handle = CreateFileW(u"\\FlashDisk\\image", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(handle, file.data(), static_cast<DWORD>(file.size()), &written, nullptr));
    CloseHandle(handle);
    UpdateLibHandle lib = UpdateLib_Open();
    if (lib == nullptr) return false;
    UpdateLib_SetParamString(lib, u"sections", section);
    UpdateLib_SetParamString(lib, u"format", format);
    UpdateLib_SetParamString(lib, u"filename", u"\\FlashDisk\\image");
    const bool ok = UpdateLib_Update(lib) != FALSE;
    UpdateLib_Close(lib);
    return ok;
  }

  bool Run() {
    bool ok = false;
    if (writer_.section == nullptr) {
      UpdateLibHandle lib = UpdateLib_Open();
      if (lib == nullptr) return false;
      ok = UpdateLib_ClearRegistry(lib) != FALSE;
      UpdateLib_Close(lib);
    } else {
      ok = Update(writer_.section, writer_.format, writer_.file);
    }
    // The bootloader writer succeeds when one copy is written, so it reports
    // success over a cut in the second copy. The tool ends at the cut, so
    // nobody sees that report; the sweep counts it and takes the run as cut.
    if (ok && cut_ && writer_.reportsSuccessOverACut) {
      ++successesOverACut_;
      return false;
    }
    return ok;
  }

  // Every section holds a valid older image, the registry a marker.
  void PutOlderImages() {
    Boot();
    ASSERT_TRUE(Update(u"os", u"bin", SmallBinImage(0x21))) << Narrow(module_.Debug());
    ASSERT_TRUE(Update(u"splashscreen", u"raw", SplashBitmap(320, 240, 0x22))) << Narrow(module_.Debug());
    ASSERT_TRUE(Update(u"bootloader", u"raw", Pattern(kBlockBytes + 300, 0x23))) << Narrow(module_.Debug());
    ASSERT_TRUE(Update(u"configblock", u"raw", ConfigRecord(0x24))) << Narrow(module_.Debug());
    SetMarker(kOlderMarker);
  }

  // Whether every block of `blocks` holds what it holds in `state`.
  bool AllHold(const State& state, uint32_t first, uint32_t last) {
    for (uint32_t b = first; b <= last; ++b) {
      if (!state.nand.Holds(Nand(), BlockName(b))) return false;
    }
    return true;
  }

  std::string Check(bool completed) {
    // The power cut ends the tool: nothing it did after the cut persists.
    if (cut_) Data().Write(0, dataAtCut_.data(), dataAtCut_.size());
    Boot();
    std::string problems;
    for (const std::string& name : start_->nand.Changed(Nand())) {
      if (std::find(own_.begin(), own_.end(), name) == own_.end()) problems += "changed " + name + "; ";
    }
    if (completed) {
      for (const std::string& name : final_->nand.Changed(Nand())) {
        problems += name + " is not what an undisturbed run leaves; ";
      }
    }
    NandLayout record{};
    if (!FetchNandLayout(&record, sizeof record)) problems += "the record cannot be fetched; ";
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
    if (!AllHold(*start_, kNandConfigFirstBlock, kNandConfigLastBlock) &&
        !AllHold(*final_, kNandConfigFirstBlock, kNandConfigLastBlock)) {
      ++configBlocksLost_;
      if (writer_.section == nullptr || std::u16string(writer_.section) != u"configblock") {
        problems += "the config block is lost; ";
      }
    }
    const DWORD marker = Marker();
    if (marker != kOlderMarker && marker != 0) problems += "the registry loads marker " + std::to_string(marker) + "; ";
    if (completed && marker != (writer_.section == nullptr ? 0 : kOlderMarker)) {
      problems += "the registry is not what an undisturbed run leaves; ";
    }
    return problems;
  }

  FaultTarget Target() {
    FaultTarget target;
    target.restore = [this] {
      start_->nand.Restore(Nand());
      start_->data.Restore(Data());
      Boot();
    };
    UseDeviceWrites(&target, [this]() -> sim::DeviceWrites& { return Writes(); });
    target.arm = [this, arm = target.arm](FaultKind kind, uint64_t n) {
      cut_ = false;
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
  Bytes dataAtCut_;
  uint64_t configBlocksLost_ = 0;
  uint64_t successesOverACut_ = 0;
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

TEST_P(NandPowerCutSweep, APowerCutAtAnyProgramOrErase) {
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
  for (uint32_t block : own) own_.push_back(BlockName(block));
  const SweepOutcome outcome = RunFaultSweep(Target(), FaultKind::kPowerCut, SweepBound(kBoundedPoints));
  for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
  EXPECT_GT(outcome.faultsMet, 0u);
  EXPECT_EQ(outcome.failuresReported, outcome.faultsMet);
  if (configBlocksLost_ != 0) {
    std::printf("[ sweep    ] the config block was lost in %llu runs cut while it was written (one copy is kept)\n",
                static_cast<unsigned long long>(configBlocksLost_));
  }
  if (successesOverACut_ != 0) {
    std::printf("[ sweep    ] %llu cut runs reported success\n", static_cast<unsigned long long>(successesOverACut_));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryNandWriter, NandPowerCutSweep, ::testing::Range<size_t>(0, Writers().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Writers()[info.param].name; });

}  // namespace
}  // namespace nimbrel::testing
