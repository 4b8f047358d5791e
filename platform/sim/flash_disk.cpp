/*
 * Models a loadable disk driver whose state sits behind one mutex: whether it is loaded, which
 * thread has exclusive access, and the disk size worked out at load. IoControl answers requests
 * only while loaded, and CountVolumeWrite consults the same holder to refuse file-system writes.
 * Deactivate followed by Activate reads the layout record afresh.
 */
#include "sim/flash_disk.h"

#include "sim/board.h"
#include "src/common/disk_codes.h"

namespace nimbrel::sim {
namespace {

BOOL Fail(DWORD* error, DWORD code) {
  *error = code;
  return FALSE;
}

}  // namespace

FlashDisk::FlashDisk(Medium& data_area, const ModuleConfig& config) : data_area_(data_area), config_(config) {
  Load();
}

// Takes no lock: the constructor runs before the object is shared, and Activate already holds the
// mutex, which is not recursive.
void FlashDisk::Load() {
  flash_size_mb_ = LayoutFlashSizeMb(data_area_);
  const PartitionedStore& store = BoardOf(config_).store;
  disk_sectors_ = store.extent != nullptr ? store.extent(config_, flash_size_mb_).sectors : 0;
  loaded_ = true;
  ++loads_;
}

BOOL FlashDisk::IoControl(DWORD code, void*, DWORD, void* out, DWORD outSize, DWORD* returned, DWORD* error) {
  *returned = 0;
  std::lock_guard lock(mutex_);
  if (!loaded_) return Fail(error, ERROR_NOT_READY);
  const std::thread::id caller = std::this_thread::get_id();
  switch (code) {
    case IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS:
      // The holder's own second begin is refused too; the bracket does not nest.
      if (holder_) return Fail(error, ERROR_BUSY);
      holder_ = caller;
      return TRUE;
    case IOCTL_DISK_END_EXCLUSIVE_ACCESS:
      // An empty holder_ compares unequal to any thread id, so an end without a begin is refused
      // here as well.
      if (holder_ != caller) return Fail(error, ERROR_INVALID_PARAMETER);
      holder_.reset();
      return TRUE;
    case IOCTL_DISK_GETINFO: {
      const DWORD result = AnswerDiskInfo(disk_sectors_, out, outSize, returned);
      return result == ERROR_SUCCESS ? TRUE : Fail(error, result);
    }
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
  // A driver still loaded keeps the size it has; only a Deactivate before this makes it read the
  // record again.
  if (!loaded_) Load();
}

DWORD FlashDisk::CountVolumeWrite(uint64_t sectors, uint64_t* allowed) {
  std::lock_guard lock(mutex_);
  *allowed = holder_ ? 0 : sectors;
  return holder_ ? ERROR_BUSY : ERROR_SUCCESS;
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

uint64_t FlashDisk::disk_sectors() const {
  std::lock_guard lock(mutex_);
  return disk_sectors_;
}
}  // namespace nimbrel::sim
