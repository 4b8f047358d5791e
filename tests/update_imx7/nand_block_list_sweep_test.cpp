// Fault loops over the i.MX7 OS image and splash writers, judged by what
// the module boots afterwards: from a module whose older images lie in the
// blocks that a writer emptying its list would take first, a power cut, and
// in a second loop a refused write, is put at each program or erase in turn. After the run and a reboot, the image
// the kernel's record lists reads, byte for byte, as the older file or the
// newer one; a completed run gives the newer one, and the older image's
// blocks that no list names are erased (or retired). Where the chip has room
// for both images, a run that did not complete gives the older one and no
// run changes its blocks before the new list is stored; where it has not
// (every other block holds stale data), it may give none. Only a cut among
// the erases of the older image's blocks, after the store, leaves the newer
// one (the writer reports success over it: the tool ends at the cut, so
// nobody sees that; the sweep counts it as cut). Nothing outside the
// writer's blocks changes, nor the other list.
//
// ctest takes a bounded number of points per sweep; scripts/power-cut-sweeps
// takes every one (NIMBREL_SWEEP_ALL=1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../imx7/nand_driver_fixture.h"
#include "../update_imx6/bin_image_builder.h"
#include "ce/windows.h"
#include "fault_sweep.h"
#include "host/services.h"
#include "medium_snapshot.h"
#include "nand_sweep_support.h"
#include "sim/module.h"
#include "src/nandlayout/nand_layout.h"
#include "src/updatelib/update_lib.h"

namespace nimbrel::testing {
namespace {

constexpr uint64_t kBoundedPoints = 12;
constexpr uint32_t kBlocks = 256;
constexpr uint32_t kSectors = 64;
constexpr uint32_t kBlockBytes = kSectors * kDataBytes;
constexpr uint64_t kRawBlockBytes = uint64_t{kSectors} * kRawPageBytes;
constexpr uint32_t kImageStart = 0x80200000;

using Bytes = std::vector<uint8_t>;

// A BIN image of three blocks of data: one window of 40 blocks.
Bytes BinImage(uint8_t seed) {
  return BuildBinImage(kImageStart, 3 * kBlockBytes, {{kImageStart, Pattern(3 * kBlockBytes, seed)}});
}

// What the image list's blocks hold for BinImage(seed).
Bytes OsWindow(uint8_t seed) {
  Bytes window = Pattern(3 * kBlockBytes, seed);
  window.resize(40 * kBlockBytes, 0xFF);
  return window;
}

struct Sweep {
  const char* name;
  bool image;  // the OS image, else the splash screen
  bool room;   // room for both images
};

const Sweep kSweeps[] = {
    {"os_room", true, true},
    {"os_no_room", true, false},
    {"splash_room", false, true},
    {"splash_no_room", false, false},
};

std::string BlockName(uint32_t block) { return "block " + std::to_string(block); }

std::vector<MediumRange> BlockRanges() {
  std::vector<MediumRange> ranges;
  for (uint32_t b = 0; b < kBlocks; ++b) ranges.push_back({BlockName(b), b * kRawBlockBytes, kRawBlockBytes});
  return ranges;
}

std::vector<uint32_t> Listed(const WORD* list, DWORD capacity) {
  std::vector<uint32_t> out;
  for (DWORD i = 0; i < capacity && list[i] != 0; ++i) out.push_back(list[i]);
  return out;
}

class NandBlockListSweep : public ::testing::TestWithParam<size_t> {
 protected:
  NandBlockListSweep() : sweep_(kSweeps[GetParam()]), module_(Config()) {}

  static sim::ModuleConfig Config() {
    sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx7, sim::StorageKind::kNand);
    config.nand_blocks = kBlocks;
    return config;
  }
  sim::Medium& Nand() { return *module_.session().module().medium(sim::MediumKind::kNand); }
  sim::Medium& Data() { return *module_.session().module().medium(sim::MediumKind::kDataArea); }
  sim::DeviceWrites& Writes() { return module_.session().module().device_writes(); }

  void Boot() {
    module_.Close();
    module_.Open();
    host::CurrentServices().sleep = [](DWORD) {};
    Writes().SetPowerCutHandler([this] {
      // The tool ends here: what the data area holds now is what it keeps.
      dataAtCut_.emplace(Data().size(), 0);
      Data().Read(0, dataAtCut_->data(), dataAtCut_->size());
    });
  }

  bool Run() {
    const bool ok = sweep_.image ? UpdateFromFile(u"os", u"bin", BinImage(0x31))
                                 : UpdateFromFile(u"splashscreen", u"raw", newerFile_);
    successOverACut_ = ok && dataAtCut_.has_value();
    if (successOverACut_) ++successesOverACut_;
    return ok && !successOverACut_;
  }

