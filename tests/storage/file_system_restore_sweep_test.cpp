// Fault loops over the file-system restore of an i.MX6 module, in both boot
// flows: from a module whose volume holds an older tree, a power cut (and,
// separately, a refused request) at each write into the volume in turn, the
// format first.
// After every run nothing outside the volume has changed (the eMMC, the
// other folders of the namespace, the partition table), the failure was
// reported, and the volume is mounted again; a completed run leaves exactly
// the tree of the image.
//
// ctest takes a bounded number of fault points; NIMBREL_SWEEP_ALL=1 lifts the
// bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "fault_sweep.h"
#include "medium_snapshot.h"
#include "sim/storage_manager.h"
#include "src/common/file_system_image.h"
#include "storage_test_support.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBoundedPoints = 12;
constexpr uint64_t kSector = 512;
// The partition space begins at 0x50000; a partition of 16 MiB after it.
constexpr uint64_t kUserSectors = 0x50000 + 0x8000;
constexpr uint64_t kBootSectors = 8192;
constexpr const char16_t* kImage = u"\\USB HD\\IMAGES\\fs.i6f";
// The restore copies contents in pieces of 1 MiB.
constexpr size_t kPiece = 1 << 20;

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 512 * 13 + seed);
  return bytes;
}

// Every entry below `root` with its content ("<dir>" for a folder).
using HostTree = std::map<std::string, std::string>;
HostTree TreeOf(const fs::path& root, const fs::path& leave_out = {}) {
  HostTree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!leave_out.empty() && it->path() == leave_out) {
      it.disable_recursion_pending();
      continue;
    }
    tree[fs::relative(it->path(), root).string()] = it->is_directory() ? "<dir>" : ReadHostFile(it->path());
  }
  return tree;
}

class RestoreSweep : public ::testing::TestWithParam<bool> {
 protected:
  RestoreSweep() : module_(Config()) {
    // The new tree, backed up into the image: files of one, two and three
    // pieces, an empty file and folders.
    PutTree({{"a.txt", Pattern(2 * kPiece + 3616, 1)}, {"sub/b.bin", Pattern(kPiece + 808, 2)}, {"sub/deep/c", Pattern(100, 3)},
             {"e", ""}, {"empty/", ""}});
    HANDLE image = CreateFileW(kImage, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_TRUE(BackupFileSystem(image, u"DSK1:", u"BootMMC"));
    CloseHandle(image);
    // The older state every run starts from.
    PutTree({{"old.txt", Pattern(30000, 4)}, {"sub/old", Pattern(10, 5)}});
    module_.session().module().user_area().Write(0x600 * kSector, Pattern(0x8000 * kSector, 6).data(),
                                                 0x8000 * kSector);
    module_.session().module().boot_partition().Write(2 * kSector, Pattern(0x100 * kSector, 7).data(),
                                                      0x100 * kSector);
    start_volume_ = TreeOf(Volume());
    outside_ = TreeOf(Files(), Volume());
    partitions_ = ReadHostFile(module_.dir() / "partitions.txt");
    user_.emplace(module_.session().module().user_area(),
                  std::vector<MediumRange>{{"user area", 0, kUserSectors * kSector}});
    boot_.emplace(module_.session().module().boot_partition(),
                  std::vector<MediumRange>{{"boot partition", 0, kBootSectors * kSector}});
  }

  sim::ModuleConfig Config() const {
    sim::ModuleConfig config = Imx6Config(GetParam());
    config.emmc_user_sectors = kUserSectors;
    config.emmc_boot_sectors = kBootSectors;
    return config;
  }
  fs::path Files() const { return module_.dir() / "files"; }
  fs::path Volume() const { return Files() / "Hard Disk"; }
  sim::Emmc& Emmc() { return *module_.session().module().emmc(); }

  // Makes the volume hold exactly `entries` ("name/" for a folder).
  void PutTree(const std::map<std::string, std::string>& entries) {
    for (const fs::directory_entry& entry : fs::directory_iterator(Volume())) fs::remove_all(entry.path());
    for (const auto& [name, content] : entries) {
      if (name.back() == '/') {
        fs::create_directories(Volume() / name);
      } else {
        WriteHostFile(Volume() / name, content);
      }
    }
  }

  std::string Check(bool completed) {
    std::string problems;
    for (const std::string& range : user_->Changed(module_.session().module().user_area())) {
      problems += "changed " + range + "; ";
    }
    for (const std::string& range : boot_->Changed(module_.session().module().boot_partition())) {
      problems += "changed " + range + "; ";
    }
    if (TreeOf(Files(), Volume()) != outside_) problems += "changed files outside the volume; ";
    if (ReadHostFile(module_.dir() / "partitions.txt") != partitions_) problems += "changed partitions.txt; ";
    for (const sim::StoreState& store : module_.session().storage().Stores()) {
      for (const sim::PartitionState& partition : store.partitions) {
        if (!partition.mounted) problems += "a volume left dismounted; ";
      }
    }
    if (completed && TreeOf(Volume()) != *final_volume_) problems += "the volume is not the image's tree; ";
    return problems;
  }

  bool Run() {
    HANDLE image = CreateFileW(kImage, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(image, INVALID_HANDLE_VALUE);
    const bool ok = RestoreFileSystem(image, u"DSK1:", FALSE) != FALSE;
    CloseHandle(image);
    return ok;
  }

  FaultTarget Target() {
    FaultTarget target;
    target.restore = [this] {
      user_->Restore(module_.session().module().user_area());
      boot_->Restore(module_.session().module().boot_partition());
      PutTree({{"old.txt", Pattern(30000, 4)}, {"sub/old", Pattern(10, 5)}});
      ASSERT_EQ(TreeOf(Volume()), start_volume_);
    };
    UseDeviceWrites(&target, [this]() -> sim::DeviceWrites& { return module_.session().module().device_writes(); });
    target.run = [this] { return Run(); };
    target.check = [this](bool completed) { return Check(completed); };
    return target;
  }

  void Sweep(FaultKind kind) {
    FaultTarget target = Target();
    target.restore();
    target.arm(kind, 0);
    ASSERT_TRUE(Run()) << "the undisturbed run fails";
    final_volume_ = TreeOf(Volume());
    ASSERT_EQ(final_volume_->at("a.txt"), Pattern(2 * kPiece + 3616, 1));
    const SweepOutcome outcome = RunFaultSweep(target, kind, SweepBound(kBoundedPoints));
    for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
    // The format, three writes for a.txt, two for b.bin, one for c.
    EXPECT_EQ(outcome.writes, 7u);
    EXPECT_GT(outcome.faultsMet, 0u);
    EXPECT_EQ(outcome.failuresReported, outcome.faultsMet);
  }

  ModuleFixture module_;
  HostTree start_volume_;
  HostTree outside_;
  std::string partitions_;
  std::optional<MediumSnapshot> user_;
  std::optional<MediumSnapshot> boot_;
  std::optional<HostTree> final_volume_;
};

TEST_P(RestoreSweep, APowerCutAtAnyWriteIntoTheVolume) { Sweep(FaultKind::kPowerCut); }
TEST_P(RestoreSweep, ARefusedWriteAtAnyWriteIntoTheVolume) { Sweep(FaultKind::kRefusal); }

INSTANTIATE_TEST_SUITE_P(BothBootFlows, RestoreSweep, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

}  // namespace
}  // namespace nimbrel::testing
