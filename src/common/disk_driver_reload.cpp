/*
 * Finds the first DSK device, deactivates it and activates it again from the registry key the
 * search stored in info.
 */
#include "src/common/disk_driver_reload.h"

#include "ce/windows.h"

void ReloadDiskDriver(DWORD pauseMs) {
  DEVMGR_DEVICE_INFORMATION info = {};
  info.dwSize = sizeof(info);
  HANDLE search = FindFirstDevice(DeviceSearchByLegacyName, u"DSK*", &info);
  if (search == INVALID_HANDLE_VALUE) return;
  FindClose(search);
  DeactivateDevice(info.hDevice);
  if (pauseMs != 0) Sleep(pauseMs);
  ActivateDeviceEx(info.szDeviceKey, nullptr, 0, nullptr);
}
