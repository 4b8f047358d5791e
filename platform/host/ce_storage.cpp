// The storage manager calls, the FAT formatting utility, libraries bound by
// name, and GetDiskFreeSpaceExW, over the module's storage manager.
//
// Store and partition handles name their store and partition; a handle
// stays valid while its partition exists. Searches list a snapshot taken
// when they began.
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "ce/storage_api.h"
#include "ce/wide_string.h"
#include "host/device_access.h"
#include "host/file_namespace.h"
#include "host/handle_table.h"
#include "host/host_error.h"
#include "host/services.h"
#include "sim/storage_manager.h"

namespace sim = nimbrel::sim;

namespace nimbrel::host {
namespace {

// FillStoreInfo reports this size and GetDiskFreeSpaceExW multiplies partition sectors by it, so a
// caller's snNumSectors * dwBytesPerSector agrees with the byte totals given here.
constexpr DWORD kBytesPerSector = 512;

// Holds the device name and no store state. Each call looks the store up again by that name, so a
// handle shows the store as it is now and turns invalid once the manager no longer finds the
// device.
class StoreObject : public HandleObject {
 public:
  explicit StoreObject(std::u16string device) : device(std::move(device)) {}
  const std::u16string device;
};

// The device and partition name together identify the partition; both are passed to the manager on
// each action.
class PartitionObject : public HandleObject {
 public:
  PartitionObject(std::u16string device, std::u16string name) : device(std::move(device)), name(std::move(name)) {}
  const std::u16string device;
  const std::u16string name;
};

class StoreSearch : public HandleObject {
 public:
  std::vector<sim::StoreState> stores;
  size_t next = 0;
};

class PartitionSearch : public HandleObject {
 public:
  sim::StoreState store;
  size_t next = 0;
};

// The libraries a program may bind by name, and what each exports.
class LibraryObject : public HandleObject {
 public:
  explicit LibraryObject(bool coredll) : coredll(coredll) {}
  // Selects the export table that GetProcAddressW searches: true for coredll.dll, false for
  // fatutil.dll.
  const bool coredll;
};

// Sets the last error and yields the caller's failure value in one expression. T follows the
// argument, so the same helper serves FALSE, INVALID_HANDLE_VALUE and nullptr.
template <typename T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

// May be null when the session has no storage manager; callers test it before use and report
// ERROR_NOT_READY.
sim::StorageManager* Manager() { return CurrentServices().storage; }

// Truncates to N - 1 characters and clears the whole field first, so the result is NUL-terminated
// and no old text stays behind it. With N = 4, "ABCDE" is stored as "ABC" and a NUL.
template <size_t N>
void CopyName(WCHAR (&field)[N], std::u16string_view text) {
  const size_t length = std::min(text.size(), N - 1);
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy_n(text.begin(), length, field);
}

// Fills `info` (whose cbSize the caller set) from the store.
BOOL FillStoreInfo(const sim::StoreState& store, PSTOREINFO info) {
  // The size is checked before anything is written, so a record of another size is left untouched.
  if (info == nullptr || info->cbSize != sizeof(STOREINFO)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // This also clears cbSize, which is why it is set again below, and gives dwMountCount the zero
  // that the counting loop starts from.
  std::memset(info, 0, sizeof *info);
  info->cbSize = sizeof(STOREINFO);
  CopyName(info->szDeviceName, store.device);
  CopyName(info->szStoreName, store.name);
  info->sdi.cbSize = sizeof(STORAGEDEVICEINFO);
  CopyName(info->sdi.szProfile, store.profile);
  info->snNumSectors = store.sectors;
  info->dwBytesPerSector = kBytesPerSector;
  info->snFreeSectors = store.free_sectors;
  info->snBiggestPartCreatable = store.biggest_creatable;
  info->dwPartitionCount = static_cast<DWORD>(store.partitions.size());
  for (const sim::PartitionState& p : store.partitions) info->dwMountCount += p.mounted ? 1 : 0;
  return TRUE;
}

// Has the same contract as FillStoreInfo: a null record or a wrong cbSize fails with
// ERROR_INVALID_PARAMETER before any write. The file system name is fixed and does not depend on
// the partition type.
BOOL FillPartitionInfo(const sim::PartitionState& partition, PPARTINFO info) {
  if (info == nullptr || info->cbSize != sizeof(PARTINFO)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::memset(info, 0, sizeof *info);
  info->cbSize = sizeof(PARTINFO);
  CopyName(info->szPartitionName, partition.name);
  CopyName(info->szFileSys, u"FATFS");
  CopyName(info->szVolumeName, partition.volume);
  info->snNumSectors = partition.sectors;
  info->dwAttributes = partition.mounted ? PARTITION_ATTRIBUTE_MOUNTED : 0;
  info->bPartType = partition.type;
  return TRUE;
}

// Returns a fresh copy of the store's state for a store handle. `error` is written only on
// failure, so callers initialise it themselves, and a missing manager is reported ahead of a bad
// handle.
std::optional<sim::StoreState> StoreOf(HANDLE store, DWORD* error) {
  sim::StorageManager* manager = Manager();
  auto object = ProcessHandles().FindAs<StoreObject>(store);
  if (manager == nullptr || !object) {
    *error = manager == nullptr ? ERROR_NOT_READY : ERROR_INVALID_HANDLE;
    return std::nullopt;
  }
  std::optional<sim::StoreState> state = manager->Store(object->device);
  // The handle itself is good here, but its device is gone from the manager, so it is reported as
  // an invalid handle.
  if (!state) *error = ERROR_INVALID_HANDLE;
  return state;
}

// Turns an error code into the BOOL convention. Success returns TRUE without touching the last
// error.
BOOL Result(DWORD error) { return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE); }

// Resolves the handle and runs `action` on it before returning. It returns the code instead of
// setting the last error because FormatVolumeEx passes the code straight to its caller, while the
// mount calls wrap it in Result.
DWORD OnPartition(HANDLE partition, const std::function<DWORD(sim::StorageManager&, const PartitionObject&)>& action) {
  sim::StorageManager* manager = Manager();
  if (manager == nullptr) return ERROR_NOT_READY;
  auto object = ProcessHandles().FindAs<PartitionObject>(partition);
  if (!object) return ERROR_INVALID_HANDLE;
  return action(*manager, *object);
}

// Takes a member pointer because dismounting and formatting a store have the same shape: device
// name in, error code out.
DWORD OnStore(HANDLE store, DWORD (sim::StorageManager::*action)(std::u16string_view)) {
  sim::StorageManager* manager = Manager();
  if (manager == nullptr) return ERROR_NOT_READY;
  auto object = ProcessHandles().FindAs<StoreObject>(store);
  if (!object) return ERROR_INVALID_HANDLE;
  return (manager->*action)(object->device);
}

// Borrows the caller's text and needs a non-null pointer, so callers check for null first and copy
// the text if it must outlive the call.
std::u16string_view View(LPCWSTR text) { return std::u16string_view(text, wcslen(text)); }

}  // namespace
}  // namespace nimbrel::host

using nimbrel::host::Fail;

HANDLE OpenStore(LPCWSTR deviceName) {
  using namespace nimbrel::host;
  if (deviceName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  sim::StorageManager* manager = Manager();
  if (manager == nullptr) return Fail(ERROR_NOT_READY, INVALID_HANDLE_VALUE);
  if (!manager->Store(View(deviceName))) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  return ProcessHandles().Add(std::make_shared<StoreObject>(std::u16string(View(deviceName))));
}

BOOL GetStoreInfo(HANDLE store, PSTOREINFO info) {
  using namespace nimbrel::host;
  DWORD error = ERROR_SUCCESS;
  std::optional<sim::StoreState> state = StoreOf(store, &error);
  return state ? FillStoreInfo(*state, info) : Fail(error, FALSE);
}

BOOL DismountStore(HANDLE store) {
  using namespace nimbrel::host;
  return Result(OnStore(store, &sim::StorageManager::DismountStore));
}

BOOL FormatStore(HANDLE store) {
  using namespace nimbrel::host;
  return Result(OnStore(store, &sim::StorageManager::FormatStore));
}

HANDLE FindFirstStore(PSTOREINFO info) {
  using namespace nimbrel::host;
  sim::StorageManager* manager = Manager();
  if (manager == nullptr) return Fail(ERROR_NOT_READY, INVALID_HANDLE_VALUE);
  auto search = std::make_shared<StoreSearch>();
  search->stores = manager->Stores();
  if (search->stores.empty()) return Fail(ERROR_NO_MORE_ITEMS, INVALID_HANDLE_VALUE);
  // FillStoreInfo has already set the last error. The search is added to the handle table only
  // after this succeeds, so a failed first call leaves no handle to close.
  if (!FillStoreInfo(search->stores[0], info)) return INVALID_HANDLE_VALUE;
  search->next = 1;
  return ProcessHandles().Add(search);
}

BOOL FindNextStore(HANDLE search, PSTOREINFO info) {
  using namespace nimbrel::host;
  auto object = ProcessHandles().FindAs<StoreSearch>(search);
  if (!object) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (object->next >= object->stores.size()) return Fail(ERROR_NO_MORE_ITEMS, FALSE);
  if (!FillStoreInfo(object->stores[object->next], info)) return FALSE;
  // Advances only after the record was filled, so a call that failed on a wrong cbSize can be
  // repeated without skipping a store.
  ++object->next;
  return TRUE;
}

BOOL FindCloseStore(HANDLE search) {
  using namespace nimbrel::host;
  // The typed lookup comes first so that a handle of another kind, such as an open store, is
  // refused instead of being removed.
  if (!ProcessHandles().FindAs<StoreSearch>(search)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return ProcessHandles().Remove(search) ? TRUE : Fail(ERROR_INVALID_HANDLE, FALSE);
}

HANDLE FindFirstPartition(HANDLE store, PPARTINFO info) {
  using namespace nimbrel::host;
  DWORD error = ERROR_SUCCESS;
  std::optional<sim::StoreState> state = StoreOf(store, &error);
  if (!state) return Fail(error, INVALID_HANDLE_VALUE);
  if (state->partitions.empty()) return Fail(ERROR_NO_MORE_ITEMS, INVALID_HANDLE_VALUE);
  if (!FillPartitionInfo(state->partitions[0], info)) return INVALID_HANDLE_VALUE;
  auto search = std::make_shared<PartitionSearch>();
  // The state is moved only after partition 0 was read from it above; `state` must not be used
  // past this point.
  search->store = std::move(*state);
  search->next = 1;
  return ProcessHandles().Add(search);
}

BOOL FindNextPartition(HANDLE search, PPARTINFO info) {
  using namespace nimbrel::host;
  auto object = ProcessHandles().FindAs<PartitionSearch>(search);
  if (!object) return Fail(ERROR_INVALID_HANDLE, FALSE);
  // With three partitions, FindFirstPartition delivers index 0 and two calls here deliver 1 and 2.
  // `next` is then 3, and further calls fail with ERROR_NO_MORE_ITEMS until the search is closed.
  if (object->next >= object->store.partitions.size()) return Fail(ERROR_NO_MORE_ITEMS, FALSE);
  if (!FillPartitionInfo(object->store.partitions[object->next], info)) return FALSE;
  ++object->next;
  return TRUE;
}

BOOL FindClosePartition(HANDLE search) {
  using namespace nimbrel::host;
  if (!ProcessHandles().FindAs<PartitionSearch>(search)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return ProcessHandles().Remove(search) ? TRUE : Fail(ERROR_INVALID_HANDLE, FALSE);
}

BOOL CreatePartitionEx(HANDLE store, LPCWSTR partitionName, BYTE partitionType, SECTORNUM sectors) {
  using namespace nimbrel::host;
  if (partitionName == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  sim::StorageManager* manager = Manager();
  auto object = ProcessHandles().FindAs<StoreObject>(store);
  if (manager == nullptr || !object) return Fail(manager == nullptr ? ERROR_NOT_READY : ERROR_INVALID_HANDLE, FALSE);
  // Type and sector count go to the manager as given; the code it returns becomes the last error.
  return Result(manager->CreatePartition(object->device, View(partitionName), partitionType, sectors));
}

HANDLE OpenPartition(HANDLE store, LPCWSTR partitionName) {
  using namespace nimbrel::host;
  if (partitionName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  DWORD error = ERROR_SUCCESS;
  std::optional<sim::StoreState> state = StoreOf(store, &error);
  if (!state) return Fail(error, INVALID_HANDLE_VALUE);
  for (const sim::PartitionState& p : state->partitions) {
    if (_wcsicmp(p.name.c_str(), partitionName) == 0) {
      // Names match without regard to case, but the handle keeps the manager's own spelling.
      // Opening "part00" where the store has "PART00" yields a handle that names "PART00".
      return ProcessHandles().Add(std::make_shared<PartitionObject>(state->device, p.name));
    }
  }
  return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
}

// The handle is not removed, so the same one can be passed to MountPartition later.
BOOL DismountPartition(HANDLE partition) {
  using namespace nimbrel::host;
  return Result(OnPartition(partition, [](sim::StorageManager& m, const PartitionObject& p) {
    return m.SetMounted(p.device, p.name, false);
  }));
}

BOOL MountPartition(HANDLE partition) {
  using namespace nimbrel::host;
  return Result(OnPartition(partition, [](sim::StorageManager& m, const PartitionObject& p) {
    return m.SetMounted(p.device, p.name, true);
  }));
}

// Returns the error code itself, unlike the BOOL calls around it, and does not set the last error
// here.
DWORD FormatVolumeEx(HANDLE partition, PFORMAT_PARAMS params) {
  using namespace nimbrel::host;
  if (params == nullptr || params->cbSize != sizeof(FORMAT_PARAMS)) return ERROR_INVALID_PARAMETER;
  const sim::VolumeFormat format{params->fo.dwClusSize, params->fo.dwRootEntries, params->fo.dwFatVersion,
                                 params->fo.dwNumFats, params->fo.dwFlags};
  // Capturing `format` by reference is sound because OnPartition calls the action before it
  // returns and does not store it.
  return OnPartition(partition, [&format](sim::StorageManager& m, const PartitionObject& p) {
    // Formatting writes the volume's medium: one write request of the
    // device that holds it, which its faults may cut or refuse before any
    // effect.
    const Services& services = CurrentServices();
    sim::Device* device = services.find_device ? services.find_device(p.device) : nullptr;
    uint64_t allowed = 0;
    if (const DWORD error = CountVolumeWrite(device, 1, &allowed); error != ERROR_SUCCESS) return error;
    return m.FormatVolume(p.device, p.name, format);
  });
}

// Accepts two full file names in any letter case; "coredll" without its extension is not found.
// Each call adds a handle of its own, so each successful load needs its own FreeLibrary.
HMODULE LoadLibraryW(LPCWSTR name) {
  using namespace nimbrel::host;
  if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER, nullptr);
  const bool coredll = _wcsicmp(name, u"coredll.dll") == 0;
  if (!coredll && _wcsicmp(name, u"fatutil.dll") != 0) return Fail(ERROR_FILE_NOT_FOUND, nullptr);
  return static_cast<HMODULE>(ProcessHandles().Add(std::make_shared<LibraryObject>(coredll)));
}

FARPROC GetProcAddressW(HMODULE library, LPCWSTR name) {
  using namespace nimbrel::host;
  auto object = ProcessHandles().FindAs<LibraryObject>(library);
  if (!object) return Fail(ERROR_INVALID_HANDLE, nullptr);
  if (name == nullptr) return Fail(ERROR_PROC_NOT_FOUND, nullptr);
  struct Export {
    const char16_t* name;
    FARPROC function;
  };
  // The casts erase the signatures, so a caller must cast back to the function's exact type before
  // calling it. A new storage call can be bound by name only once it has an entry here.
  static const Export kCoredll[] = {
      {u"OpenStore", reinterpret_cast<FARPROC>(&OpenStore)},
      {u"GetStoreInfo", reinterpret_cast<FARPROC>(&GetStoreInfo)},
      {u"DismountStore", reinterpret_cast<FARPROC>(&DismountStore)},
      {u"FormatStore", reinterpret_cast<FARPROC>(&FormatStore)},
      {u"FindFirstStore", reinterpret_cast<FARPROC>(&FindFirstStore)},
      {u"FindNextStore", reinterpret_cast<FARPROC>(&FindNextStore)},
      {u"FindCloseStore", reinterpret_cast<FARPROC>(&FindCloseStore)},
      {u"FindFirstPartition", reinterpret_cast<FARPROC>(&FindFirstPartition)},
      {u"FindNextPartition", reinterpret_cast<FARPROC>(&FindNextPartition)},
      {u"FindClosePartition", reinterpret_cast<FARPROC>(&FindClosePartition)},
      {u"CreatePartitionEx", reinterpret_cast<FARPROC>(&CreatePartitionEx)},
      {u"OpenPartition", reinterpret_cast<FARPROC>(&OpenPartition)},
      {u"DismountPartition", reinterpret_cast<FARPROC>(&DismountPartition)},
      {u"MountPartition", reinterpret_cast<FARPROC>(&MountPartition)},
  };
  static const Export kFatutil[] = {{u"FormatVolumeEx", reinterpret_cast<FARPROC>(&FormatVolumeEx)}};
  // The tables are not merged: FormatVolumeEx is found only through a fatutil.dll handle. Export
  // names are compared with case, so "openstore" fails.
  if (object->coredll) {
    for (const Export& e : kCoredll) {
      if (wcscmp(e.name, name) == 0) return e.function;
    }
  } else {
    for (const Export& e : kFatutil) {
      if (wcscmp(e.name, name) == 0) return e.function;
    }
  }
  return Fail(ERROR_PROC_NOT_FOUND, nullptr);
}

// Only the handle goes away. Function pointers already obtained stay callable, since they point to
// functions of this program.
BOOL FreeLibrary(HMODULE library) {
  using namespace nimbrel::host;
  if (!ProcessHandles().FindAs<LibraryObject>(library)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return ProcessHandles().Remove(library) ? TRUE : Fail(ERROR_INVALID_HANDLE, FALSE);
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* totalBytes,
                         ULARGE_INTEGER* totalFree) {
  using namespace nimbrel::host;
  if (directory == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const Services& services = CurrentServices();
  if (services.files == nullptr) return Fail(ERROR_NOT_READY, FALSE);
  UniqueFd fd;
  if (const DWORD error = services.files->OpenPath(View(directory), &fd); error != ERROR_SUCCESS) {
    return Fail(error, FALSE);
  }
  uint64_t total = 0;
  uint64_t free = 0;
  std::optional<sim::StorageManager::VolumeOfPath> volume =
      services.storage != nullptr ? services.storage->VolumeOf(View(directory)) : std::nullopt;
  if (volume) {
    // A volume holds its partition's sectors; what its files store is used.
    total = volume->partition.sectors * kBytesPerSector;
    free = total - std::min(total, services.storage->MeasureUsedBytes(volume->partition));
  } else {
    struct statvfs st;
    if (::fstatvfs(fd.get(), &st) != 0) return Fail(ErrorFromErrno(errno), FALSE);
    total = uint64_t{st.f_blocks} * st.f_frsize;
    free = uint64_t{st.f_bavail} * st.f_frsize;
  }
  if (freeToCaller != nullptr) freeToCaller->QuadPart = free;
  if (totalBytes != nullptr) totalBytes->QuadPart = total;
  if (totalFree != nullptr) totalFree->QuadPart = free;
  return TRUE;
}
