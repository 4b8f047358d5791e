// The device manager: finding a loaded device by its legacy name and
// unloading and loading its driver.
#pragma once

#include "ce/storage_api.h"
#include "ce/types.h"

enum DeviceSearchType { DeviceSearchByLegacyName = 0, DeviceSearchByDeviceName = 1 };

// On the target 1584 bytes (handles of 4 bytes); the handles are
// pointer-wide here.
struct DEVMGR_DEVICE_INFORMATION {
  DWORD dwSize;
  HANDLE hDevice;
  HANDLE hParentDevice;
  WCHAR szLegacyName[6];
  WCHAR szDeviceKey[260];
  WCHAR szDeviceName[260];
  WCHAR szBusName[260];
};

// The first loaded device whose legacy name ("DSK0:") matches `pattern`
// (with * and ?), into *info (whose dwSize must be its size). Returns a
// search handle for FindClose, or INVALID_HANDLE_VALUE
// (ERROR_NO_MORE_ITEMS when none matches).
HANDLE FindFirstDevice(DeviceSearchType type, LPCVOID pattern, DEVMGR_DEVICE_INFORMATION* info);
// Unloads the driver of a device FindFirstDevice named.
BOOL DeactivateDevice(HANDLE device);
// Loads the driver under `key` (a device key FindFirstDevice gave); returns
// the device's handle, or null.
HANDLE ActivateDeviceEx(LPCWSTR key, LPCVOID registry, DWORD registryCount, LPVOID context);
