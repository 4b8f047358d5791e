// Faults during each Vybrid writer, at every program or erase count. The
// splash screen and the OS image go through the fault-sweep helper, with a
// power cut and then a refused write at each count, from a module whose
// older images lie in the blocks that a writer emptying its list would take
// first: after the fault and a reboot the image the kernel boots is the
// older or the newer one byte for byte, the older one until the final store
// where the region has room for both, and at worst none where it has not;
// after the store the older image's blocks are erased (a cut there reports
// success, which the tool ending at the cut never shows: counted as cut).
// The bootloader and the config block go through it as well, from an
// older one, judged by what the module takes (sim/vybrid/boot_rom.h): the
// bootloader the ROM starts is the older or the newer file, or none; the
// config block the older or the newer record, or none or a torn one; nothing
// outside their blocks changes. The registry writers (the kernel's flush
// under a registry save, and the registry clearing): after the cut and a
// reboot the kernel loads the older or the newer image whole, or after a
// clear none, never a mix; the listed blocks stay as they were. ctest takes
// a bounded number of points of the swept writers; scripts/power-cut-sweeps
// takes every one (NIMBREL_SWEEP_ALL=1).
//
// The cut: the device-write counter's handler snapshots the NAND and the BSP
// data area at the cut; whatever the process does after it is dropped by
// putting the snapshot back before the module reboots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "ce/kernel_api.h"
#include "ce/registry_api.h"
#include "fault_sweep.h"
#include "sim/registry.h"
#include "sim/vybrid/boot_rom.h"
#include "src/common/kernel_codes.h"
#include "tests/update_imx6/bin_image_builder.h"
#include "vybrid_backend_fixture.h"

namespace nimbrel::testing {
namespace {

constexpr uint32_t kBlocks = 160;  // N = 128 of a 16 MiB region below the driver's own
constexpr uint32_t kImageStart = 0x80200000;

struct Snapshot {
  Bytes nand;
  Bytes area;
};

class PowerCutTest : public VybridBackendTest {
 protected:
  PowerCutTest() { config_.nand_blocks = kBlocks; }

  sim::Medium& Nand() { return *module_->session().module().medium(sim::MediumKind::kNand); }
  sim::Medium& Area() { return module_->session().module().data_area(); }
  // The medium as the driver leaves it: its block in memory written back.
  Snapshot Take() {
    EXPECT_TRUE(driver_->Flush());
    Snapshot s{Bytes(Nand().size()), Bytes(Area().size())};
    EXPECT_TRUE(Nand().Read(0, s.nand.data(), s.nand.size()));
    EXPECT_TRUE(Area().Read(0, s.area.data(), s.area.size()));
    return s;
  }
  void Put(const Snapshot& s) {
    ASSERT_TRUE(driver_->Flush());  // nothing of the driver's is written over it later
    ASSERT_TRUE(Nand().Write(0, s.nand.data(), s.nand.size()));
    ASSERT_TRUE(Area().Write(0, s.area.data(), s.area.size()));
  }
  // The module boots again: a new session with a new driver and handle.
  void Reboot() {
    UpdateLib_Close(handle_);
    handle_ = nullptr;
    if (flash_ != nullptr) CloseFlashLayout(flash_);
    flash_ = nullptr;
    module_->Close();
    module_->Open();
    driver_ = module_->session().module().flash_driver();
    handle_ = UpdateLib_Open();
    ASSERT_NE(handle_, nullptr);
  }

  // Every section holds an older image: bootloader, config block, splash,
  // OS image, and a registry block below the OS image.
  void Populate() {
    PutConfigBlock(5);
    ASSERT_TRUE(Update(u"bootloader", u"raw", "old.img", PatternBytes(70000, 11)));
    ASSERT_TRUE(Update(u"splashscreen", u"raw", "old.dat", PatternBytes(2 * kVyBlockBytes + 10, 12)));
    ASSERT_TRUE(Update(u"os", u"bin", "old.bin", Bin(PatternBytes(4000, 13))));
    registryBlock_ = KernelRecord().imageBlocks[39] - 1u;
    PutRegistryWords(registryBlock_, 4);
    baseline_ = Take();
    baseRecord_ = KernelRecord();
  }
  static Bytes Bin(const Bytes& image) {
    return BuildBinImage(kImageStart, static_cast<uint32_t>(image.size()), {{kImageStart, image}});
  }

