// Sector I/O on the OS block drivers ("DSK0:", "DSK1:").
#pragma once

#include "ce/types.h"

constexpr DWORD IOCTL_DISK_READ = 0x75C08;
constexpr DWORD IOCTL_DISK_WRITE = 0x79C0C;
// Output: the DISK_INFO of the disk.
constexpr DWORD IOCTL_DISK_GETINFO = 0x71C00;
constexpr DWORD kDiskSectorSize = 512;
// The most sectors one request may move (5 MiB).
constexpr DWORD kDiskMaxSectorsPerRequest = 0x2800;

using PFN_REQDONE = DWORD (*)(struct SG_REQ*);

struct SG_BUF {
  LPBYTE sb_buf;  // target: 32-bit pointer
  DWORD sb_len;   // the buffer's size in bytes, not the transfer size
};

// Target layout: 7 32-bit words, 28 bytes. On the host the pointer slots are
// 64-bit, so the record is larger; it never reaches a file.
struct SG_REQ {
  DWORD sr_start;    // first sector
  DWORD sr_num_sec;  // sector count: decides how much is moved
  DWORD sr_num_sg;   // always 1
  DWORD sr_status;
  PFN_REQDONE sr_callback;
  SG_BUF sr_sglist[1];
};
static_assert(offsetof(SG_REQ, sr_start) == 0 && offsetof(SG_REQ, sr_num_sec) == 4 &&
              offsetof(SG_REQ, sr_num_sg) == 8 && offsetof(SG_REQ, sr_status) == 12);

// What a block driver says about its disk (6 32-bit words, 24 bytes).
struct DISK_INFO {
  DWORD di_total_sectors;
  DWORD di_bytes_per_sect;  // 512: the sector the FAT file system takes
  DWORD di_cylinders;       // the geometry words are not used by the file system
  DWORD di_heads;
  DWORD di_sectors;
  DWORD di_flags;
};
static_assert(sizeof(DISK_INFO) == 24);
