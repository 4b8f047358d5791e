// Calls into the simulated devices from the CE calls: each device is called
// from one thread at a time, whatever the number of handles open on it and
// whichever call reaches it (DeviceIoControl, or a write into a volume the
// device holds).
#pragma once

#include <cstdint>
#include <mutex>

#include "ce/types.h"

namespace nimbrel::sim {
class Device;
}  // namespace nimbrel::sim

namespace nimbrel::host {

// The lock held around every call into `device`.
std::mutex& DeviceMutex(sim::Device* device);

// Counts a write of `sectors` into a volume that `device` holds as one of
// the device's write requests (see sim::Device::CountVolumeWrite), under its
// lock. *allowed: how many sectors get written. A null device takes them all.
DWORD CountVolumeWrite(sim::Device* device, uint64_t sectors, uint64_t* allowed);

}  // namespace nimbrel::host