  bool Same(uint32_t block) {
    const size_t bytes = size_t{kVyPagesPerBlock} * kVyPageBytes;
    Bytes now(bytes);
    EXPECT_TRUE(Nand().Read(uint64_t{block} * bytes, now.data(), bytes));
    return std::equal(now.begin(), now.end(), baseline_.nand.begin() + block * bytes);
  }
  // The blocks outside `changeable` that differ from the start state.
  std::string ChangedOutside(const std::set<uint32_t>& changeable) {
    std::string problems;
    for (uint32_t b = 0; b < kBlocks; ++b) {
      if (changeable.count(b) == 0 && !Same(b)) problems += "block " + std::to_string(b) + " changed; ";
    }
    return problems;
  }
  std::string RecordChanged() {
    const VybridNandLayout record = KernelRecord();
    return std::memcmp(&baseRecord_, &record, sizeof record) != 0 ? "the record changed; " : "";
  }
  // The blocks a block-list writer may take: 10 to N but those of `other`
  // and the registry block.
  std::set<uint32_t> Pool(const WORD* other, DWORD capacity) {
    std::set<uint32_t> pool;
    for (uint32_t b = 10; b <= 128; ++b) {
      if (!IsFlashBlockListed(b, other, capacity) && b != registryBlock_) pool.insert(b);
    }
    return pool;
  }

  // The registry sweeps: the sections as Populate leaves them, and instead
  // of the marked block an older image the kernel flushed, of two blocks
  // (a marker value and a binary value that fills them).
  void PopulateWithRegistry() {
    Populate();
    ASSERT_TRUE(driver_->EraseRaw(registryBlock_));
    const Bytes filler = PatternBytes(60000, 31);
    SetValue(u"Filler", REG_BINARY, filler);
    SetMarker(kOlderMarker);
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    olderImage_ = Kernel().LoadRegistryImage().value_or("");
    ASSERT_EQ(olderImage_, module_->session().registry().Format());
    registryBlocks_.clear();
    for (const sim::NandRegistryBlock& b : sim::FindVybridRegistryBlocks(*driver_, KernelRecord())) {
      registryBlocks_.insert(b.block);
    }
    ASSERT_EQ(registryBlocks_.size(), 2u);
    baseline_ = Take();
    baseRecord_ = KernelRecord();
  }
  sim::VybridKernel& Kernel() { return *module_->session().module().vybrid_kernel(); }
  static void SetValue(const char16_t* name, DWORD type, const Bytes& data) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin\\Sweep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void SetMarker(DWORD marker) {
    SetValue(u"Marker", REG_DWORD, Bytes(reinterpret_cast<const uint8_t*>(&marker), reinterpret_cast<const uint8_t*>(&marker) + 4));
  }
  // The module boots again and its OS loads the registry the kernel keeps.
  void Boot() {
    Reboot();
    DWORD returned = 0;
    KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned);
  }

  // The fault-sweep target of a registry writer. `run` is the operation;
  // `changeable` the blocks it may change; `loads` the registry images a
  // reboot may load afterwards, the last of them what a completed run
  // leaves, and with `success_holds` also a run that reported success over
  // a cut.
  FaultTarget RegistryTarget(std::function<bool()> run, std::set<uint32_t> changeable,
                             std::vector<std::string> loads, bool success_holds) {
    FaultTarget target;
    target.restore = [this] {
      Restore();
      Boot();
    };
    UseWrites(&target);
    target.run = [this, run] {
      const bool ok = run();
      // The kernel does not consult the erases of the older image's blocks:
      // a save reports success over a cut there. The tool ends at the cut,
      // so nobody sees that report; the sweep counts it and takes the run
      // as cut.
      reportedOverACut_ = ok && atCut_;
      if (reportedOverACut_) {
        ++successesOverACut_;
        return false;
      }
      return ok;
    };
    target.check = [this, changeable, loads, success_holds](bool completed) {
      BootAfterTheRun();
      std::string problems = ChangedOutside(changeable) + RecordChanged();
      const std::string loaded = module_->session().registry().Format();
      if (std::find(loads.begin(), loads.end(), loaded) == loads.end()) {
        problems += "the registry loaded (" + std::to_string(loaded.size()) + " bytes) is none of the images; ";
      } else if ((completed || (success_holds && reportedOverACut_)) && loaded != loads.back()) {
        problems += "the registry is not what an undisturbed run leaves; ";
      }
      return problems;
    };
    return target;
  }

