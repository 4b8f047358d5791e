// partitions.txt: any text a shared module directory could hold, loaded as a
// session loads it on an i.MX6 module. A table that loads must survive being
// saved: the storage manager writes it again (a mount-state change to the
// state it has) and loading that gives the same stores. Nothing may be made
// outside the module's folder. A refused table is named by file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_module.h"
#include "sim/module_config.h"
#include "sim/storage_manager.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

std::unique_ptr<nimbrel::testing::TempDir> g_parent;
fs::path g_dir;  // the module folder, alone in g_parent
nimbrel::sim::ModuleConfig g_config;

std::unique_ptr<nimbrel::sim::StorageManager> Load(std::string* error) {
  return nimbrel::sim::StorageManager::Open(g_dir, g_config, 0, error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_parent = std::make_unique<nimbrel::testing::TempDir>(nimbrel::testing::MemoryBackedTempParent());
  g_dir = g_parent->path() / "module";
  fs::create_directories(g_dir / "files");
  g_config = nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path table = g_dir / nimbrel::sim::StorageManager::kFile;
  nimbrel::testing::WriteHostFile(table, std::string(reinterpret_cast<const char*>(data), size));
  std::string error;
  const std::unique_ptr<nimbrel::sim::StorageManager> manager = Load(&error);
  if (!manager) {
    if (error.rfind(table.string(), 0) != 0) std::abort();
  } else {
    const std::string stores = nimbrel::fuzzing::DescribeStores(manager->Stores());
    for (const nimbrel::sim::StoreState& store : manager->Stores()) {
      if (store.partitions.empty()) continue;
      const nimbrel::sim::PartitionState& first = store.partitions.front();
      if (manager->SetMounted(store.device, first.name, first.mounted) != 0) std::abort();
      const std::unique_ptr<nimbrel::sim::StorageManager> again = Load(&error);
      if (!again || nimbrel::fuzzing::DescribeStores(again->Stores()) != stores) std::abort();
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(g_parent->path())) {
    if (entry.path() != g_dir) std::abort();
  }
  return 0;
}
