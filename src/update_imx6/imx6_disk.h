// Sector access to the eMMC through the OS block driver "DSK1:", as every
// i.MX6 handler uses it: one open handle per handler call, whole-sector
// requests, and the maker's private codes for exclusive access and the
// partition switch (src/common/disk_codes.h).
#pragma once

#include "ce/types.h"

// Opens "DSK1:" for reading and writing, sharing both, existing device only.
// INVALID_HANDLE_VALUE on failure. The caller closes the handle.
HANDLE Imx6OpenDisk();

// Moves `sectors` 512-byte sectors starting at sector `first` of the selected
// partition with one request. `bufferBytes` is the buffer's own length: a
// write of a shorter buffer pads the last sectors with zeros, a read of a
// shorter buffer fills only that much. TRUE when every sector was moved.
BOOL Imx6ReadSectors(HANDLE disk, DWORD first, DWORD sectors, void* buffer, DWORD bufferBytes);
BOOL Imx6WriteSectors(HANDLE disk, DWORD first, DWORD sectors, const void* buffer, DWORD bufferBytes);

// Writes `sectors` sectors as Imx6WriteSectors does, ordered for a power
// cut: the first sector, the header a reader trusts, is zeroed first and
// written last, so that it never stands over data that is not all there. A
// single sector is written at once.
BOOL Imx6WriteSectorsHeaderLast(HANDLE disk, DWORD first, DWORD sectors, const BYTE* buffer, DWORD bufferBytes);

// Sends a private code that takes no input and gives no output.
BOOL Imx6DiskCode(HANDLE disk, DWORD code);

// Back to the user area and out of exclusive access: both codes are sent
// whatever the first answers, since ending exclusive access also returns the
// driver to the user area. TRUE when both succeeded.
BOOL Imx6LeavePartition(HANDLE disk);

// The boot partition's size in sectors (code 0x80002014). FALSE when the
// driver refuses or answers with fewer than 4 bytes.
BOOL Imx6BootPartitionSectors(HANDLE disk, DWORD* sectors);

// Writes all `bytes` bytes to a backup file at its current position. FALSE
// when the write fails or stops short.
BOOL WriteFileExactly(HANDLE file, const void* buffer, DWORD bytes);

// Whole sectors that hold `bytes` bytes.
constexpr DWORD Imx6SectorsFor(DWORD bytes) { return static_cast<DWORD>((ULONGLONG{bytes} + 511) / 512); }