  // Brings the start state back for the next run.
  void Restore() {
    atCut_.reset();
    Put(baseline_);
  }
  // The target's arm and writes over the flash driver's device writes; a
  // power cut keeps the module as it was at the cut for the check.
  void UseWrites(FaultTarget* target) {
    UseDeviceWrites(target, [this]() -> sim::DeviceWrites& { return driver_->writes(); });
    target->arm = [this, arm = target->arm](FaultKind kind, uint64_t n) {
      arm(kind, n);
      driver_->writes().SetPowerCutHandler(n == 0 ? std::function<void()>() : [this] { atCut_ = Take(); });
    };
  }
  // The module boots after the run: what the process did after a cut never
  // reached the flash.
  void BootAfterTheRun() {
    if (atCut_) Put(*atCut_);
    ArmDeviceWrite(driver_->writes(), FaultKind::kPowerCut, 0);
    driver_->writes().SetPowerCutHandler(nullptr);
    Boot();
  }

  // The page data of a list's blocks in list order, as the kernel reads
  // them (an erased page reads 0xFF); empty when a page does not decode.
  Bytes ListedData(const WORD* list, DWORD capacity) {
    Bytes data;
    for (DWORD i = 0; i < capacity && list[i] != 0; ++i) {
      for (uint32_t p = 0; p < kVyPagesPerBlock; ++p) {
        Bytes raw = Raw(list[i] * kVyPagesPerBlock + p);
        if (!std::all_of(raw.begin(), raw.end(), [](uint8_t v) { return v == 0xFF; }) &&
            !driver_->DecodePage(raw.data())) {
          return {};
        }
        data.insert(data.end(), raw.begin(), raw.begin() + kVyData);
      }
    }
    return data;
  }
  // `data` in whole blocks, 0xFF behind it.
  static Bytes InBlocks(Bytes data, size_t blocks) {
    data.resize(blocks * kVyBlockBytes, 0xFF);
    return data;
  }

