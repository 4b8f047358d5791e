// The lock of a module (its module.lock held with flock), owned by one
// process and released when the owner goes. Module::CreateDefault hands the
// lock of the module it made to its caller, so the maker goes on into its own
// Open without a gap in which another first use could take the module.
#pragma once

namespace nimbrel::sim {

class ModuleLock {
 public:
  ModuleLock() = default;
  explicit ModuleLock(int fd) : fd_(fd) {}
  ~ModuleLock();
  ModuleLock(ModuleLock&& other) noexcept : fd_(other.Release()) {}
  ModuleLock& operator=(ModuleLock&& other) noexcept;
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Gives up ownership without releasing the lock; -1 when none is held.
  int Release();

 private:
  int fd_ = -1;
};

}  // namespace nimbrel::sim
