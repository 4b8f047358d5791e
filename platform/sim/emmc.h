// The eMMC behind "DSK1:": a user area and a boot partition, each a Medium,
// driven with IOCTL_DISK_READ / IOCTL_DISK_WRITE and the maker's private
// codes (src/common/disk_codes.h).
//
// State machine:
//   - Sector numbers address the user area until the boot partition is
//     selected.
//   - Selecting a partition (either one) requires exclusive access, as the
//     maker's drivers do; without it the code fails with ERROR_ACCESS_DENIED.
//   - Beginning exclusive access twice fails with ERROR_BUSY; ending it when
//     it was never begun fails with ERROR_INVALID_FUNCTION.
//   - Ending exclusive access also selects the user area again. This is a
//     deliberate choice of the model: the OS's own drivers never see the boot
//     partition selected, even after a caller that forgot to switch back.
//   - Sector I/O does not require exclusive access.
//
// Sector I/O takes an SG_REQ as input (inSize >= sizeof(SG_REQ), one buffer,
// 1..kDiskMaxSectorsPerRequest sectors inside the selected partition; else
// ERROR_INVALID_PARAMETER) and moves the whole request with one call on the
// medium. The buffer length may differ from the sector bytes: a read fills
// only min(sb_len, sectors) bytes; a write takes min(sb_len, sectors) bytes
// and writes zeros for the rest of the sectors. Bytes of the caller's buffer
// beyond sb_len are never touched. sr_status is set to the result's error
// code (ERROR_SUCCESS on success).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/device.h"
#include "sim/device_writes.h"
#include "sim/medium.h"

namespace nimbrel::sim {

struct EmmcFaults {
  // Control codes that fail with ERROR_GEN_FAILURE, before any effect.
  std::vector<DWORD> failing_codes;
  // Power cut by sectors: once this many sectors in total have been
  // written, writes stop. The request that crosses the count writes the
  // sectors up to it and fails with ERROR_WRITE_FAULT (the power-cut
  // handler of the device writes runs); later writes fail at once.
  std::optional<uint64_t> write_stop_after;
  // Transient refusals: each entry makes the next request of that code fail
  // with ERROR_BUSY, before any effect, once.
  std::vector<DWORD> refused_once;
  // The sectors a write request the power is cut at (device_writes.h)
  // writes before it fails with ERROR_WRITE_FAULT, at most all but one of
  // them; empty: half of them, rounded down.
  std::optional<uint64_t> cut_sectors;
};

class Emmc : public Device {
 public:
  // The media, and `writes` when given, must outlive the model. Each write
  // request is a device write of `writes`; without it the model counts them
  // on a counter of its own.
  Emmc(Medium& user_area, Medium& boot_partition, EmmcFaults faults, DeviceWrites* writes = nullptr);

  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                 DWORD* error) override;

  // The state after power-on: no exclusive access, the user area selected,
  // no sectors written. The fault knobs stay as they are.
  void Reset();
  // A volume's write is a write request like the sector writes: it counts
  // for write_requests, the device-write faults and the power cut.
  DWORD CountVolumeWrite(uint64_t sectors, uint64_t* allowed) override;

  // The fault knobs, to be changed at run time by tests.
  EmmcFaults& faults() { return faults_; }
  DeviceWrites& writes() { return writes_; }
  // Sectors written so far (the count write_stop_after is held against).
  uint64_t sectors_written() const { return sectors_written_; }
  // Well-formed write requests received so far, met by a fault or not.
  uint64_t write_requests() const { return write_requests_; }
  bool exclusive() const { return exclusive_; }
  bool boot_partition_selected() const { return boot_selected_; }

 private:
  DWORD Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
  DWORD Transfer(bool write, void* in, DWORD inSize);
  // Counts a write request of `sectors`: ERROR_SUCCESS with *allowed the
  // sectors that reach the medium (fewer at a power cut, then *cut), or the
  // request's error when none may be written.
  DWORD BeginWriteRequest(uint64_t sectors, uint64_t* allowed, bool* cut);
  // How many of `sectors` may still be written before the sector stop.
  uint64_t SectorsBeforeStop(uint64_t sectors) const;
  DWORD Write(Medium& medium, uint64_t offset, uint64_t sectors, const uint8_t* buffer, uint64_t buffer_bytes);

  Medium& user_area_;
  Medium& boot_partition_;
  EmmcFaults faults_;
  std::optional<DeviceWrites> own_writes_;  // when none was given
  DeviceWrites& writes_;
  bool exclusive_ = false;
  bool boot_selected_ = false;
  uint64_t sectors_written_ = 0;
  uint64_t write_requests_ = 0;
};

}  // namespace nimbrel::sim
