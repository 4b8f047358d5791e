#include "sim/emmc.h"

#include <algorithm>
#include <cstring>

#include "ce/disk_io.h"
#include "src/common/disk_codes.h"

namespace nimbrel::sim {

Emmc::Emmc(Medium& user_area, Medium& boot_partition, EmmcFaults faults, DeviceWrites* writes)
    : user_area_(user_area),
      boot_partition_(boot_partition),
      faults_(std::move(faults)),
      writes_(writes != nullptr ? *writes : own_writes_.emplace()) {}

// The request counter runs on, so request faults stay numbered from construction. A stop count
// also stays, now held against a total of zero: with 12 set, another 12 sectors can be written.
void Emmc::Reset() {
  exclusive_ = false;
  boot_selected_ = false;
  sectors_written_ = 0;
}

BOOL Emmc::IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     DWORD* error) {
  *returned = 0;
  DWORD result = ERROR_GEN_FAILURE;
  // Only the first match is erased, so a code listed twice is refused twice. A code that is also
  // in failing_codes gets ERROR_BUSY until its refusals are used up.
  auto refusal = std::find(faults_.refused_once.begin(), faults_.refused_once.end(), code);
  if (refusal != faults_.refused_once.end()) {
    faults_.refused_once.erase(refusal);
    result = ERROR_BUSY;
  } else if (std::find(faults_.failing_codes.begin(), faults_.failing_codes.end(), code) ==
             faults_.failing_codes.end()) {
    result = Control(code, in, inSize, out, outSize, returned);
  }
  *error = result;
  return result == ERROR_SUCCESS ? TRUE : FALSE;
}

DWORD Emmc::Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  switch (code) {
    case IOCTL_DISK_READ:
      return Transfer(false, in, inSize);
    case IOCTL_DISK_WRITE:
      return Transfer(true, in, inSize);
    case IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS:
      if (exclusive_) return ERROR_BUSY;
      exclusive_ = true;
      return ERROR_SUCCESS;
    case IOCTL_DISK_END_EXCLUSIVE_ACCESS:
      if (!exclusive_) return ERROR_INVALID_FUNCTION;
      exclusive_ = false;
      boot_selected_ = false;
      return ERROR_SUCCESS;
    case IOCTL_DISK_SELECT_BOOT_PARTITION:
    case IOCTL_DISK_SELECT_USER_AREA:
      if (!exclusive_) return ERROR_ACCESS_DENIED;
      boot_selected_ = code == IOCTL_DISK_SELECT_BOOT_PARTITION;
      return ERROR_SUCCESS;
    case IOCTL_DISK_GET_BOOT_PARTITION_SECTORS: {
      if (out == nullptr) return ERROR_INVALID_PARAMETER;
      if (outSize < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
      const uint64_t sectors = boot_partition_.size() / kDiskSectorSize;
      // Low byte first, whatever the host's order: 8192 sectors (0x2000) give 00 20 00 00.
      const uint8_t bytes[4] = {static_cast<uint8_t>(sectors), static_cast<uint8_t>(sectors >> 8),
                                static_cast<uint8_t>(sectors >> 16), static_cast<uint8_t>(sectors >> 24)};
      std::memcpy(out, bytes, sizeof(bytes));
      *returned = sizeof(bytes);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

DWORD Emmc::Transfer(bool write, void* in, DWORD inSize) {
  if (in == nullptr || inSize < sizeof(SG_REQ)) return ERROR_INVALID_PARAMETER;
  auto* request = static_cast<SG_REQ*>(in);
  Medium& medium = boot_selected_ ? boot_partition_ : user_area_;
  const uint64_t first = request->sr_start;
  const uint64_t count = request->sr_num_sec;
  const SG_BUF& buffer = request->sr_sglist[0];
  const uint64_t medium_sectors = medium.size() / kDiskSectorSize;
  DWORD result = ERROR_SUCCESS;
  if (request->sr_num_sg != 1 || count == 0 || count > kDiskMaxSectorsPerRequest || first > medium_sectors ||
      count > medium_sectors - first || (buffer.sb_buf == nullptr && buffer.sb_len != 0)) {
    result = ERROR_INVALID_PARAMETER;
  } else {
    const uint64_t offset = first * kDiskSectorSize;
    if (write) {
      result = Write(medium, offset, count, buffer.sb_buf, buffer.sb_len);
    } else {
      const uint64_t bytes = std::min<uint64_t>(buffer.sb_len, count * kDiskSectorSize);
      if (bytes != 0 && !medium.Read(offset, buffer.sb_buf, bytes)) result = ERROR_READ_FAULT;
    }
  }
  request->sr_status = result;
  return result;
}

DWORD Emmc::CountVolumeWrite(uint64_t sectors, uint64_t* allowed) {
  bool cut = false;
  const DWORD result = BeginWriteRequest(sectors, allowed, &cut);
  if (result != ERROR_SUCCESS) return result;
  sectors_written_ += *allowed;
  if (cut) writes_.PowerGone();
  return cut ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
}

DWORD Emmc::BeginWriteRequest(uint64_t sectors, uint64_t* allowed, bool* cut) {
  ++write_requests_;
  *allowed = 0;
  *cut = false;
  switch (writes_.Next()) {
    case DeviceWrites::Fate::kRefused:
      return ERROR_BUSY;
    case DeviceWrites::Fate::kPowerOff:
      return ERROR_WRITE_FAULT;
    case DeviceWrites::Fate::kCutShort:
      *cut = true;
      *allowed = std::min({SectorsBeforeStop(sectors), faults_.cut_sectors.value_or(sectors / 2), sectors - 1});
      return ERROR_SUCCESS;
    case DeviceWrites::Fate::kCarriedOut:
      break;
  }
  *allowed = SectorsBeforeStop(sectors);
  *cut = *allowed < sectors;
  return ERROR_SUCCESS;
}

uint64_t Emmc::SectorsBeforeStop(uint64_t sectors) const {
  if (!faults_.write_stop_after) return sectors;
  const uint64_t stop = *faults_.write_stop_after;
  return std::min(sectors, stop > sectors_written_ ? stop - sectors_written_ : 0);
}

DWORD Emmc::Write(Medium& medium, uint64_t offset, uint64_t sectors, const uint8_t* buffer,
                  uint64_t buffer_bytes) {
  uint64_t allowed = 0;
  bool cut = false;
  const DWORD result = BeginWriteRequest(sectors, &allowed, &cut);
  if (result != ERROR_SUCCESS) return result;
  const uint64_t bytes = allowed * kDiskSectorSize;
  const uint8_t* source = buffer;
  std::vector<uint8_t> filled;  // a short buffer's bytes with the zero fill of its sectors
  if (buffer_bytes < bytes) {
    filled.assign(bytes, 0);
    if (buffer_bytes != 0) std::memcpy(filled.data(), buffer, buffer_bytes);
    source = filled.data();
  }
  if (bytes != 0 && !medium.Write(offset, source, bytes)) return ERROR_WRITE_FAULT;
  sectors_written_ += allowed;
  if (cut) writes_.PowerGone();
  return cut ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
}

}  // namespace nimbrel::sim
