// The module a fuzz target runs every input on: made once, its media in
// memory and its folder in shared memory, and brought back before each input
// to the state the target set up (Checkpoint), so that every input meets the
// same module and a crasher replays on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/utf_convert.h"
#include "module_fixture.h"
#include "sim/board.h"
#include "sim/memory_medium.h"
#include "sim/module.h"
#include "sim/nand/nand_hardware.h"
#include "sim/storage_manager.h"

namespace nimbrel::fuzzing {

class FuzzModule {
 public:
  explicit FuzzModule(const sim::ModuleConfig& config) : fixture_(config, sim::MediaStorage::kMemory) {}

  testing::ModuleFixture& fixture() { return fixture_; }
  sim::Module& module() { return fixture_.session().module(); }

  // The media as they are now are what Reset returns to.
  void Checkpoint() {
    ReleaseHeldBlock();
    for (sim::Medium* medium : Media()) AsMemory(medium).Checkpoint();
  }
  // The media as at the checkpoint, the eMMC and the NAND as after
  // power-on, the debug capture empty.
  void Reset() {
    ReleaseHeldBlock();
    for (sim::Medium* medium : Media()) AsMemory(medium).Rewind();
    if (module().emmc() != nullptr) module().emmc()->Reset();
    if (fixture_.session().nand() != nullptr) fixture_.session().nand()->Reset();
    fixture_.ClearDebug();
  }

  // Opens the session again, as a new process on the module: the media as
  // their image files hold them (what this process wrote to them is gone),
  // and that content is what Reset returns to.
  void Reopen() {
    fixture_.Close();
    fixture_.Open();
    Checkpoint();
  }

  // Writes the input as the host file `relative` of the module's namespace
  // (below files/).
  void WriteFile(const std::filesystem::path& relative, const uint8_t* data, size_t size) {
    std::ofstream out(module().files_root() / relative, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    testing::Require(out.good(), "cannot write the input file");
  }

 private:
  // The board's media, whichever it has.
  std::vector<sim::Medium*> Media() {
    std::vector<sim::Medium*> media;
    for (sim::MediumKind kind : sim::kMediumKinds) {
      if (module().medium(kind) != nullptr) media.push_back(module().medium(kind));
    }
    return media;
  }
  // The Vybrid flash driver holds the block it programs: what it holds goes
  // to the medium, so that the medium alone is the part's content.
  void ReleaseHeldBlock() {
    if (module().flash_driver() != nullptr) testing::Require(module().flash_driver()->Release(), "cannot release the held block");
  }
  static sim::MemoryMedium& AsMemory(sim::Medium* medium) {
    auto* memory = dynamic_cast<sim::MemoryMedium*>(medium);
    testing::Require(memory != nullptr, "the module's media are not in memory");
    return *memory;
  }

  testing::ModuleFixture fixture_;
};

// The stores' partitions, one a line, with everything partitions.txt keeps
// of them: two tables that describe the same stores give the same text.
inline std::string DescribeStores(const std::vector<sim::StoreState>& stores) {
  std::string text;
  for (const sim::StoreState& store : stores) {
    for (const sim::PartitionState& p : store.partitions) {
      text += host::Utf16ToUtf8Replacing(store.device) + '|' + host::Utf16ToUtf8Replacing(p.name) + '|' +
              host::Utf16ToUtf8Replacing(p.volume) + '|' + std::to_string(p.type) + '|' +
              std::to_string(p.first_sector) + '|' + std::to_string(p.sectors) + '|' + (p.mounted ? "m" : "d") + '\n';
    }
  }
  return text;
}

}  // namespace nimbrel::fuzzing
