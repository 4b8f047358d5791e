// File-system images: one file that records a store's layout, its partitions
// and every directory and file of every partition's volume, and the two
// operations that write and restore it through the storage manager.
#pragma once

#include "ce/types.h"

// Writes the image of the store `device` ("DSK1:") into `file` from its
// current position, with the storage profile `profile` ("BootMMC"). Leaves
// the file pointer at the end of what was written.
BOOL BackupFileSystem(HANDLE file, LPCWSTR device, LPCWSTR profile);
// Restores an image from `file`'s current position onto the store `device`,
// re-creating the partitions or formatting the existing volumes.
BOOL RestoreFileSystem(HANDLE file, LPCWSTR device, BOOL recreatePartitions);
