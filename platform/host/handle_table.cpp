/*
 * Keeps the process's open objects in a map guarded by one mutex, sharing ownership with callers,
 * so closing a handle never destroys an object still in use.
 */
#include "host/handle_table.h"

namespace nimbrel::host {

HANDLE HandleTable::Add(std::shared_ptr<HandleObject> object) {
  std::lock_guard lock(mutex_);
  const uintptr_t value = next_;
  next_ += kHandleStep;
  objects_.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> HandleTable::Find(HANDLE handle) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
  // The pointer is copied under the lock, so a concurrent Remove cannot free the object first.
  return it == objects_.end() ? nullptr : it->second;
}

bool HandleTable::Remove(HANDLE handle) {
  std::shared_ptr<HandleObject> removed;
  {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end()) return false;
    // Moved out so that erase does not run the destructor under the lock.
    removed = std::move(it->second);
    objects_.erase(it);
  }
  // The object is released outside the lock: closing a file may block.
  return true;
}

HandleTable& ProcessHandles() {
  // Constructed once, on the first call, even when threads race.
  static HandleTable table;
  return table;
}

size_t HandleTable::OpenCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return objects_.size();
}

}  // namespace nimbrel::host
