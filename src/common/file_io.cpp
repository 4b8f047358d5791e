/*
 * Wraps Win32 file calls so each gives one BOOL: reads repeat until the count is met, a write gets
 * one try.
 */
#include "src/common/file_io.h"

#include "ce/windows.h"

BOOL ReadFileExactly(HANDLE file, void* buffer, DWORD bytes) {
  BYTE* at = static_cast<BYTE*>(buffer);
  while (bytes != 0) {
    DWORD read = 0;
    // At end of file ReadFile succeeds with zero bytes, which would otherwise loop forever.
    if (!ReadFile(file, at, bytes, &read, nullptr) || read == 0 || read > bytes) return FALSE;
    at += read;
    bytes -= read;
  }
  return TRUE;
}

BOOL WriteFileExactly(HANDLE file, const void* buffer, DWORD bytes) {
  DWORD written = 0;
  return WriteFile(file, buffer, bytes, &written, nullptr) && written == bytes;
}

BOOL FileSize64(HANDLE file, ULONGLONG* size) {
  DWORD high = 0;
  // A low half of 0xFFFFFFFF can belong to a real size, so a stale error must not linger.
  SetLastError(ERROR_SUCCESS);
  DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return FALSE;
  *size = (ULONGLONG{high} << 32) | low;
  return TRUE;
}
