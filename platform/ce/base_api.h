// Core services of the CE subset: last error, files, devices, memory,
// threads, version. Each call keeps the documented CE contract; the notes
// say what the system may rely on.
//
// Threads: every call here may be made from any thread, the system's own
// (CreateThread) included, and handles are shared by all threads of the
// process. The last error is per thread. Calls on one file handle take
// turns (its position moves under a lock), and the control codes of one
// device run one at a time whichever handle or thread sends them; calls on
// different files and devices run side by side. A thread the system starts
// must have ended (WaitForSingleObject) before the system's entry returns:
// the module's files and devices go away with the session.
#pragma once

#include "ce/types.h"

// Last error: per thread. Every failing call below sets it.
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- Files and devices ---------------------------------------------------
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Opens a file of the module's namespace ("\USB HD\IMAGES\nk.bin": resolved
// without regard to case, never outside the namespace) or a device ("DSK1:").
// Returns INVALID_HANDLE_VALUE and sets the last error on failure.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flags, HANDLE templateFile);
// Reads up to `toRead` bytes; at the end of the file succeeds with *read = 0.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
// Writes all bytes or fails; *written holds what reached the file.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
// Returns the new low 32 bits of the position, INVALID_SET_FILE_POINTER on
// failure (last error set). highPart may be null.
DWORD SetFilePointer(HANDLE file, LONG distance, LPLONG highPart, DWORD method);
// Returns the low 32 bits of the size (high bits through highPart when given),
// INVALID_FILE_SIZE with the last error set on failure.
DWORD GetFileSize(HANDLE file, LPDWORD highPart);
// INVALID_FILE_ATTRIBUTES when the path does not exist or is refused.
DWORD GetFileAttributesW(LPCWSTR name);
BOOL DeleteFileW(LPCWSTR name);
// Renames the file `existing` to `newName` in one step; fails with
// ERROR_ALREADY_EXISTS when `newName` exists.
BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName);
// Replaces the existing file `destination` by `source` in one step: a
// reader sees either the old destination or the whole source, never
// neither. The destination must exist (ERROR_FILE_NOT_FOUND) and may not be
// read-only or a directory (ERROR_ACCESS_DENIED).
BOOL DeleteAndRenameFile(LPCWSTR destination, LPCWSTR source);
// Closes a file, device or thread handle. Closing an unknown handle fails
// with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle);

// Sends a control code to a device opened by CreateFileW ("DSK1:"); runs
// synchronously (`overlapped` is ignored). *returned (when given) is 0 unless
// the call succeeds, then the output bytes the driver delivered. Fails with
// ERROR_INVALID_HANDLE for a handle that is not open, ERROR_INVALID_FUNCTION
// for a file's handle, and otherwise with the driver's own error for the
// code (ERROR_GEN_FAILURE when it names none); the codes each device takes
// and their errors are in device_api.h and disk_io.h.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped);

// ---- Memory -----------------------------------------------------------------
constexpr UINT LMEM_FIXED = 0x0;
constexpr UINT LMEM_ZEROINIT = 0x40;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
// A block of `bytes` (0 gives a distinct block too), zero-filled with
// LMEM_ZEROINIT, else of undefined content. Fixed blocks only: any other flag
// fails with ERROR_INVALID_PARAMETER; no memory, ERROR_NOT_ENOUGH_MEMORY.
// Both return null.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Returns null on success (the CE convention), the block on failure.
HLOCAL LocalFree(HLOCAL block);

constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_DECOMMIT = 0x4000;
constexpr DWORD MEM_RELEASE = 0x8000;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_NOCACHE = 0x200;
constexpr DWORD PAGE_PHYSICAL = 0x400;

// Reserves (MEM_RESERVE) or reserves and commits address space.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect);
// MEM_RELEASE with size 0 releases a whole reservation and the mappings in it.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type);
// Maps `size` bytes at `source` into the reservation at `dest`. With
// PAGE_PHYSICAL the source is a physical address shifted right by 8.
// Kernel mode only: a user-mode caller fails with ERROR_ACCESS_DENIED.
BOOL VirtualCopy(LPVOID dest, LPVOID source, DWORD size, DWORD protect);
// Physically contiguous memory. Kernel mode only (ERROR_ACCESS_DENIED otherwise).
LPVOID AllocPhysMem(DWORD size, DWORD protect, DWORD alignmentMask, DWORD flags, PULONG physicalAddress);
BOOL FreePhysMem(LPVOID address);

// ---- Threads and time -----------------------------------------------------------
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
// Starts `start(parameter)` on a new thread at once and returns its handle;
// *threadId (when given) gets an id unique in the process. `security` and
// `stackSize` are ignored and the routine's return value is not kept.
// Returns null with ERROR_INVALID_PARAMETER for a null routine or any
// creation flag (a thread cannot start suspended), and with the host's
// reason (ERROR_BUSY, ERROR_NOT_ENOUGH_MEMORY) when no thread can be
// started. Closing the handle neither stops nor waits for the thread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, DWORD stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// Waits for a thread handle's routine to return: WAIT_OBJECT_0 once it has
// (at once when it already had), WAIT_TIMEOUT when `milliseconds` pass first
// (0 only looks; INFINITE never times out). Only thread handles can be
// waited for: any other handle, or one already closed, gives WAIT_FAILED with
// ERROR_INVALID_HANDLE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Real time unless the module runs on a test's clock. Cannot fail.
void Sleep(DWORD milliseconds);
DWORD GetTickCount();

// A lock that the owning thread may take again (recursive). The host keeps
// its lock object behind `impl`, so a copy of the record still names the same
// lock, as the target's critical section does.
struct CRITICAL_SECTION {
  void* impl;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- Version -------------------------------------------------------------------------
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);
// Requires dwOSVersionInfoSize == sizeof(OSVERSIONINFOW).
BOOL GetVersionExW(OSVERSIONINFOW* info);
