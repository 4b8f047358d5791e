// Files and devices of the CE subset over the module's file namespace and
// the simulated devices, and the per-thread last error.
//
// Where a CE call returns a value that may also be its failure marker
// (SetFilePointer, GetFileSize), success sets the last error to
// ERROR_SUCCESS so a caller can tell the two apart. Share modes are
// accepted and not enforced: the module runs one program.
//
// A file on a volume of the storage manager lives on that volume's medium:
// a write that would make the volume's files hold more than its partition
// writes what fits and fails with ERROR_DISK_FULL, and the bytes written
// count as a write request, in sectors, against the faults of the device
// that holds it (its power cut among them). What the volume's files hold is
// the storage manager's running figure, which every write, truncation and
// deletion here moves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ce/base_api.h"
#include "ce/disk_io.h"
#include "ce/storage_api.h"
#include "ce/wide_string.h"
#include "host/device_access.h"
#include "host/file_metadata.h"
#include "host/file_namespace.h"
#include "host/handle_table.h"
#include "host/host_error.h"
#include "host/services.h"
#include "sim/device.h"
#include "sim/storage_manager.h"

namespace nimbrel::host {
namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

// A file on a volume of the storage manager: the device whose medium holds
// the volume and the partition whose size its files may not pass.
struct VolumePlace {
  sim::Device* device = nullptr;  // null when no device is found for the store
  sim::PartitionState partition;
  uint64_t capacity = 0;  // bytes
};

class OpenFileObject : public HandleObject {
 public:
  OpenFileObject(UniqueFd fd, bool readable, bool writable, std::optional<VolumePlace> volume)
      : fd_(std::move(fd)), readable_(readable), writable_(writable), volume_(std::move(volume)) {}

  int fd() const { return fd_.get(); }
  bool readable() const { return readable_; }
  bool writable() const { return writable_; }
  // The position; callers hold mutex() while they read or move it.
  std::mutex& mutex() { return mutex_; }
  uint64_t position = 0;
  const std::optional<VolumePlace>& volume() const { return volume_; }

 private:
  UniqueFd fd_;
  const bool readable_;
  const bool writable_;
  const std::optional<VolumePlace> volume_;
  std::mutex mutex_;
};

class OpenDeviceObject : public HandleObject {
 public:
  explicit OpenDeviceObject(sim::Device* device) : device_(device) {}
  sim::Device* device() const { return device_; }

 private:
  sim::Device* device_;
};

template <typename T>
T Fail(DWORD error, T result) {
  last_error = error;
  return result;
}

// The host path of an open descriptor, where the file lies now; empty when
// it cannot be told.
std::filesystem::path HostPathOf(int fd) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  return n > 0 && static_cast<size_t>(n) < sizeof path ? std::filesystem::path(std::string(path, static_cast<size_t>(n)))
                                                       : std::filesystem::path();
}

// The mounted volume the open file lies on, by where its host file lies
// (`known_path` when the caller knows it).
std::optional<sim::StorageManager::VolumeOfPath> VolumeOfFd(int fd, const std::string& known_path = "") {
  const sim::StorageManager* storage = CurrentServices().storage;
  const std::filesystem::path host_path = known_path.empty() ? HostPathOf(fd) : std::filesystem::path(known_path);
  return storage != nullptr && !host_path.empty() ? storage->VolumeOfHostPath(host_path) : std::nullopt;
}

std::optional<VolumePlace> VolumePlaceOf(int fd, const std::string& known_path) {
  const Services& services = CurrentServices();
  std::optional<sim::StorageManager::VolumeOfPath> volume = VolumeOfFd(fd, known_path);
  if (!volume) return std::nullopt;
  VolumePlace place;
  place.partition = volume->partition;
  place.capacity = volume->partition.sectors * kDiskSectorSize;
  if (services.find_device) place.device = services.find_device(volume->device);
  return place;
}

// Writes that grow a file of a volume hold this from the room check until
// the volume's figure is moved, so two of them cannot both take the last
// room of a volume.
std::mutex volume_growth;

