// The device manager calls over the session's devices. Legacy names are
// "DSK0:" to "DSK9:" (the disk devices a module has); a device's key is
// "Drivers\BuiltIn\<name without the colon>".
#include <memory>
#include <string>

#include "ce/base_api.h"
#include "ce/device_api.h"
#include "ce/wide_string.h"
#include "host/handle_table.h"
#include "host/services.h"
#include "host/wildcard.h"
#include "sim/device.h"

namespace nimbrel::host {
namespace {

// FindFirstDevice builds keys with this and ActivateDeviceEx parses them with it. It must stay an
// array, since the prefix length is taken with sizeof.
constexpr char16_t kKeyPrefix[] = u"Drivers\\BuiltIn\\";

class DeviceSearch : public SearchObject {};

// Borrows the device, which must outlive the handle. DeviceIoControl looks for a different handle
// class, so it does not accept these handles.
class LoadedDevice : public HandleObject {
 public:
  explicit LoadedDevice(sim::Device* device) : device_(device) {}
  sim::Device* device() const { return device_; }

 private:
  sim::Device* device_;
};

// Valid for 0 to 9 only: 3 gives "DSK3:", while 10 would give a colon in place of the digit.
std::u16string LegacyName(int number) { return u"DSK" + std::u16string(1, char16_t(u'0' + number)) + u":"; }

template <typename T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

}  // namespace
}  // namespace nimbrel::host

HANDLE FindFirstDevice(DeviceSearchType type, LPCVOID pattern, DEVMGR_DEVICE_INFORMATION* info) {
  using namespace nimbrel::host;
  if (type != DeviceSearchByLegacyName || pattern == nullptr || info == nullptr || info->dwSize != sizeof(*info)) {
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  const Services& services = CurrentServices();
  if (!services.find_device) return Fail(ERROR_NOT_READY, INVALID_HANDLE_VALUE);
  const auto* text = static_cast<const WCHAR*>(pattern);
  // The lowest matching number wins: with DSK1: and DSK3: present, "DSK*" finds DSK1:.
  for (int number = 0; number <= 9; ++number) {
    const std::u16string name = LegacyName(number);
    nimbrel::sim::Device* device = services.find_device(name);
    if (device == nullptr || !MatchesWildcard(text, name)) continue;
    // The reset below overwrites dwSize, which the check above requires if the caller passes the
    // record in again.
    const DWORD size = info->dwSize;
    *info = DEVMGR_DEVICE_INFORMATION{};
    info->dwSize = size;
    // This handle is the one DeactivateDevice takes; the search handle returned below is separate.
    info->hDevice = ProcessHandles().Add(std::make_shared<LoadedDevice>(device));
    // copy() writes no terminator; the text ends at the zeros left by the reset.
    name.copy(info->szLegacyName, name.size());
    // Four characters drop the colon: "DSK1:" gives "Drivers\BuiltIn\DSK1", the form
    // ActivateDeviceEx accepts.
    const std::u16string key = kKeyPrefix + name.substr(0, 4);
    key.copy(info->szDeviceKey, key.size());
    name.copy(info->szDeviceName, name.size());
    return ProcessHandles().Add(std::make_shared<DeviceSearch>());
  }
  return Fail(ERROR_NO_MORE_ITEMS, INVALID_HANDLE_VALUE);
}

BOOL DeactivateDevice(HANDLE device) {
  using namespace nimbrel::host;
  const auto loaded = ProcessHandles().FindAs<LoadedDevice>(device);
  if (!loaded) return Fail(ERROR_INVALID_HANDLE, FALSE);
  loaded->device()->Deactivate();
  // Success uses up the handle, so the caller needs the device key to activate the device again.
  ProcessHandles().Remove(device);
  return TRUE;
}

HANDLE ActivateDeviceEx(LPCWSTR key, LPCVOID, DWORD, LPVOID) {
  using namespace nimbrel::host;
  const Services& services = CurrentServices();
  // sizeof counts the terminator, hence the - 1: the prefix is 16 characters and a whole key 20.
  const size_t prefix = sizeof(kKeyPrefix) / sizeof(char16_t) - 1;
  // The exact length guarantees the four name characters read below. Their content is not checked
  // here; the device lookup decides.
  if (key == nullptr || wcslen(key) != prefix + 4 || _wcsnicmp(key, kKeyPrefix, prefix) != 0) {
    return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  }
  if (!services.find_device) return Fail(ERROR_NOT_READY, static_cast<HANDLE>(nullptr));
  nimbrel::sim::Device* device = services.find_device(std::u16string(key + prefix, 4) + u":");
  if (device == nullptr) return Fail(ERROR_FILE_NOT_FOUND, static_cast<HANDLE>(nullptr));
  device->Activate();
  return ProcessHandles().Add(std::make_shared<LoadedDevice>(device));
}
