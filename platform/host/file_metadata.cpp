/*
 * Keeps CE attributes and file times for host files in an extended attribute, next to what the
 * host's own stat data can express. Reads load that record, or build one from the stat data when
 * there is none, and merge it with the current mode, size and modification time. Writes load the
 * record, change the requested fields and store it whole, so the other fields survive. The record
 * also holds the host modification time it was made against; while the two agree the stored last
 * write time counts, otherwise the host's does.
 */
#include "host/file_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "ce/base_api.h"
#include "host/host_error.h"

namespace nimbrel::host {
namespace {

// First byte of a binary record; it differs from the "a" that starts the text form, so neither
// parser accepts the other's data.
constexpr uint8_t kRecordForm = 0x01;
constexpr int64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// What the extended attribute holds.
struct Record {
  DWORD attributes = 0;
  uint64_t creation = 0;
  uint64_t last_access = 0;
  uint64_t last_write = 0;
  // The host's modification time when last_write was recorded. It is compared for equality only,
  // to tell whether the file was written since.
  int64_t mtime_seconds = 0;
  int64_t mtime_nanoseconds = 0;
};

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The calls on the entry go to the descriptor itself where it is an open
// file, which spares the kernel a walk through /proc; an O_PATH descriptor
// refuses them (EBADF) and is reached through its /proc path instead.
ssize_t GetRecordAttribute(int fd, void* buffer, size_t size) {
  const ssize_t n = ::fgetxattr(fd, kCeMetadataAttribute, buffer, size);
  return n < 0 && errno == EBADF ? ::getxattr(ProcPath(fd).c_str(), kCeMetadataAttribute, buffer, size) : n;
}

int SetRecordAttribute(int fd, const void* value, size_t size) {
  const int result = ::fsetxattr(fd, kCeMetadataAttribute, value, size, 0);
  return result != 0 && errno == EBADF ? ::setxattr(ProcPath(fd).c_str(), kCeMetadataAttribute, value, size, 0)
                                       : result;
}

uint64_t Ticks(const FILETIME& time) { return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime; }

FILETIME FromTicks(uint64_t ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

// Counts 100 ns ticks from 1601, dropping what is finer: 0 s and 250 ns after 1970 gives
// 116444736000000002. Times before 1601 become 0, as the unsigned result can't hold them.
uint64_t TicksOf(const struct timespec& time) {
  if (time.tv_sec < -kUnixEpochSeconds) return 0;
  return static_cast<uint64_t>(time.tv_sec + kUnixEpochSeconds) * kTicksPerSecond +
         static_cast<uint64_t>(time.tv_nsec) / 100;
}

// The division comes before the epoch shift, so the nanoseconds stay between 0 and 999999900 even
// before 1970: 5 ticks give -11644473600 s and 500 ns.
struct timespec TimespecOf(uint64_t ticks) {
  struct timespec time;
  time.tv_sec = static_cast<time_t>(static_cast<int64_t>(ticks / kTicksPerSecond) - kUnixEpochSeconds);
  time.tv_nsec = static_cast<long>(ticks % kTicksPerSecond * 100);
  return time;
}

// Lowest byte first whatever the host's byte order: 0x0102 in 4 bytes is stored as 02 01 00 00.
void StoreLe(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t LoadLe(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{at[i]} << (8 * i);
  return value;
}

// The fields lie without gaps in bytes 0 to 40, at the offsets ParseRecordBytes reads; a change to
// one needs the same change in the other. Four bytes are enough for the nanoseconds, which stay
// below 1000000000.
void FormatRecord(const Record& r, uint8_t (&bytes)[kCeMetadataRecordBytes]) {
  bytes[0] = kRecordForm;
  StoreLe(bytes + 1, r.attributes, 4);
  StoreLe(bytes + 5, r.creation, 8);
  StoreLe(bytes + 13, r.last_access, 8);
  StoreLe(bytes + 21, r.last_write, 8);
  StoreLe(bytes + 29, static_cast<uint64_t>(r.mtime_seconds), 8);
  StoreLe(bytes + 37, static_cast<uint64_t>(r.mtime_nanoseconds), 4);
}

// Leaves *r untouched when it refuses, so the caller can try the text form next.
bool ParseRecordBytes(const uint8_t* bytes, size_t size, Record* r) {
  if (size != kCeMetadataRecordBytes || bytes[0] != kRecordForm) return false;
  const uint64_t nanoseconds = LoadLe(bytes + 37, 4);
  if (nanoseconds >= 1000000000) return false;
  *r = Record{static_cast<DWORD>(LoadLe(bytes + 1, 4)), LoadLe(bytes + 5, 8), LoadLe(bytes + 13, 8),
              LoadLe(bytes + 21, 8), static_cast<int64_t>(LoadLe(bytes + 29, 8)), static_cast<int64_t>(nanoseconds)};
  return true;
}

// The line the namespace wrote before the binary form.
bool ParseRecordText(const std::string& text, Record* r) {
  uint32_t attributes;
  uint64_t creation, access, write;
  int64_t seconds, nanoseconds;
  // Set by %n to the number of characters read. %n does not count among the six conversions, and
  // comparing it with the size refuses a line with anything after the last number.
  int used = 0;
  if (std::sscanf(text.c_str(),
                  "attributes=0x%" SCNx32 " created=0x%" SCNx64 " accessed=0x%" SCNx64 " written=0x%" SCNx64
                  " mtime=%" SCNd64 ".%" SCNd64 "%n",
                  &attributes, &creation, &access, &write, &seconds, &nanoseconds, &used) != 6 ||
      static_cast<size_t>(used) != text.size()) {
    return false;
  }
  *r = Record{attributes, creation, access, write, seconds, nanoseconds};
  return true;
}

// A longer attribute value fails the read with ERANGE, which RecordFrom treats like a missing
// record.
constexpr size_t kRecordReadBytes = 256;

// The entry's record from the attribute value read into `buffer`, `n`
// bytes (negative: the read failed as errno says); the host's own times
// when it has none (or one a person damaged).
DWORD RecordFrom(const char* buffer, ssize_t n, const struct stat& st, Record* r) {
  if (n >= 0 && (ParseRecordBytes(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n), r) ||
                 ParseRecordText(std::string(buffer, static_cast<size_t>(n)), r))) {
    return ERROR_SUCCESS;
  }
  // No attribute, a file system without them, or a value too long all fall back to the host's
  // times; other errors are returned. errno must still be that of the attribute read here.
  if (n < 0 && errno != ENODATA && errno != ENOTSUP && errno != ERANGE) return ErrorFromErrno(errno);
  *r = Record{};
  // The stat data has no creation time, so the modification time stands in for it.
  r->creation = TicksOf(st.st_mtim);
  r->last_access = TicksOf(st.st_atim);
  r->last_write = TicksOf(st.st_mtim);
  // Recording the current host time makes the fallback record count as up to date.
  r->mtime_seconds = st.st_mtim.tv_sec;
  r->mtime_nanoseconds = st.st_mtim.tv_nsec;
  return ERROR_SUCCESS;
}

DWORD LoadRecord(int fd, const struct stat& st, Record* r) {
  char buffer[kRecordReadBytes];
  const ssize_t n = GetRecordAttribute(fd, buffer, sizeof buffer);
  return RecordFrom(buffer, n, st, r);
}

CeMetadata MetadataFrom(const struct stat& st, const Record& r) {
  CeMetadata metadata;
  const bool directory = S_ISDIR(st.st_mode);
  DWORD attributes = r.attributes & kStoredAttributeBits;
  if (directory) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    // For a file the mode alone decides read-only, so a chmod made on the host shows up here. A
    // directory keeps the bit from its record.
    attributes &= ~FILE_ATTRIBUTE_READONLY;
    if ((st.st_mode & kWriteBits) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // FILE_ATTRIBUTE_NORMAL is reported only when no other attribute is set.
  metadata.attributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  metadata.creation = FromTicks(r.creation);
  metadata.last_access = FromTicks(r.last_access);
  const bool host_time_unchanged = st.st_mtim.tv_sec == r.mtime_seconds && st.st_mtim.tv_nsec == r.mtime_nanoseconds;
  metadata.last_write = FromTicks(host_time_unchanged ? r.last_write : TicksOf(st.st_mtim));
  metadata.size = directory ? 0 : static_cast<uint64_t>(st.st_size);
  metadata.inode = st.st_ino;
  return metadata;
}

// Writes the record. The host lets only a writer of the file set its
// extended attributes, so a read-only file is made writable for the call.
DWORD StoreRecord(int fd, const struct stat& st, const Record& r) {
  uint8_t bytes[kCeMetadataRecordBytes];
  FormatRecord(r, bytes);
  if (SetRecordAttribute(fd, bytes, sizeof bytes) == 0) return ERROR_SUCCESS;
  const std::string path = ProcPath(fd);
  // Only a refusal on a file without its owner write bit is worth a second try. The mask 07777
  // removes the file type bits from st_mode, which are no part of a chmod mode.
  if (errno != EACCES || (st.st_mode & S_IWUSR) != 0 || ::chmod(path.c_str(), (st.st_mode | S_IWUSR) & 07777) != 0) {
    return ErrorFromErrno(errno);
  }
  const int result = SetRecordAttribute(fd, bytes, sizeof bytes);
  // The chmod below can overwrite errno, so the second attempt's error is saved first. The old
  // mode is put back whether or not that attempt worked, and its error wins over one from the
  // chmod.
  const int error = errno;
  if (::chmod(path.c_str(), st.st_mode & 07777) != 0 || result != 0) return ErrorFromErrno(result != 0 ? error : errno);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadCeMetadata(int fd, CeMetadata* metadata) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrorFromErrno(errno);
  Record r;
  if (const DWORD error = LoadRecord(fd, st, &r); error != ERROR_SUCCESS) return error;
  *metadata = MetadataFrom(st, r);
  return ERROR_SUCCESS;
}

// Needs no open descriptor for the entry: the caller brings its stat data, and the attribute is
// read by name under the directory. lgetxattr does not follow a link at that name.
DWORD ReadCeMetadataAt(int dir_fd, const std::string& name, const struct stat& st, CeMetadata* metadata) {
  char buffer[kRecordReadBytes];
  const ssize_t n = ::lgetxattr((ProcPath(dir_fd) + "/" + name).c_str(), kCeMetadataAttribute, buffer, sizeof buffer);
  Record r;
  if (const DWORD error = RecordFrom(buffer, n, st, &r); error != ERROR_SUCCESS) return error;
  *metadata = MetadataFrom(st, r);
  return ERROR_SUCCESS;
}

DWORD WriteCeAttributes(int fd, DWORD attributes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrorFromErrno(errno);
  Record r;
  if (const DWORD error = LoadRecord(fd, st, &r); error != ERROR_SUCCESS) return error;
  const bool directory = S_ISDIR(st.st_mode);
  // The read-only bit is stored for directories only; for files it goes into the mode below. The
  // recorded times stay as loaded, so an outdated last write time remains recognisable as such.
  r.attributes = attributes & kStoredAttributeBits & (directory ? ~DWORD{0} : ~FILE_ATTRIBUTE_READONLY);
  // Stored before the mode changes, so a failure leaves the mode alone and a file about to become
  // read-only is still writable for this call.
  if (const DWORD error = StoreRecord(fd, st, r); error != ERROR_SUCCESS) return error;
  if (directory) return ERROR_SUCCESS;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Read-only turns 0644 into 0444. Clearing it turns 0444 into 0644, but leaves 0664 as it is,
  // because one write bit is enough to count as writable.
  const mode_t mode = read_only ? (st.st_mode & ~kWriteBits) : (st.st_mode & kWriteBits) != 0 ? st.st_mode : (st.st_mode | S_IWUSR);
  if ((mode & 07777) != (st.st_mode & 07777) && ::chmod(ProcPath(fd).c_str(), mode & 07777) != 0) {
    return ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

DWORD WriteCeTimes(int fd, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write) {
  // UTIME_OMIT leaves a time alone, so a null argument changes neither the host's time nor the
  // record's.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (last_access != nullptr) times[0] = TimespecOf(Ticks(*last_access));
  if (last_write != nullptr) times[1] = TimespecOf(Ticks(*last_write));
  if (last_access != nullptr || last_write != nullptr) {
    int result = ::futimens(fd, times);
    if (result != 0 && errno == EBADF) result = ::utimensat(AT_FDCWD, ProcPath(fd).c_str(), times, 0);
    if (result != 0) return ErrorFromErrno(errno);
  }
  // Read after the times were set, because the file system may round them. The record must hold
  // the time the host really kept, or the next read would take the file as changed.
  struct stat before;
  if (::fstat(fd, &before) != 0) return ErrorFromErrno(errno);
  Record r;
  if (const DWORD error = LoadRecord(fd, before, &r); error != ERROR_SUCCESS) return error;
  // Keep the exact last write time only while the host still holds the
  // time it took for it.
  const bool host_time_unchanged =
      before.st_mtim.tv_sec == r.mtime_seconds && before.st_mtim.tv_nsec == r.mtime_nanoseconds;
  // Without this, renewing the recorded host time below would make an outdated last write time
  // look current.
  if (!host_time_unchanged) r.last_write = TicksOf(before.st_mtim);
  if (creation != nullptr) r.creation = Ticks(*creation);
  if (last_access != nullptr) r.last_access = Ticks(*last_access);
  if (last_write != nullptr) r.last_write = Ticks(*last_write);
  r.mtime_seconds = before.st_mtim.tv_sec;
  r.mtime_nanoseconds = before.st_mtim.tv_nsec;
  return StoreRecord(fd, before, r);
}

}  // namespace nimbrel::host
