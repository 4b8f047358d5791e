#include "src/common/nand_layout_record.h"

#include <cstring>

#include "ce/windows.h"
#include "src/common/kernel_codes.h"

BOOL FetchNandLayout(void* record, DWORD size) {
  std::memset(record, 0, size);
  DWORD offset = BSP_DATA_AREA_LAYOUT_RECORD;
  DWORD returned = 0;
  if (!KernelIoControl(IOCTL_BSP_READ_DATA_AREA, &offset, sizeof offset, record, size, &returned)) return FALSE;
  return returned == size ? TRUE : FALSE;
}

BOOL StoreNandLayout(const void* record, DWORD size) {
  BspDataAreaRequest request{BSP_DATA_AREA_LAYOUT_RECORD, const_cast<void*>(record), size};
  return KernelIoControl(IOCTL_BSP_WRITE_DATA_AREA_RECORD, &request, sizeof request, nullptr, 0, nullptr);
}