  // The fault-sweep target of a block-list writer: after each run the image
  // the kernel boots (`image`: the OS image, else the splash screen) is the
  // older one (`older`, as its blocks hold it) or the newer one, byte for
  // byte; a completed run boots the newer one; where `keepsOld` (the room
  // for both), a run that did not complete boots the older one, whose blocks
  // no run changes; else it may boot none. Nothing outside `pool` changes,
  // nor the other list.
  FaultTarget BlockListTarget(const char16_t* section, const Bytes& file, bool image, const Bytes& older,
                              const Bytes& newer, bool keepsOld, std::set<uint32_t> pool) {
    FaultTarget target;
    target.restore = [this] {
      Restore();
      Reboot();
    };
    UseWrites(&target);
    // A refused program (and on the splash screen a refused erase) retires
    // its block and the next one takes its place.
    target.completesOverARefusal = true;
    // The older image's blocks are erased after the store and a failed erase
    // there does not fail the update: it reports success over a cut there.
    target.run = [this, section, file] {
      const bool ok = Update(section, FormatOf(section), "new.img", file) != FALSE;
      reportedOverACut_ = ok && atCut_;
      if (reportedOverACut_) ++successesOverACut_;
      return ok && !reportedOverACut_;
    };
    target.check = [this, image, older, newer, keepsOld, pool](bool completed) {
      BootAfterTheRun();
      std::string problems = ChangedOutside(pool);
      const VybridNandLayout record = KernelRecord();
      const WORD* list = image ? record.imageBlocks : record.splashBlocks;
      const DWORD capacity = image ? kVybridImageBlocks : kVybridSplashBlocks;
      const WORD* oldList = image ? baseRecord_.imageBlocks : baseRecord_.splashBlocks;
      const WORD* other = image ? record.splashBlocks : record.imageBlocks;
      const WORD* oldOther = image ? baseRecord_.splashBlocks : baseRecord_.imageBlocks;
      if (std::memcmp(other, oldOther, (image ? kVybridSplashBlocks : kVybridImageBlocks) * sizeof(WORD)) != 0) {
        problems += "the other list changed; ";
      }
      const Bytes booted = list[0] == 0 ? Bytes() : ListedData(list, capacity);
      const bool boots = list[0] != 0;
      const bool isOld = boots && booted == older;
      const bool isNew = boots && booted == newer;
      ++(isOld ? boots_.old : isNew ? boots_.newer : boots_.none);
      if (boots && !isOld && !isNew) problems += "the listed image is neither the older nor the newer one; ";
      if (completed && !isNew) problems += "a completed run does not boot the newer image; ";
      if (!completed && isNew && !reportedOverACut_) problems += "a run that did not complete boots the newer image; ";
      if (reportedOverACut_ && !isNew) problems += "a success over a cut does not boot the newer image; ";
      if (!completed && !reportedOverACut_ && keepsOld && !isOld) {
        problems += "the older image is lost before the final store; ";
      }
      // Until the store the record names the older list, whose blocks stay;
      // a completed run leaves those no list names erased, or retired.
      const bool olderListed = std::memcmp(list, oldList, capacity * sizeof(WORD)) == 0;
      for (DWORD i = 0; i < capacity && oldList[i] != 0; ++i) {
        const uint32_t b = oldList[i];
        if (keepsOld && olderListed && !Same(b)) problems += "old image block " + std::to_string(b) + " changed; ";
        if (completed && !IsFlashBlockListed(b, list, capacity) && !Erased(b) && !MarkedBad(b)) {
          problems += "old image block " + std::to_string(b) + " is left in use; ";
        }
      }
      return problems;
    };
    return target;
  }
  // The retirement mark: the first four spare bytes of the first page at 0.
  bool MarkedBad(uint32_t block) {
    const Bytes raw = Raw(block * kVyPagesPerBlock);
    const uint8_t zeros[4] = {};
    return std::memcmp(raw.data() + kVyData, zeros, sizeof zeros) == 0;
  }
  static const char16_t* FormatOf(const char16_t* section) {
    return std::u16string(section) == u"os" ? u"bin" : u"raw";
  }

  // No erased block is left beside the listed ones: every other block of
  // the region holds stale data, so the writers fall back to reusing the
  // older image's blocks.
  void FillTheRoom() {
    for (uint32_t b = kVybridFirstFreeBlock; b <= 128; ++b) {
      if (IsFlashBlockListed(b, baseRecord_.imageBlocks, kVybridImageBlocks) ||
          IsFlashBlockListed(b, baseRecord_.splashBlocks, kVybridSplashBlocks) || b == registryBlock_) {
        continue;
      }
      PutPage(b * kVyPagesPerBlock, PatternBytes(kVyData, 200 + b));
    }
    baseline_ = Take();
  }

  // What the block-list sweeps' runs booted.
  struct Boots {
    int old = 0;
    int newer = 0;
    int none = 0;  // or neither image
  };
  void ReportBoots(const char* sweep, FaultKind kind) {
    std::printf("[ sweep    ] %s, %s: booted the older image %d times, the newer %d, none %d; %d cut runs reported "
                "success\n",
                sweep, FaultKindName(kind), boots_.old, boots_.newer, boots_.none, successesOverACut_);
    boots_ = {};
    successesOverACut_ = 0;
  }

  static constexpr DWORD kOlderMarker = 1;
  static constexpr DWORD kNewerMarker = 2;
  static constexpr uint64_t kBoundedPoints = 24;