// What a write to a file of a volume found before it wrote: the file's size,
// and whether the file is still on the volume (not deleted while open).
struct VolumeFile {
  uint64_t size = 0;
  bool linked = true;
};

// How many of the `bytes` a write at the handle's position may move into a
// file of a volume: no further than the partition's size (ERROR_DISK_FULL),
// and no further than the faults of the device that holds the volume, which
// counts the write as one of its write requests (ERROR_WRITE_FAULT for a
// power cut, ERROR_BUSY for a refusal). *error tells why fewer. A write
// that may grow the file takes *growth.
DWORD LimitVolumeWrite(OpenFileObject& object, DWORD bytes, VolumeFile* file, std::unique_lock<std::mutex>* growth,
                       DWORD* error) {
  const VolumePlace& place = *object.volume();
  struct stat st;
  if (::fstat(object.fd(), &st) != 0) {
    *error = ErrorFromErrno(errno);
    return 0;
  }
  file->size = static_cast<uint64_t>(st.st_size);
  file->linked = st.st_nlink != 0;
  DWORD allowed = bytes;
  if (object.position + bytes > file->size) {
    *growth = std::unique_lock(volume_growth);
    const uint64_t used = CurrentServices().storage->UsedBytes(place.partition);
    const uint64_t others = used - std::min(used, file->linked ? file->size : 0);
    const uint64_t room = place.capacity - std::min(place.capacity, others);
    if (object.position + bytes > room) {
      allowed = static_cast<DWORD>(room > object.position ? std::min<uint64_t>(bytes, room - object.position) : 0);
      *error = ERROR_DISK_FULL;
    }
  }
  if (allowed != 0) {
    const uint64_t sectors = (uint64_t{allowed} + kDiskSectorSize - 1) / kDiskSectorSize;
    uint64_t counted = 0;
    const DWORD device_error = CountVolumeWrite(place.device, sectors, &counted);
    if (device_error != ERROR_SUCCESS) {
      allowed = static_cast<DWORD>(std::min<uint64_t>(allowed, counted * kDiskSectorSize));
      *error = device_error;
    }
  }
  return allowed;
}

// Looks up a file handle; a device handle gives ERROR_INVALID_FUNCTION, any
// other handle ERROR_INVALID_HANDLE.
std::shared_ptr<OpenFileObject> FindFile(HANDLE handle, DWORD* error) {
  std::shared_ptr<HandleObject> object = ProcessHandles().Find(handle);
  if (auto file = std::dynamic_pointer_cast<OpenFileObject>(object)) return file;
  *error = std::dynamic_pointer_cast<OpenDeviceObject>(object) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE;
  return nullptr;
}

// "XXXn:": three letters, a digit and a colon.
bool IsDeviceName(std::u16string_view name) {
  auto is_letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
  return name.size() == 5 && is_letter(name[0]) && is_letter(name[1]) && is_letter(name[2]) && name[3] >= u'0' &&
         name[3] <= u'9' && name[4] == u':';
}

HANDLE OpenDevice(std::u16string_view name) {
  const Services& services = CurrentServices();
  if (!services.find_device) return Fail(ERROR_NOT_READY, INVALID_HANDLE_VALUE);
  sim::Device* device = services.find_device(name);
  if (device == nullptr) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  return ProcessHandles().Add(std::make_shared<OpenDeviceObject>(device));
}

}  // namespace
}  // namespace nimbrel::host

using nimbrel::host::Fail;

DWORD GetLastError() { return nimbrel::host::last_error; }

