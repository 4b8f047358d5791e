// Hardware-information parameters of the running module, offered as the
// read-only parameter context "SYS": product id, serial number, MAC address,
// versions, build date, RAM and flash size. Values come from the BSP's
// configuration data and version reply, read when the context opens.
#pragma once

#include "ce/types.h"

// Opens a "SYS" context (no registry key); null on failure.
void* SysInfo_Open();
// Destroys the context.
BOOL SysInfo_Close(void* handle);
// Reads an integer parameter ("PID8", "Serial8", "BspVersion", "EbootVersion",
// "RamMB", "FlashMB") into *value: 4, or 0 when it is unavailable or unknown.
DWORD SysInfo_GetInt(void* handle, LPCWSTR name, DWORD* value);
// Reads a string parameter ("PID8Serial8", "Mac", "BuildDate") into a buffer
// of `size` bytes (at most 4096 are used): bytes written with the terminator,
// 0 on failure (at once for a size of 0).
DWORD SysInfo_GetString(void* handle, LPCWSTR name, WCHAR* buffer, DWORD size);