  Snapshot baseline_;
  VybridNandLayout baseRecord_{};
  uint32_t registryBlock_ = 0;
  std::string olderImage_;
  std::set<uint32_t> registryBlocks_;
  std::optional<Snapshot> atCut_;
  int successesOverACut_ = 0;
  Boots boots_;
  bool reportedOverACut_ = false;
};

// The splash screen and the OS image from a module whose older images lie
// in the blocks a writer emptying its list would take first: with room for
// both images the older one boots until the final store; without, the
// older one or none.
TEST_F(PowerCutTest, SplashScreenSweep) {
  Populate();
  const Bytes older = InBlocks(PatternBytes(2 * kVyBlockBytes + 10, 12), 3);
  const Bytes file = PatternBytes(kVyBlockBytes + 3 * kVyData, 21);
  const Bytes newer = InBlocks(file, 2);
  const std::set<uint32_t> pool = Pool(baseRecord_.imageBlocks, kVybridImageBlocks);
  ASSERT_EQ(ListedData(baseRecord_.splashBlocks, kVybridSplashBlocks), older);
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "room for both" : "no room");
    if (!room) FillTheRoom();
    for (FaultKind kind : {FaultKind::kPowerCut, FaultKind::kRefusal}) {
      const SweepOutcome outcome = RunFaultSweep(BlockListTarget(u"splashscreen", file, false, older, newer, room, pool),
                                                 kind, SweepBound(kBoundedPoints));
      for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
      ReportBoots(room ? "splash screen, room for both" : "splash screen, no room", kind);
      // Two erases, 67 programs, then the erases of the older splash's blocks
      // the new list does not take again: all three beside it, else the one
      // below the two it takes.
      EXPECT_EQ(outcome.writes, 2u + 64 + 3 + (room ? 3 : 1));
      if (kind == FaultKind::kPowerCut) {
        EXPECT_EQ(outcome.failuresReported, outcome.faultsMet);
      }
    }
  }
}

TEST_F(PowerCutTest, OsImageSweep) {
  Populate();
  const Bytes older = InBlocks(PatternBytes(4000, 13), 40);
  const Bytes image = PatternBytes(6000, 22);
  const Bytes newer = InBlocks(image, 40);
  const std::set<uint32_t> pool = Pool(baseRecord_.splashBlocks, kVybridSplashBlocks);
  ASSERT_EQ(ListedData(baseRecord_.imageBlocks, kVybridImageBlocks), older);
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "room for both" : "no room");
    if (!room) FillTheRoom();
    for (FaultKind kind : {FaultKind::kPowerCut, FaultKind::kRefusal}) {
      const SweepOutcome outcome = RunFaultSweep(BlockListTarget(u"os", Bin(image), true, older, newer, room, pool),
                                                 kind, SweepBound(kBoundedPoints));
      for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
      ReportBoots(room ? "OS image, room for both" : "OS image, no room", kind);
      // 40 erases, 2560 programs, and beside the older image the erases of
      // its 40 blocks (without room the new list takes them all again).
      EXPECT_EQ(outcome.writes, 40u * 65 + (room ? 40 : 0));
      if (kind == FaultKind::kPowerCut) {
        EXPECT_EQ(outcome.failuresReported, outcome.faultsMet);
      }
    }
  }
}

// Update after update of an OS image of 40 blocks into blocks 10-128 (119,
// beside the splash's and the registry block): each takes erased blocks
// beside the old image, which stays listed and whole until the new list is
// stored (a power cut at the last program before the store leaves it
// booting), and then the old image's blocks are erased, so the next update
// finds its room again. Were they left as they were, the third would find
// no room and empty the list before reusing them.
TEST_F(PowerCutTest, EveryUpdateOfManyKeepsTheOldImageUntilTheStore) {
  Populate();
  std::vector<WORD> older(baseRecord_.imageBlocks, baseRecord_.imageBlocks + 40);
  Bytes olderData = InBlocks(PatternBytes(4000, 13), 40);
  for (uint32_t update = 1; update <= 6; ++update) {
    SCOPED_TRACE("update " + std::to_string(update));
    const Bytes image = PatternBytes(6000, 40 + update);
    baseline_ = Take();
    ArmDeviceWrite(driver_->writes(), FaultKind::kPowerCut, 40 * 65);  // 40 erases, 2560 programs
    driver_->writes().SetPowerCutHandler([this] { atCut_ = Take(); });
    EXPECT_FALSE(Update(u"os", u"bin", "new.bin", Bin(image)));
    EXPECT_TRUE(atCut_.has_value());
    BootAfterTheRun();
    VybridNandLayout record = KernelRecord();
    EXPECT_EQ(std::vector<WORD>(record.imageBlocks, record.imageBlocks + 40), older);
    EXPECT_EQ(record.imageBlocks[40], 0);
    EXPECT_EQ(ListedData(record.imageBlocks, kVybridImageBlocks), olderData);

    Restore();
    Reboot();
    const bool updated = Update(u"os", u"bin", "new.bin", Bin(image));
    const std::u16string text = Debug();
    const std::string debug(text.begin(), text.end());
    ASSERT_TRUE(updated) << debug;
    EXPECT_EQ(debug.find("Not enough erased blocks"), std::string::npos) << debug;
    record = KernelRecord();
    const std::vector<WORD> newer(record.imageBlocks, record.imageBlocks + 40);
    EXPECT_EQ(record.imageBlocks[40], 0);
    EXPECT_EQ(ListedData(record.imageBlocks, kVybridImageBlocks), InBlocks(image, 40));
    for (WORD b : older) {
      EXPECT_EQ(std::count(newer.begin(), newer.end(), b), 0) << b;
      EXPECT_TRUE(Erased(b)) << b;
    }
    older = newer;
    olderData = InBlocks(image, 40);
  }
}