  NandLayout Record() {
    NandLayout record{};
    EXPECT_TRUE(FetchNandLayout(&record, sizeof record));
    return record;
  }
  const WORD* List(const NandLayout& record) const { return sweep_.image ? record.imageBlocks : record.splashBlocks; }
  const WORD* Other(const NandLayout& record) const { return sweep_.image ? record.splashBlocks : record.imageBlocks; }
  DWORD Capacity() const { return sweep_.image ? kNandLayoutImageBlocks : kNandLayoutSplashBlocks; }
  DWORD OtherCapacity() const { return sweep_.image ? kNandLayoutSplashBlocks : kNandLayoutImageBlocks; }

  // The first `bytes` of the listed blocks in list order, as the driver
  // reads them; nullopt when a sector does not read.
  std::optional<Bytes> ReadListed(const std::vector<uint32_t>& blocks, size_t bytes) {
    UpdateLibHandle lib = UpdateLib_Open();  // brings the driver up
    Bytes out;
    Bytes sector(kDataBytes);
    bool read = lib != nullptr;
    for (uint32_t block : blocks) {
      for (uint32_t s = 0; read && s < kSectors && out.size() < bytes; ++s) {
        read = FMD_ReadSector(block * kSectors + s, sector.data(), nullptr, 1) != FALSE;
        out.insert(out.end(), sector.begin(), sector.end());
      }
    }
    if (lib != nullptr) UpdateLib_Close(lib);
    if (!read) return std::nullopt;
    out.resize(std::min(out.size(), bytes));
    return out;
  }

  // The older images in the top blocks, the factory registry in block 33;
  // without room, stale data in every other block.
  void PutOlderImages() {
    Boot();
    ASSERT_TRUE(UpdateFromFile(u"os", u"bin", BinImage(0x21))) << Narrow(module_.Debug());
    ASSERT_TRUE(UpdateFromFile(u"splashscreen", u"raw", SplashBitmap(320, 240, 0x22))) << Narrow(module_.Debug());
    const NandLayout record = Record();
    ASSERT_EQ(record.imageBlocks[0], kBlocks - 1);
    if (sweep_.room) return;
    UpdateLibHandle lib = UpdateLib_Open();
    ASSERT_NE(lib, nullptr);
    const Bytes stale = Pattern(kDataBytes, 0x55);
    for (uint32_t b = kNandFirstAllocationBlock + 1; b < kBlocks; ++b) {
      if (IsBlockListed(b, record.imageBlocks, kNandLayoutImageBlocks) ||
          IsBlockListed(b, record.splashBlocks, kNandLayoutSplashBlocks)) {
        continue;
      }
      ASSERT_TRUE(FMD_WriteSector(b * kSectors, stale.data(), nullptr, 1)) << b;
    }
    UpdateLib_Close(lib);
  }

  // Judges the module after a run (see the top of the file).
  std::string Check(bool completed) {
    if (dataAtCut_) Data().Write(0, dataAtCut_->data(), dataAtCut_->size());
    ArmDeviceWrite(Writes(), FaultKind::kPowerCut, 0);
    Boot();
    std::string problems;
    const NandLayout record = Record();
    const std::vector<uint32_t> listed = Listed(List(record), Capacity());
    const std::vector<uint32_t> older = Listed(List(start_->record), Capacity());
    const std::vector<uint32_t> newer = Listed(List(final_->record), Capacity());
    // Until the store the record names the older list, whose blocks stay.
    const bool olderListed = listed == older;
    for (const std::string& name : start_->nand.Changed(Nand())) {
      if (name == BlockName(33)) problems += "the registry block changed; ";
      for (uint32_t b : older) {
        if (sweep_.room && olderListed && name == BlockName(b)) problems += "old image " + name + " changed; ";
      }
      for (uint32_t b : Listed(Other(record), OtherCapacity())) {
        if (name == BlockName(b)) problems += "the other list's " + name + " changed; ";
      }
    }
    if (std::memcmp(Other(record), Other(start_->record), OtherCapacity() * sizeof(WORD)) != 0) {
      problems += "the other list changed; ";
    }
    auto holds = [&](const std::vector<uint32_t>& blocks, const Bytes& bytes) {
      return !listed.empty() && listed.size() == blocks.size() && ReadListed(listed, bytes.size()) == bytes;
    };
    const bool isOld = holds(older, olderBytes_);
    const bool isNew = holds(newer, newerBytes_);
    ++(isOld ? boots_[0] : isNew ? boots_[1] : boots_[2]);
    if (!listed.empty() && !isOld && !isNew) problems += "the listed image is neither the older nor the newer one; ";
    if (completed && !isNew) problems += "a completed run does not boot the newer image; ";
    if (!completed && isNew && !successOverACut_) problems += "a run that did not complete boots the newer image; ";
    if (successOverACut_ && !isNew) problems += "a success over a cut does not boot the newer image; ";
    if (!completed && !successOverACut_ && sweep_.room && !isOld) {
      problems += "the older image is lost before the final store; ";
    }
    if (completed) problems += OlderBlocksLeftInUse(record, older);
    return problems;
  }

