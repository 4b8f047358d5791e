// The process's kernel handles: open files, open devices and threads.
// Handles are opaque non-null values, never INVALID_HANDLE_VALUE, and never
// given out twice in a process (a closed handle's value is not reused), so
// a stale handle is reported as unknown instead of reaching another object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ce/types.h"

namespace nimbrel::host {

// What a handle refers to; each kind of object derives from it. An object
// lives while its handle is open or a call that looked it up still uses it.
class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

// A search FindClose ends (of files or of devices).
class SearchObject : public HandleObject {};

// All members are thread-safe.
class HandleTable {
 public:
  // Registers `object` (not null) and returns its new handle.
  HANDLE Add(std::shared_ptr<HandleObject> object);
  // The object of an open handle; null for an unknown or closed handle.
  std::shared_ptr<HandleObject> Find(HANDLE handle) const;
  // As Find, but null as well when the object is not a T.
  template <typename T>
  std::shared_ptr<T> FindAs(HANDLE handle) const {
    return std::dynamic_pointer_cast<T>(Find(handle));
  }
  // Closes the handle; false when it was not open.
  bool Remove(HANDLE handle);
  // How many handles are open (tests prove that every path closes its own).
  size_t OpenCount() const;

 private:
  // Values step by 4 from a base well away from small integers, so a
  // handle never looks like a count, a null or INVALID_HANDLE_VALUE.
  static constexpr uintptr_t kFirstHandle = 0x10000;
  static constexpr uintptr_t kHandleStep = 4;

  mutable std::mutex mutex_;
  std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects_;
  uintptr_t next_ = kFirstHandle;
};

// The table behind the CE calls of this process.
HandleTable& ProcessHandles();

}  // namespace nimbrel::host