// A boot image of `bytes` bytes whose vector table at 0x400 gives its own
// length in the boot data at 0x420, as the boot ROM reads it.
Bytes WithBootHeader(size_t bytes, uint32_t seed) {
  constexpr uint32_t kBase = 0x3F400000;
  Bytes image = PatternBytes(bytes, seed);
  const uint32_t words[] = {0x412000D1, kBase + 0x1000, 0, 0, kBase + 0x420, kBase + 0x400, 0, 0,
                            kBase,      static_cast<uint32_t>(bytes), 0};
  for (size_t i = 0; i < std::size(words); ++i) {
    for (int k = 0; k < 4; ++k) image[0x400 + 4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
  }
  return image;
}

// The bootloader and the config block, each written from an older one over
// and over with the fault at its 1st, 2nd, ... program or erase, judged
// after a reboot by what the module takes (sim/vybrid/boot_rom.h): the
// bootloader the ROM starts is the old file or the new one byte for byte
// (then 0xFF to the page's end), or none (missing or torn); the config block
// the bootloader reads is the old record or the new one, or none (missing,
// or torn: its pages are programmed in order and it has one place). A run
// that reports success leaves the new one. Nothing outside the writer's
// blocks changes.
class SectionSweepTest : public PowerCutTest {
 protected:
  struct Outcomes {
    uint64_t old_taken = 0, new_taken = 0, missing = 0, torn = 0;
    std::string Text() const {
      return std::to_string(old_taken) + " old, " + std::to_string(new_taken) + " new, " + std::to_string(missing) +
             " missing, " + std::to_string(torn) + " torn";
    }
  };

  // From the populated module, the section's older file written whole.
  void Start(const char16_t* section, const Bytes& old_file) {
    Populate();
    ASSERT_TRUE(Update(section, u"raw", "old.img", old_file));
    baseline_ = Take();
    baseRecord_ = KernelRecord();
  }

  // Whether `taken` is `file` as the writer lays it down: its bytes, then
  // 0xFF to the end of the last page.
  static bool Holds(const Bytes& taken, const Bytes& file) {
    return taken.size() >= file.size() && taken.size() - file.size() < kVyData &&
           std::equal(file.begin(), file.end(), taken.begin()) &&
           std::all_of(taken.begin() + static_cast<ptrdiff_t>(file.size()), taken.end(), [](uint8_t b) { return b == 0xFF; });
  }

  // The verdict on what the module takes: empty when it may hold after a
  // run (completed or not), else the problem; counts the outcome.
  static std::string Judge(sim::BootFind state, const std::string& detail, const Bytes& taken, const Bytes& old_file,
                           const Bytes& new_file, bool completed, Outcomes* outcomes) {
    switch (state) {
      case sim::BootFind::kTaken:
      case sim::BootFind::kUnsure:
        if (Holds(taken, new_file)) {
          ++outcomes->new_taken;
          return {};
        }
        if (Holds(taken, old_file)) {
          ++outcomes->old_taken;
          return completed ? "reported success, but the old one is taken" : std::string();
        }
        return "taken, but neither the old file nor the new one (" + detail + ")";
      case sim::BootFind::kMissing:
      case sim::BootFind::kTorn:
        ++(state == sim::BootFind::kTorn ? outcomes->torn : outcomes->missing);
        return completed ? "reported success, but none is taken (" + detail + ")" : std::string();
      case sim::BootFind::kDamaged:
        break;
    }
    return "damaged (" + detail + ")";
  }

  // The target over one writer: `judge` looks at what the module takes.
  FaultTarget Target(const char16_t* section, const Bytes& new_file, std::set<uint32_t> blocks,
                     std::function<std::string(bool completed)> judge) {
    FaultTarget target;
    target.restore = [this] {
      Restore();
      Reboot();
    };
    UseWrites(&target);
    target.run = [this, section, new_file] { return Update(section, u"raw", "new.img", new_file) != FALSE; };
    target.check = [this, blocks, judge](bool completed) {
      BootAfterTheRun();
      return ChangedOutside(blocks) + RecordChanged() + judge(completed);
    };
    return target;
  }

  SweepOutcome Sweep(const char* name, FaultKind kind, const FaultTarget& target, const Outcomes& outcomes) {
    const SweepOutcome outcome = RunFaultSweep(target, kind, SweepBound(kBoundedPoints));
    for (const std::string& problem : outcome.problems) ADD_FAILURE() << name << ": " << problem;
    EXPECT_GT(outcome.faultsMet, 0u) << name;
    std::printf("[ sweep    ] %s, %s: %s; taken: %s\n", name, FaultKindName(kind), outcome.Summary().c_str(),
                outcomes.Text().c_str());
    return outcome;
  }
};

// Each bootloader case from its older file, its undisturbed writes, and
// what each fault point leaves.
struct BootloaderCase {
  const char* name;
  Bytes old_file;
  Bytes new_file;
  uint64_t writes;
};

std::vector<BootloaderCase> BootloaderCases() {
  return {
      // Erases of blocks 1 and 2; 5 programs of block 2, then 64 of block 1.
      {"bootloader, two blocks over one, no boot header", PatternBytes(70000, 11),
       PatternBytes(kVyBlockBytes + 5 * kVyData, 24), 2 + 5 + 64},
      // Erases of block 1 and of the older one's blocks 2 and 3; 40 programs.
      {"bootloader, one block over three, boot header", PatternBytes(3 * kVyBlockBytes, 12),
       WithBootHeader(40 * kVyData - 9, 25), 3 + 40},
      // Four erases; 64 programs each of blocks 2, 3, 4, then of block 1.
      {"bootloader, four blocks over two, boot header", WithBootHeader(2 * kVyBlockBytes, 13),
       WithBootHeader(4 * kVyBlockBytes, 26), 4 + 4 * 64},
  };
}

class BootloaderSweepTest : public SectionSweepTest, public ::testing::WithParamInterface<FaultKind> {
 protected:
  // A refused erase retires the block and the next good one takes its place,
  // so the write may still succeed; a refused program retires its block and
  // fails the write.
  void Sweep(const BootloaderCase& c, SweepOutcome* outcome, Outcomes* outcomes) {
    Start(u"bootloader", c.old_file);
    FaultTarget target = Target(u"bootloader", c.new_file, {1, 2, 3, 4}, [&](bool completed) {
      const sim::VybridBootloaderFind find = sim::FindVybridBootloader(*driver_);
      return Judge(find.state, find.detail, find.image, c.old_file, c.new_file, completed, outcomes);
    });
    target.completesOverARefusal = true;
    *outcome = SectionSweepTest::Sweep(c.name, GetParam(), target, *outcomes);
  }
};

TEST_P(BootloaderSweepTest, EveryProgramAndErase) {
  for (const BootloaderCase& c : BootloaderCases()) {
    SCOPED_TRACE(c.name);
    SweepOutcome outcome;
    Outcomes outcomes;
    Sweep(c, &outcome, &outcomes);
    EXPECT_EQ(outcome.writes, c.writes);
    if (GetParam() == FaultKind::kPowerCut) {
      EXPECT_EQ(outcomes.old_taken, 1u);  // cut at the first erase
      EXPECT_EQ(outcomes.new_taken, 2u);  // the undisturbed run and the completing one
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, BootloaderSweepTest, ::testing::Values(FaultKind::kPowerCut, FaultKind::kRefusal),
                         [](const ::testing::TestParamInfo<FaultKind>& info) {
                           return std::string(info.param == FaultKind::kPowerCut ? "PowerCut" : "Refusal");
                         });

class ConfigBlockSweepTest : public SectionSweepTest, public ::testing::WithParamInterface<FaultKind> {};

// A refused erase or program fails the write; the retired block is passed
// over by the next search.
TEST_P(ConfigBlockSweepTest, EveryProgramAndErase) {
  Bytes old_record = PatternBytes(8208, 27);
  std::copy(kNandConfigMarker, kNandConfigMarker + 16, old_record.begin());
  Bytes new_record = PatternBytes(8208, 23);
  std::copy(kNandConfigMarker, kNandConfigMarker + 16, new_record.begin());
  Start(u"configblock", old_record);
  Outcomes outcomes;
  const FaultTarget target = Target(u"configblock", new_record, {5}, [&](bool completed) {
    const sim::VybridConfigFind find = sim::FindVybridConfigBlock(*driver_);
    return Judge(find.state, find.detail, find.record, old_record, new_record, completed, &outcomes);
  });
  const SweepOutcome outcome = Sweep("config block", GetParam(), target, outcomes);
  EXPECT_EQ(outcome.writes, 1u + 5u);  // the erase and five programs
  if (GetParam() == FaultKind::kPowerCut) {
    // Cut at the erase: the old one; at the first program: none; at the 2nd
    // to 5th: torn (the marker is in the first page).
    EXPECT_EQ(outcomes.old_taken, 1u);
    EXPECT_EQ(outcomes.missing, 1u);
    EXPECT_EQ(outcomes.torn, 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ConfigBlockSweepTest, ::testing::Values(FaultKind::kPowerCut, FaultKind::kRefusal),
                         [](const ::testing::TestParamInfo<FaultKind>& info) {
                           return std::string(info.param == FaultKind::kPowerCut ? "PowerCut" : "Refusal");
                         });

// The registry save (four flushes of the running registry, the marker
// changed): a cut leaves the older image or the newer one to load, whole;
// a save that reported success over a cut (among the older image's erases
// of the last flush) leaves the newer one.
TEST_F(PowerCutTest, RegistryFlushSweep) {
  PopulateWithRegistry();
  // The kernel's blocks: N down to 10, none that the record lists.
  std::set<uint32_t> area;
  for (uint32_t b = 10; b <= 128; ++b) {
    if (!IsFlashBlockListed(b, baseRecord_.imageBlocks, kVybridImageBlocks) &&
        !IsFlashBlockListed(b, baseRecord_.splashBlocks, kVybridSplashBlocks)) {
      area.insert(b);
    }
  }
  Boot();
  SetMarker(kNewerMarker);
  const std::string newer = module_->session().registry().Format();
  ASSERT_NE(newer, olderImage_);
  const auto save = [this] {
    SetMarker(kNewerMarker);
    return UpdateLib_SaveRegistry(handle_) != FALSE;
  };
  const SweepOutcome outcome =
      RunFaultSweep(RegistryTarget(save, area, {olderImage_, newer}, true), FaultKind::kPowerCut,
                    SweepBound(kBoundedPoints));
  for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
  EXPECT_GT(outcome.faultsMet, 0u);
  std::printf("[ sweep    ] registry flush: %d runs reported success over the cut\n", successesOverACut_);
}

// The registry clearing: a cut leaves the older image whole or nothing to
// load (the OS starts from its defaults).
TEST_F(PowerCutTest, RegistryClearSweep) {
  PopulateWithRegistry();
  const std::string defaults = sim::Registry::DefaultImage(module_->session().module().config());
  const auto clear = [this] { return UpdateLib_ClearRegistry(handle_) != FALSE; };
  const SweepOutcome outcome = RunFaultSweep(RegistryTarget(clear, registryBlocks_, {olderImage_, defaults}, false),
                                             FaultKind::kPowerCut, SweepBound(kBoundedPoints));
  for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(outcome.writes, 2u);  // one erase a registry block
  EXPECT_EQ(successesOverACut_, 0);  // a block that did not erase fails the clearing
}

}  // namespace
}  // namespace nimbrel::testing
