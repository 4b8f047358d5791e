// The CE attributes and times of the namespace's files and directories,
// which a host file system cannot hold by itself.
//
// FILE_ATTRIBUTE_DIRECTORY comes from the entry's type, and a file's
// FILE_ATTRIBUTE_READONLY from its permission bits (no write bit: read-only),
// as the namespace has always treated them. The other attribute bits (a
// directory's READONLY among them: it still takes new entries, as on FAT)
// and the creation and last-access times live in the extended attribute
// "user.nimbrel.ce" of the entry, 41 bytes, little-endian:
//
//   +0 form 0x01, +1 attributes (4), +5 created, +13 accessed, +21 written
//   (FILETIMEs, 8 each), +29 mtime seconds (signed, 8), +37 nanoseconds (4)
//
// Small enough to stay inside the inode on ext4 (256-byte inodes), so a
// file's metadata costs no block of its own. The earlier form, a line a
// person can read, is still read (and replaced at the next change):
//
//   attributes=0x00000022 created=0x01d9a1b2c3d4e5f6 accessed=0x... written=0x... mtime=1700000000.123456700
//
// The last-write time is the host's modification time, so writing a file
// moves it. `written` keeps the exact FILETIME last set together with the
// modification time the host took for it: while the host's time is still
// that one, the exact FILETIME is reported (host file systems round or
// clamp times they cannot hold). Reading a file leaves its last-access time
// as set. Without the extended attribute the creation time is the
// modification time and the last-access time the host's access time. The
// module directory therefore needs a host file system with user extended
// attributes (ext4, xfs, btrfs, tmpfs from Linux 6.6).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "ce/storage_api.h"
#include "ce/types.h"

namespace nimbrel::host {

// Attribute bits kept in the extended attribute (the bits above them are
// CreateFileW's flags, never attributes).
constexpr DWORD kStoredAttributeBits = 0x00FFFFFF & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);

// The extended attribute's name and the size of its value.
constexpr const char* kCeMetadataAttribute = "user.nimbrel.ce";
constexpr size_t kCeMetadataRecordBytes = 41;

struct CeMetadata {
  DWORD attributes = 0;
  FILETIME creation = {};
  FILETIME last_access = {};
  FILETIME last_write = {};
  uint64_t size = 0;
  uint64_t inode = 0;
};

// The object id of an entry: the number of its volume (0 outside every
// volume of the storage manager) in the top 8 bits, its inode below.
constexpr DWORD ObjectId(uint32_t volume, uint64_t inode) {
  return volume << kObjectIdVolumeShift | static_cast<DWORD>(inode & ((DWORD{1} << kObjectIdVolumeShift) - 1));
}

// `fd` is any descriptor of the entry (O_PATH included). Results are CE
// error codes.
DWORD ReadCeMetadata(int fd, CeMetadata* metadata);
// The same for the entry `name` of the directory `dir_fd`, neither a link
// nor opened: `st` is its lstat, and the record is read where it lies (a
// listing reads its entries so, one stat and one attribute read each).
DWORD ReadCeMetadataAt(int dir_fd, const std::string& name, const struct stat& st, CeMetadata* metadata);
// Sets the attributes (READONLY by the permission bits, DIRECTORY ignored,
// NORMAL alone clears the rest).
DWORD WriteCeAttributes(int fd, DWORD attributes);
// Sets the times that are not null.
DWORD WriteCeTimes(int fd, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write);

}  // namespace nimbrel::host
