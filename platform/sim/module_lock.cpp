/*
 * Closes the held descriptor on destruction and before a move assignment takes another; Release
 * hands it over, leaving -1 behind.
 */
#include "sim/module_lock.h"

#include <unistd.h>

namespace nimbrel::sim {

ModuleLock::~ModuleLock() {
  if (fd_ >= 0) close(fd_);
}

ModuleLock& ModuleLock::operator=(ModuleLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int ModuleLock::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace nimbrel::sim
