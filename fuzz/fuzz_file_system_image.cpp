// File-system image restore from any bytes: the image file lies outside the
// store (in \USB HD), the volumes are the preset module's. An input whose
// first byte is odd is put behind the header and partition record of a real
// backup, so the entries are reached as well; both ways of restoring run on
// each input. After each input the store is put back as it was: the
// partition table (the session is opened again when a restore changed it)
// and the volume folders, so every input meets the same module.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ce/windows.h"
#include "fuzz_module.h"
#include "host/utf_convert.h"
#include "sim/module_config.h"
#include "sim/storage_manager.h"
#include "src/common/file_system_image.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::host::Utf16ToUtf8Replacing;

std::unique_ptr<nimbrel::fuzzing::FuzzModule> g_module;
std::string g_prefix;  // header and first partition record of a real backup
constexpr const char16_t* kImage = u"\\USB HD\\IMAGES\\fuzz.img";
constexpr size_t kPrefixBytes = 344 + 296;

// The store as set up, to put back after each input.
std::string g_table;                  // partitions.txt
std::vector<nimbrel::sim::StoreState> g_initial_stores;
std::string g_stores;                 // what the storage manager reports
std::set<fs::path> g_top_folders;     // files/*
std::set<fs::path> g_volume_folders;  // the volumes' folders (empty)

HANDLE OpenImage() { return CreateFileW(kImage, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr); }

std::string DescribeStores() {
  return nimbrel::fuzzing::DescribeStores(g_module->fixture().session().storage().Stores());
}

std::set<fs::path> TopFolders() {
  std::set<fs::path> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(g_module->module().files_root())) {
    folders.insert(entry.path());
  }
  return folders;
}

// Lays the stores out again as they were set up, through the storage
// manager: far cheaper than a new session, which remains the way back for
// a store this cannot mend.
void PutStoreBack() {
  nimbrel::sim::StorageManager& storage = g_module->fixture().session().storage();
  if (DescribeStores() != g_stores) {
    for (const nimbrel::sim::StoreState& store : g_initial_stores) {
      storage.DismountStore(store.device);
      storage.FormatStore(store.device);
      for (const nimbrel::sim::PartitionState& p : store.partitions) {
        storage.CreatePartition(store.device, p.name, p.type, p.sectors);
        if (!p.mounted) storage.SetMounted(store.device, p.name, false);
      }
    }
  }
  if (DescribeStores() != g_stores) {
    nimbrel::testing::WriteHostFile(g_module->module().dir() / nimbrel::sim::StorageManager::kFile, g_table);
    g_module->Reopen();
  }
  for (const fs::path& folder : TopFolders()) {
    if (g_top_folders.count(folder) == 0) fs::remove_all(folder);
  }
  for (const fs::path& volume : g_volume_folders) {
    fs::create_directories(volume);
    for (const fs::directory_entry& entry : fs::directory_iterator(volume)) fs::remove_all(entry.path());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_module = std::make_unique<nimbrel::fuzzing::FuzzModule>(nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6));
  HANDLE file = OpenImage();
  if (file == INVALID_HANDLE_VALUE || !BackupFileSystem(file, u"DSK1:", u"BootMMC")) __builtin_trap();
  g_prefix.resize(kPrefixBytes);
  DWORD got = 0;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  if (!ReadFile(file, g_prefix.data(), kPrefixBytes, &got, nullptr) || got != kPrefixBytes) __builtin_trap();
  CloseHandle(file);

  g_table = nimbrel::testing::ReadHostFile(g_module->module().dir() / nimbrel::sim::StorageManager::kFile);
  g_initial_stores = g_module->fixture().session().storage().Stores();
  g_stores = DescribeStores();
  g_top_folders = TopFolders();
  for (const nimbrel::sim::StoreState& store : g_module->fixture().session().storage().Stores()) {
    for (const nimbrel::sim::PartitionState& p : store.partitions) {
      const fs::path folder = g_module->module().files_root() / Utf16ToUtf8Replacing(p.volume.substr(1));
      if (!fs::is_directory(folder) || !fs::is_empty(folder)) __builtin_trap();
      g_volume_folders.insert(folder);
    }
  }
  g_module->Checkpoint();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_module->Reset();
  std::string image;
  if (size > 0 && (data[0] & 1) != 0) {
    image = g_prefix + std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    image.assign(reinterpret_cast<const char*>(data), size);
  }
  for (BOOL recreate : {FALSE, TRUE}) {
    HANDLE file = CreateFileW(kImage, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) __builtin_trap();
    DWORD written = 0;
    WriteFile(file, image.data(), static_cast<DWORD>(image.size()), &written, nullptr);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    RestoreFileSystem(file, u"DSK1:", recreate);
    CloseHandle(file);
  }
  // Nothing may land outside the store's volumes.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(u"\\Windows\\*", &found);
  if (search != INVALID_HANDLE_VALUE) __builtin_trap();
  PutStoreBack();
  return 0;
}
