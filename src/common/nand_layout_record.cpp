/*
 * Moves the NAND layout record between a caller's buffer and the BSP data area through two kernel
 * calls, and records a failure reason when one is refused.
 */
#include "src/common/nand_layout_record.h"

#include <cstring>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/common/kernel_codes.h"

BOOL FetchNandLayout(void* record, DWORD size) {
  std::memset(record, 0, size);
  DWORD offset = BSP_DATA_AREA_LAYOUT_RECORD;
  DWORD returned = 0;
  if (!KernelIoControl(IOCTL_BSP_READ_DATA_AREA, &offset, sizeof offset, record, size, &returned)) {
    return SetFailureReason(GetLastError(), u"the kernel refused to give the NAND layout record (error %u)",
                            GetLastError());
  }
  // A short record fails too: stored back whole, its missing part would overwrite the lists with
  // zeros.
  if (returned == size) return TRUE;
  return SetFailureReason(ERROR_INVALID_DATA, u"the kernel gave %u bytes of the %u-byte NAND layout record", returned,
                          size);
}

BOOL StoreNandLayout(const void* record, DWORD size) {
  // The request type has a non-const buffer because reads use it too; the write takes its bytes
  // from there.
  BspDataAreaRequest request{BSP_DATA_AREA_LAYOUT_RECORD, const_cast<void*>(record), size};
  return KernelIoControl(IOCTL_BSP_WRITE_DATA_AREA_RECORD, &request, sizeof request, nullptr, 0, nullptr) ||
         SetFailureReason(GetLastError(), u"the kernel refused the NAND layout record (error %u)", GetLastError());
}
