// The registry calls of the CE subset over the module's running registry.
// An open key is a handle of the process's table holding its root and path;
// the four root keys are always open and closing one succeeds.
#include <memory>

#include "ce/registry_api.h"
#include "ce/wide_string.h"
#include "host/handle_table.h"
#include "host/services.h"
#include "sim/registry.h"

namespace sim = nimbrel::sim;

namespace nimbrel::host {
namespace {

// Holds names only, not a pointer into the registry: each call made with the handle passes root
// and path to the registry again. Both are const, so an open handle always stands for the same
// key.
class OpenKeyObject : public HandleObject {
 public:
  OpenKeyObject(sim::RegistryRoot root, sim::RegistryPath path) : root(root), path(std::move(path)) {}
  const sim::RegistryRoot root;
  const sim::RegistryPath path;
};

// Root keys are recognised by value alone, without the handle table; any other value gives
// nullopt.
std::optional<sim::RegistryRoot> RootOf(HKEY key) {
  const auto value = reinterpret_cast<uintptr_t>(key);
  if (value < 0x80000000 || value > 0x80000003) return std::nullopt;
  // Indexed by the distance from 0x80000000, so the order matters: 0x80000002 gives index 2,
  // kLocalMachine.
  constexpr sim::RegistryRoot kRoots[] = {sim::RegistryRoot::kClassesRoot, sim::RegistryRoot::kCurrentUser,
                                          sim::RegistryRoot::kLocalMachine, sim::RegistryRoot::kUsers};
  return kRoots[value - 0x80000000];
}

// The root and path of an open key, with `sub_key` (may be null) below it.
LONG KeyPath(HKEY key, LPCWSTR sub_key, sim::RegistryRoot* root, sim::RegistryPath* path) {
  if (std::optional<sim::RegistryRoot> r = RootOf(key)) {
    *root = *r;
    // A root has an empty path; clearing drops whatever the caller's vector held, since the sub
    // key is appended below.
    path->clear();
  } else if (auto open = ProcessHandles().FindAs<OpenKeyObject>(key)) {
    *root = open->root;
    *path = open->path;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  sim::RegistryPath below;
  // A null sub key skips the split and leaves `below` empty, so the result is the open key itself.
  // When the split fails, `root` and `path` are already written, so callers must not use them
  // after an error.
  if (sub_key != nullptr && !sim::Registry::SplitPath(std::u16string_view(sub_key, wcslen(sub_key)), &below)) {
    return ERROR_INVALID_PARAMETER;
  }
  path->insert(path->end(), below.begin(), below.end());
  return ERROR_SUCCESS;
}

// The running registry and the key that `key` and `sub_key` name in it.
LONG Locate(HKEY key, LPCWSTR sub_key, sim::Registry** registry, sim::RegistryRoot* root, sim::RegistryPath* path) {
  *registry = CurrentServices().registry;
  // Tested before the key, so without a registry even an invalid handle reports ERROR_NOT_READY.
  if (*registry == nullptr) return ERROR_NOT_READY;
  return KeyPath(key, sub_key, root, path);
}

}  // namespace
}  // namespace nimbrel::host

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  using namespace nimbrel::host;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  sim::Registry* registry = nullptr;
  sim::RegistryRoot root;
  sim::RegistryPath path;
  if (const LONG error = Locate(key, subKey, &registry, &root, &path); error != ERROR_SUCCESS) return error;
  // The key must open before a handle is made for it; on any error `*result` stays untouched and
  // the table gains no entry.
  if (const LONG error = registry->OpenKey(root, path); error != ERROR_SUCCESS) return error;
  *result = static_cast<HKEY>(ProcessHandles().Add(std::make_shared<OpenKeyObject>(root, std::move(path))));
  return ERROR_SUCCESS;
}

// Works as RegOpenKeyExW does, but through CreateKey, which also tells whether the key is new. The
// reserved, class, options, access and security arguments are ignored.
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, void*, PHKEY result,
                     LPDWORD disposition) {
  using namespace nimbrel::host;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  sim::Registry* registry = nullptr;
  sim::RegistryRoot root;
  sim::RegistryPath path;
  if (const LONG error = Locate(key, subKey, &registry, &root, &path); error != ERROR_SUCCESS) return error;
  bool created = false;
  if (const LONG error = registry->CreateKey(root, path, &created); error != ERROR_SUCCESS) return error;
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = static_cast<HKEY>(ProcessHandles().Add(std::make_shared<OpenKeyObject>(root, std::move(path))));
  return ERROR_SUCCESS;
}

// With a null `data` this is a size query, and with `dataBytes` null as well it only reports the
// type and whether the value exists.
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  using namespace nimbrel::host;
  if (data != nullptr && dataBytes == nullptr) return ERROR_INVALID_PARAMETER;
  sim::Registry* registry = nullptr;
  sim::RegistryRoot root;
  sim::RegistryPath path;
  if (const LONG error = Locate(key, nullptr, &registry, &root, &path); error != ERROR_SUCCESS) return error;
  // A null name is looked up as the empty name, the same way RegSetValueExW stores it.
  const std::u16string_view name = valueName != nullptr ? std::u16string_view(valueName, wcslen(valueName)) : u"";
  sim::RegistryValue value;
  if (const LONG error = registry->QueryValue(root, path, name, &value); error != ERROR_SUCCESS) return error;
  if (type != nullptr) *type = value.type;
  if (dataBytes == nullptr) return ERROR_SUCCESS;
  const auto size = static_cast<DWORD>(value.data.size());
  // Must be worked out before `*dataBytes` is overwritten with the real size. For an 8-byte value
  // and a 4-byte buffer, nothing is copied, `*dataBytes` becomes 8 and the result is
  // ERROR_MORE_DATA; with null `data` the same call succeeds.
  const bool fits = *dataBytes >= size;
  if (data != nullptr && fits) std::copy(value.data.begin(), value.data.end(), data);
  *dataBytes = size;
  return data != nullptr && !fits ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
  using namespace nimbrel::host;
  // Null data with a zero size is allowed and stores an empty value.
  if (data == nullptr && dataBytes != 0) return ERROR_INVALID_PARAMETER;
  sim::Registry* registry = nullptr;
  sim::RegistryRoot root;
  sim::RegistryPath path;
  if (const LONG error = Locate(key, nullptr, &registry, &root, &path); error != ERROR_SUCCESS) return error;
  const std::u16string_view name = valueName != nullptr ? std::u16string_view(valueName, wcslen(valueName)) : u"";
  // Copies the bytes, so the caller may reuse its buffer after the call.
  sim::RegistryValue value{type, std::vector<uint8_t>(data, data + dataBytes)};
  return registry->SetValue(root, path, name, std::move(value));
}

// The key is only checked for validity; the flush covers the registry as a whole, not the one key.
LONG RegFlushKey(HKEY key) {
  using namespace nimbrel::host;
  sim::Registry* registry = nullptr;
  sim::RegistryRoot root;
  sim::RegistryPath path;
  if (const LONG error = Locate(key, nullptr, &registry, &root, &path); error != ERROR_SUCCESS) return error;
  return registry->Flush();
}

LONG RegCloseKey(HKEY key) {
  using namespace nimbrel::host;
  if (RootOf(key)) return ERROR_SUCCESS;
  // The typed lookup keeps handles of other kinds, such as file searches, from being closed here.
  if (!ProcessHandles().FindAs<OpenKeyObject>(key)) return ERROR_INVALID_HANDLE;
  return ProcessHandles().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