  // After a completed run every block of the older list that no list names
  // is erased, or retired when its erase was refused.
  std::string OlderBlocksLeftInUse(const NandLayout& record, const std::vector<uint32_t>& older) {
    std::string problems;
    UpdateLibHandle lib = UpdateLib_Open();  // brings the driver up
    Bytes raw(kRawBlockBytes);
    for (uint32_t b : older) {
      if (IsBlockListed(b, record.imageBlocks, kNandLayoutImageBlocks) ||
          IsBlockListed(b, record.splashBlocks, kNandLayoutSplashBlocks)) {
        continue;
      }
      // Stored inverted: an erased block is all zeros.
      const bool erased = Nand().Read(b * kRawBlockBytes, raw.data(), raw.size()) &&
                          std::all_of(raw.begin(), raw.end(), [](uint8_t v) { return v == 0; });
      if (!erased && FMD_GetBlockStatus(b) != BLOCK_STATUS_BAD) problems += "old image " + BlockName(b) + " is left in use; ";
    }
    if (lib != nullptr) UpdateLib_Close(lib);
    return problems;
  }

  FaultTarget Target() {
    FaultTarget target;
    target.restore = [this] {
      dataAtCut_.reset();
      start_->nand.Restore(Nand());
      start_->data.Restore(Data());
      Boot();
    };
    UseDeviceWrites(&target, [this]() -> sim::DeviceWrites& { return Writes(); });
    target.run = [this] { return Run(); };
    // A refused program or erase retires its block and the next one takes
    // its place.
    target.completesOverARefusal = true;
    target.check = [this](bool completed) { return Check(completed); };
    return target;
  }

  struct State {
    MediumSnapshot nand;
    MediumSnapshot data;
    NandLayout record;
  };
  State Take() {
    return {MediumSnapshot(Nand(), BlockRanges()), MediumSnapshot(Data(), {{"data area", 0, Data().size()}}), Record()};
  }

  Sweep sweep_;
  ModuleFixture module_;
  std::optional<State> start_;
  std::optional<State> final_;
  std::optional<Bytes> dataAtCut_;
  Bytes newerFile_ = SplashBitmap(200, 300, 0x32);
  Bytes olderBytes_, newerBytes_;  // what the lists' blocks hold, from their start
  int boots_[3] = {};              // older, newer, none (or neither)
  bool successOverACut_ = false;   // the last run reported success over a cut
  int successesOverACut_ = 0;
};

TEST_P(NandBlockListSweep, AFaultAtAnyProgramOrErase) {
  PutOlderImages();
  if (HasFatalFailure()) return;
  olderBytes_ = sweep_.image ? OsWindow(0x21) : SplashBlob(320, 240, 0x22);
  newerBytes_ = sweep_.image ? OsWindow(0x31) : SplashBlob(200, 300, 0x32);
  start_.emplace(Take());
  ASSERT_TRUE(Run()) << "the undisturbed run fails: " << Narrow(module_.Debug());
  final_.emplace(Take());
  for (FaultKind kind : {FaultKind::kPowerCut, FaultKind::kRefusal}) {
    const SweepOutcome outcome = RunFaultSweep(Target(), kind, SweepBound(kBoundedPoints));
    for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
    EXPECT_GT(outcome.faultsMet, 0u);
    if (kind == FaultKind::kPowerCut) {
      EXPECT_EQ(outcome.failuresReported, outcome.faultsMet);
    }
    std::printf("[ sweep    ] %s, %s: booted the older image %d times, the newer %d, none %d; %d cut runs reported "
                "success\n",
                sweep_.name, FaultKindName(kind), boots_[0], boots_[1], boots_[2], successesOverACut_);
    std::fill(std::begin(boots_), std::end(boots_), 0);
    successesOverACut_ = 0;
  }
}

INSTANTIATE_TEST_SUITE_P(OsImageAndSplash, NandBlockListSweep, ::testing::Range<size_t>(0, std::size(kSweeps)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kSweeps[info.param].name; });

}  // namespace
}  // namespace nimbrel::testing
