// Sector access to the eMMC through the OS block driver "DSK1:", as every
// eMMC handler uses it: one open handle per handler call, whole-sector
// requests, and the maker's private codes for exclusive access and the
// partition switch (src/common/disk_codes.h).
#pragma once

#include "ce/types.h"

// Opens "DSK1:" for reading and writing, sharing both, existing device only.
// INVALID_HANDLE_VALUE on failure. The caller closes the handle.
HANDLE EmmcOpenDisk();

// Moves `sectors` 512-byte sectors starting at sector `first` of the selected
// partition with one request. `bufferBytes` is the buffer's own length: a
// write of a shorter buffer pads the last sectors with zeros, a read of a
// shorter buffer fills only that much. TRUE when every sector was moved.
BOOL EmmcReadSectors(HANDLE disk, DWORD first, DWORD sectors, void* buffer, DWORD bufferBytes);
BOOL EmmcWriteSectors(HANDLE disk, DWORD first, DWORD sectors, const void* buffer, DWORD bufferBytes);

// Writes `sectors` sectors as EmmcWriteSectors does, ordered for a power
// cut: the first sector, the header a reader trusts, is zeroed first and
// written last, so that it never stands over data that is not all there. A
// single sector is written at once.
BOOL EmmcWriteSectorsHeaderLast(HANDLE disk, DWORD first, DWORD sectors, const BYTE* buffer, DWORD bufferBytes);

// Sends a private code that takes no input and gives no output.
BOOL EmmcDiskCode(HANDLE disk, DWORD code);

// Back to the user area and out of exclusive access: both codes are sent
// whatever the first answers, since ending exclusive access also returns the
// driver to the user area. TRUE when both succeeded.
BOOL EmmcLeavePartition(HANDLE disk);

// The boot partition's size in sectors (code 0x80002014). FALSE when the
// driver refuses or answers with fewer than 4 bytes.
BOOL EmmcBootPartitionSectors(HANDLE disk, DWORD* sectors);

// Whole sectors that hold `bytes` bytes.
constexpr DWORD EmmcSectorsFor(DWORD bytes) { return static_cast<DWORD>((ULONGLONG{bytes} + 511) / 512); }