void SetLastError(DWORD error) { nimbrel::host::last_error = error; }

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD flags, HANDLE) {
  using namespace nimbrel::host;
  if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  const std::u16string_view path(name, wcslen(name));
  if (IsDeviceName(path)) return OpenDevice(path);

  const bool readable = (access & GENERIC_READ) != 0;
  const bool writable = (access & GENERIC_WRITE) != 0;
  int disposition;
  switch (creation) {
    case CREATE_NEW: disposition = O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: disposition = O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: disposition = 0; break;
    case OPEN_ALWAYS: disposition = O_CREAT; break;
    case TRUNCATE_EXISTING:
      if (!writable) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
      disposition = O_TRUNC;
      break;
    default: return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  // Truncation needs a writable host descriptor even when the handle
  // itself only reads.
  const bool host_writes = writable || (disposition & O_TRUNC) != 0;
  const int host_access = host_writes ? (readable ? O_RDWR : O_WRONLY) : O_RDONLY;
  const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;

  const FileNamespace* files = CurrentServices().files;
  if (files == nullptr) return Fail(ERROR_NOT_READY, INVALID_HANDLE_VALUE);
  UniqueFd fd;
  bool existed = false;
  // An existing file is truncated here rather than by the open, so that
  // what it held leaves its volume's figure.
  const bool truncate = (disposition & O_TRUNC) != 0;
  std::string host_path;
  const DWORD error = files->OpenFile(path, host_access | (disposition & ~O_TRUNC), mode, &fd, &existed, &host_path);
  if (error != ERROR_SUCCESS) return Fail(error, INVALID_HANDLE_VALUE);
  std::optional<VolumePlace> volume =
      writable || (truncate && existed) ? VolumePlaceOf(fd.get(), host_path) : std::nullopt;
  if (truncate && existed) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || ::ftruncate(fd.get(), 0) != 0) {
      return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
    }
    if (volume && st.st_nlink != 0) CurrentServices().storage->MoveUsedBytes(volume->partition, -st.st_size);
  }
  if (!writable) volume.reset();
  // A file made by this call takes the attributes it was asked for.
  const bool made = creation == CREATE_NEW || creation == CREATE_ALWAYS || !existed;
  if (made && (flags & kStoredAttributeBits & ~FILE_ATTRIBUTE_READONLY) != 0) {
    if (const DWORD metadata_error = WriteCeAttributes(fd.get(), flags); metadata_error != ERROR_SUCCESS) {
      return Fail(metadata_error, INVALID_HANDLE_VALUE);
    }
  }
  // As on the target, CREATE_ALWAYS and OPEN_ALWAYS tell whether the file was there.
  if (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS) {
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  }
  return ProcessHandles().Add(std::make_shared<OpenFileObject>(std::move(fd), readable, writable, std::move(volume)));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  using namespace nimbrel::host;
  if (read != nullptr) *read = 0;
  if (overlapped != nullptr || (buffer == nullptr && toRead != 0)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  DWORD error = ERROR_SUCCESS;
  const std::shared_ptr<OpenFileObject> object = FindFile(file, &error);
  if (!object) return Fail(error, FALSE);
  if (!object->readable()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  std::lock_guard lock(object->mutex());
  auto* bytes = static_cast<char*>(buffer);
  DWORD done = 0;
  while (done < toRead) {
    const ssize_t n = ::pread(object->fd(), bytes + done, toRead - done, static_cast<off_t>(object->position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = ErrorFromErrno(errno);
    if (n <= 0) break;
    done += static_cast<DWORD>(n);
  }
  object->position += done;
  if (read != nullptr) *read = done;
  return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
  using namespace nimbrel::host;
  if (written != nullptr) *written = 0;
  if (overlapped != nullptr || (buffer == nullptr && toWrite != 0)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  DWORD error = ERROR_SUCCESS;
  const std::shared_ptr<OpenFileObject> object = FindFile(file, &error);
  if (!object) return Fail(error, FALSE);
  if (!object->writable()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  std::lock_guard lock(object->mutex());
  DWORD limit_error = ERROR_SUCCESS;
  VolumeFile before;
  std::unique_lock<std::mutex> growth;
  const DWORD allowed =
      object->volume() ? LimitVolumeWrite(*object, toWrite, &before, &growth, &limit_error) : toWrite;
  const auto* bytes = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < allowed) {
    const ssize_t n = ::pwrite(object->fd(), bytes + done, allowed - done, static_cast<off_t>(object->position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that moves nothing without an error means no room is left.
      error = n < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
      break;
    }
    done += static_cast<DWORD>(n);
  }
  if (growth.owns_lock() && before.linked && object->position + done > before.size) {
    CurrentServices().storage->MoveUsedBytes(object->volume()->partition,
                                             static_cast<int64_t>(object->position + done - before.size));
  }
  object->position += done;
  if (written != nullptr) *written = done;
  if (error == ERROR_SUCCESS) error = limit_error;
  return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

DWORD SetFilePointer(HANDLE file, LONG distance, LPLONG highPart, DWORD method) {
  using namespace nimbrel::host;
  DWORD error = ERROR_SUCCESS;
  const std::shared_ptr<OpenFileObject> object = FindFile(file, &error);
  if (!object) return Fail(error, INVALID_SET_FILE_POINTER);
  // With a high part the distance is one signed 64-bit value; without, the
  // low part alone, sign-extended.
  const int64_t offset =
      highPart != nullptr
          ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*highPart)) << 32) |
                                 static_cast<uint32_t>(distance))
          : static_cast<int64_t>(distance);
  std::lock_guard lock(object->mutex());
  int64_t base;
  switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = static_cast<int64_t>(object->position); break;
    case FILE_END: {
      struct stat st;
      if (::fstat(object->fd(), &st) != 0) return Fail(ErrorFromErrno(errno), INVALID_SET_FILE_POINTER);
      base = st.st_size;
      break;
    }
    default: return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  // Without a high part there is no way to return a position past 32 bits.
  if (highPart == nullptr && target > static_cast<int64_t>(UINT32_MAX)) {
    return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  object->position = static_cast<uint64_t>(target);
  if (highPart != nullptr) *highPart = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(target);
}

DWORD GetFileSize(HANDLE file, LPDWORD highPart) {
  using namespace nimbrel::host;
  DWORD error = ERROR_SUCCESS;
  const std::shared_ptr<OpenFileObject> object = FindFile(file, &error);
  if (!object) return Fail(error, INVALID_FILE_SIZE);
  struct stat st;
  if (::fstat(object->fd(), &st) != 0) return Fail(ErrorFromErrno(errno), INVALID_FILE_SIZE);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (highPart != nullptr) *highPart = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

DWORD GetFileAttributesW(LPCWSTR name) {
  using namespace nimbrel::host;
  if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
  const FileNamespace* files = CurrentServices().files;
  if (files == nullptr) return Fail(ERROR_NOT_READY, INVALID_FILE_ATTRIBUTES);
  UniqueFd fd;
  CeMetadata metadata;
  DWORD error = files->OpenPath(std::u16string_view(name, wcslen(name)), &fd);
  if (error == ERROR_SUCCESS) error = ReadCeMetadata(fd.get(), &metadata);
  return error == ERROR_SUCCESS ? metadata.attributes : Fail(error, INVALID_FILE_ATTRIBUTES);
}

BOOL DeleteFileW(LPCWSTR name) {
  using namespace nimbrel::host;
  if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const FileNamespace* files = CurrentServices().files;
  if (files == nullptr) return Fail(ERROR_NOT_READY, FALSE);
  FileNamespace::Removed removed;
  const DWORD error = files->Delete(std::u16string_view(name, wcslen(name)), &removed);
  if (error != ERROR_SUCCESS) return Fail(error, FALSE);
  nimbrel::sim::StorageManager* storage = CurrentServices().storage;
  if (storage != nullptr && removed.bytes != 0) {
    if (const auto volume = storage->VolumeOfHostPath(removed.folder)) {
      storage->MoveUsedBytes(volume->partition, -static_cast<int64_t>(removed.bytes));
    }
  }
  return TRUE;
}

namespace nimbrel::host {
namespace {

BOOL RenameFile(LPCWSTR from, LPCWSTR to, bool replace) {
  if (from == nullptr || to == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const FileNamespace* files = CurrentServices().files;
  if (files == nullptr) return Fail(ERROR_NOT_READY, FALSE);
  const DWORD error =
      files->Rename(std::u16string_view(from, wcslen(from)), std::u16string_view(to, wcslen(to)), replace);
  if (error != ERROR_SUCCESS) return Fail(error, FALSE);
  // A rename may take a file from one volume to another, or replace one.
  if (CurrentServices().storage != nullptr) CurrentServices().storage->ForgetUsedBytes();
  return TRUE;
}

}  // namespace
}  // namespace nimbrel::host

BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName) { return nimbrel::host::RenameFile(existing, newName, false); }

BOOL DeleteAndRenameFile(LPCWSTR destination, LPCWSTR source) {
  return nimbrel::host::RenameFile(source, destination, true);
}

BOOL CloseHandle(HANDLE handle) {
  return nimbrel::host::ProcessHandles().Remove(handle) ? TRUE : Fail(ERROR_INVALID_HANDLE, FALSE);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED) {
  using namespace nimbrel::host;
  if (returned != nullptr) *returned = 0;
  std::shared_ptr<HandleObject> object = ProcessHandles().Find(device);
  const auto open_device = std::dynamic_pointer_cast<OpenDeviceObject>(object);
  if (!open_device) {
    return Fail(std::dynamic_pointer_cast<OpenFileObject>(object) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE,
                FALSE);
  }
  DWORD delivered = 0;
  DWORD error = ERROR_SUCCESS;
  BOOL ok;
  {
    std::lock_guard lock(DeviceMutex(open_device->device()));
    ok = open_device->device()->IoControl(code, in, inSize, out, outSize, &delivered, &error);
  }
  if (!ok) return Fail(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE, FALSE);
  if (returned != nullptr) *returned = delivered;
  return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  using namespace nimbrel::host;
  DWORD error = ERROR_SUCCESS;
  const std::shared_ptr<OpenFileObject> object = FindFile(file, &error);
  if (!object) return Fail(error, FALSE);
  CeMetadata metadata;
  if ((error = ReadCeMetadata(object->fd(), &metadata)) != ERROR_SUCCESS) return Fail(error, FALSE);
  if (creation != nullptr) *creation = metadata.creation;
  if (lastAccess != nullptr) *lastAccess = metadata.last_access;
  if (lastWrite != nullptr) *lastWrite = metadata.last_write;
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  using namespace nimbrel::host;
  DWORD error = ERROR_SUCCESS;
  const std::shared_ptr<OpenFileObject> object = FindFile(file, &error);
  if (!object) return Fail(error, FALSE);
  if (!object->writable()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  error = WriteCeTimes(object->fd(), creation, lastAccess, lastWrite);
  return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  using namespace nimbrel::host;
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  DWORD error = ERROR_SUCCESS;
  const std::shared_ptr<OpenFileObject> object = FindFile(file, &error);
  if (!object) return Fail(error, FALSE);
  CeMetadata metadata;
  if ((error = ReadCeMetadata(object->fd(), &metadata)) != ERROR_SUCCESS) return Fail(error, FALSE);
  // The volume is found from where the host file lies now.
  const auto volume = VolumeOfFd(object->fd());
  const uint32_t volume_number = volume ? volume->number : 0;
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = metadata.attributes;
  info->ftCreationTime = metadata.creation;
  info->ftLastAccessTime = metadata.last_access;
  info->ftLastWriteTime = metadata.last_write;
  info->dwVolumeSerialNumber = volume_number;
  info->nFileSizeHigh = static_cast<DWORD>(metadata.size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(metadata.size);
  info->nNumberOfLinks = 1;
  info->nFileIndexHigh = static_cast<DWORD>(metadata.inode >> 32);
  info->nFileIndexLow = static_cast<DWORD>(metadata.inode);
  info->dwOID = ObjectId(volume_number, metadata.inode);
  return TRUE;
}
