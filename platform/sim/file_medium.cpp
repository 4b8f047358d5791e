#include "sim/file_medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbrel::sim {
namespace {

std::string HostProblem(const std::filesystem::path& path, const char* what) {
  return path.string() + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

FileMedium::FileMedium(std::filesystem::path path, int fd, uint64_t size)
    : path_(std::move(path)), fd_(fd), size_(size) {}

FileMedium::~FileMedium() { close(fd_); }

std::unique_ptr<FileMedium> FileMedium::Open(const std::filesystem::path& path, uint64_t expected_size,
                                             std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT ? path.string() + ": missing media file" : HostProblem(path, "cannot open");
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = HostProblem(path, "cannot read its size");
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expected_size) {
    *error = path.string() + ": " +
             (S_ISREG(st.st_mode) ? "holds " + std::to_string(st.st_size) + " bytes, expected " +
                                        std::to_string(expected_size)
                                  : std::string("not a regular file"));
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileMedium>(new FileMedium(path, fd, expected_size));
}

std::unique_ptr<FileMedium> FileMedium::Create(const std::filesystem::path& path, uint64_t size,
                                               std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = HostProblem(path, "cannot create");
    return nullptr;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    *error = HostProblem(path, "cannot set its size");
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileMedium>(new FileMedium(path, fd, size));
}

bool FileMedium::InRange(uint64_t offset, size_t length) const {
  return offset <= size_ && length <= size_ - offset;
}

bool FileMedium::Read(uint64_t offset, void* buffer, size_t length) {
  if (!InRange(offset, length)) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FileMedium::Write(uint64_t offset, const void* buffer, size_t length) {
  if (!InRange(offset, length)) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FileMedium::Flush() { return fdatasync(fd_) == 0; }

bool FileMedium::Zero(uint64_t offset, uint64_t length) {
  if (length == 0) return offset <= size_;
  if (!InRange(offset, length)) return false;
  return fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(length)) == 0;
}

}  // namespace nimbrel::sim
