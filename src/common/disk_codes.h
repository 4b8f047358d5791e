// Private control codes of the maker's disk drivers ("DSK1:" eMMC, "DSK0:"
// NAND). None takes input; each succeeds with a non-zero result.
#pragma once

#include "ce/types.h"

// Begin exclusive raw access: the driver and the file systems leave the medium alone.
constexpr DWORD IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS = 0x80002004;
// End exclusive raw access.
constexpr DWORD IOCTL_DISK_END_EXCLUSIVE_ACCESS = 0x80002008;
// Later sector numbers address the eMMC boot partition ("DSK1:" only).
constexpr DWORD IOCTL_DISK_SELECT_BOOT_PARTITION = 0x8000200C;
// Later sector numbers address the eMMC user area again ("DSK1:" only).
constexpr DWORD IOCTL_DISK_SELECT_USER_AREA = 0x80002010;
// Output: 4 bytes, the eMMC boot partition's size in sectors ("DSK1:" only).
constexpr DWORD IOCTL_DISK_GET_BOOT_PARTITION_SECTORS = 0x80002014;
