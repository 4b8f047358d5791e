// A page buffer of data + spare bytes for one call, released on every path.
#pragma once

#include <cstring>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/flashlayout/flash_layout.h"

class FlashPageBuffer {
 public:
  explicit FlashPageBuffer(const FlashLayoutContext* context)
      : bytes_(context->info.dataBytesPerPage + context->info.spareBytesPerPage),
        data_(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes_))) {}
  ~FlashPageBuffer() {
    if (data_ != nullptr) LocalFree(data_);
  }
  FlashPageBuffer(const FlashPageBuffer&) = delete;
  FlashPageBuffer& operator=(const FlashPageBuffer&) = delete;

  // FALSE, with the reason set, when the buffer could not be had.
  bool ok() const {
    return data_ != nullptr || SetFailureReason(ERROR_NOT_ENOUGH_MEMORY, u"no memory for a page of %u bytes", bytes_);
  }
  BYTE* data() { return data_; }
  // The buffer all 0xFF with the first `count` bytes from `source`.
  void Fill(const BYTE* source, DWORD count) {
    std::memset(data_, 0xFF, bytes_);
    if (count != 0) std::memcpy(data_, source, count);
  }

 private:
  DWORD bytes_;
  BYTE* data_;
};

// Holds off the flash driver's own accesses for the life of the object; the
// driver's answers are not consulted.
class FlashExclusiveAccess {
 public:
  explicit FlashExclusiveAccess(FlashLayoutContext* context);
  ~FlashExclusiveAccess();
  FlashExclusiveAccess(const FlashExclusiveAccess&) = delete;
  FlashExclusiveAccess& operator=(const FlashExclusiveAccess&) = delete;

 private:
  FlashLayoutContext* context_;
};
