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

// The rules an entry's path must meet on restore. A path lies in `volume`
// when the volume name matches it, without regard to case, up to a '\' or
// the end of the path ("\Hard Disk2\x" is not in "\Hard Disk"); the first
// path that does not ends the volume's entries.
// The whole image is checked by these rules, its records and contents read
// through and the volumes' files measured against their partitions, before
// the restore changes anything. A path with a "." or ".."
// component could leave its volume and fails the restore.
BOOL FsImagePathInVolume(LPCWSTR path, LPCWSTR volume);
BOOL FsImagePathHasDotComponent(LPCWSTR path);
// TRUE for a path no file of the module can have: not absolute, an empty
// component (a doubled or trailing '\'), or a control character or one of
// / : * ? " < > | in a name.
BOOL FsImagePathHasBadName(LPCWSTR path);
