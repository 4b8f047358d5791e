/*
 * Gives each simulated device a mutex of its own, made at first use, and counts volume writes
 * under it.
 */
#include "host/device_access.h"

#include <map>
#include <memory>

#include "sim/device.h"

namespace nimbrel::host {

std::mutex& DeviceMutex(sim::Device* device) {
  static std::mutex table_mutex;
  static std::map<sim::Device*, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(table_mutex);
  std::unique_ptr<std::mutex>& mutex = mutexes[device];
  if (!mutex) mutex = std::make_unique<std::mutex>();
  // Still valid after table_mutex is released: entries are not erased, and each mutex has its own
  // heap allocation.
  return *mutex;
}

DWORD CountVolumeWrite(sim::Device* device, uint64_t sectors, uint64_t* allowed) {
  *allowed = sectors;
  if (device == nullptr) return ERROR_SUCCESS;
  std::lock_guard lock(DeviceMutex(device));
  return device->CountVolumeWrite(sectors, allowed);
}

}  // namespace nimbrel::host
