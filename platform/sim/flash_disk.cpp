#include "sim/flash_disk.h"

#include "src/common/disk_codes.h"
#include "src/common/kernel_codes.h"

namespace nimbrel::sim {
namespace {

BOOL Fail(DWORD* error, DWORD code) {
  *error = code;
  return FALSE;
}

}  // namespace

FlashDisk::FlashDisk(Medium& data_area) : data_area_(data_area) { Load(); }

void FlashDisk::Load() {
  uint8_t size[4] = {};
  flash_size_mb_ = data_area_.Read(BSP_DATA_AREA_LAYOUT_RECORD, size, sizeof size)
                       ? uint32_t{size[0]} | uint32_t{size[1]} << 8 | uint32_t{size[2]} << 16 | uint32_t{size[3]} << 24
                       : 0;
  loaded_ = true;
  ++loads_;
}

BOOL FlashDisk::IoControl(DWORD code, void*, DWORD, void*, DWORD, DWORD* returned, DWORD* error) {
  *returned = 0;
  std::lock_guard lock(mutex_);
  if (!loaded_) return Fail(error, ERROR_NOT_READY);
  const std::thread::id caller = std::this_thread::get_id();
  switch (code) {
    case IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS:
      if (holder_) return Fail(error, ERROR_BUSY);
      holder_ = caller;
      return TRUE;
    case IOCTL_DISK_END_EXCLUSIVE_ACCESS:
      if (holder_ != caller) return Fail(error, ERROR_INVALID_PARAMETER);
      holder_.reset();
      return TRUE;
    default:
      return Fail(error, ERROR_NOT_SUPPORTED);
  }
}

void FlashDisk::Deactivate() {
  std::lock_guard lock(mutex_);
  loaded_ = false;
  holder_.reset();  // an unloaded driver holds no bracket
}

void FlashDisk::Activate() {
  std::lock_guard lock(mutex_);
  if (!loaded_) Load();
}

std::optional<std::thread::id> FlashDisk::holder() const {
  std::lock_guard lock(mutex_);
  return holder_;
}

bool FlashDisk::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

int FlashDisk::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

uint32_t FlashDisk::flash_size_mb() const {
  std::lock_guard lock(mutex_);
  return flash_size_mb_;
}

}  // namespace nimbrel::sim
