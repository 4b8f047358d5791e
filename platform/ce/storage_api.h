// Stores, partitions and volumes (the storage manager), the FAT formatting
// utility, libraries bound by name, and the file-system calls that list,
// create and describe files and directories.
//
// The structures below reach image files, so they keep the target's exact
// layout (32-bit ARM: 64-bit fields on 8-byte boundaries), checked at the end.
#pragma once

#include "ce/base_api.h"
#include "ce/types.h"

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

using SECTORNUM = ULONGLONG;

constexpr DWORD DEVICENAMESIZE = 8;
constexpr DWORD STORENAMESIZE = 32;
constexpr DWORD PROFILENAMESIZE = 32;
constexpr DWORD PARTITIONNAMESIZE = 32;
constexpr DWORD FILESYSNAMESIZE = 32;
constexpr DWORD VOLUMENAMESIZE = 64;

struct STORAGEDEVICEINFO {
  DWORD cbSize;
  WCHAR szProfile[PROFILENAMESIZE];
  DWORD dwDeviceClass;
  DWORD dwDeviceType;
  DWORD dwDeviceFlags;
};

struct STOREINFO {
  DWORD cbSize;                      // sizeof(STOREINFO), set by the caller
  WCHAR szDeviceName[DEVICENAMESIZE];  // "DSK1:"
  WCHAR szStoreName[STORENAMESIZE];
  DWORD dwDeviceClass;
  DWORD dwDeviceType;
  STORAGEDEVICEINFO sdi;
  DWORD dwDeviceFlags;
  SECTORNUM snNumSectors;
  DWORD dwBytesPerSector;
  SECTORNUM snFreeSectors;
  SECTORNUM snBiggestPartCreatable;  // sectors of the biggest partition that could still be created
  FILETIME ftCreated;
  FILETIME ftLastModified;
  DWORD dwAttributes;
  DWORD dwPartitionCount;
  DWORD dwMountCount;
};
using PSTOREINFO = STOREINFO*;

struct PARTINFO {
  DWORD cbSize;  // sizeof(PARTINFO), set by the caller
  WCHAR szPartitionName[PARTITIONNAMESIZE];
  WCHAR szFileSys[FILESYSNAMESIZE];
  WCHAR szVolumeName[VOLUMENAMESIZE];  // the folder the volume is mounted at ("\Hard Disk")
  SECTORNUM snNumSectors;
  FILETIME ftCreated;
  FILETIME ftLastModified;
  DWORD dwAttributes;
  BYTE bPartType;
};
using PPARTINFO = PARTINFO*;

constexpr DWORD PARTITION_ATTRIBUTE_MOUNTED = 0x4;

// Object ids: the top 8 bits number the volume that holds the object (0 for
// the root file system), so two objects lie on the same volume exactly when
// these bits agree.
constexpr DWORD kObjectIdVolumeShift = 24;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwOID;
  WCHAR cFileName[MAX_PATH];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
  DWORD dwOID;
};

// ---- Storage manager (bound by name from "coredll.dll") ----------------------
// Store and partition handles are closed with CloseHandle; search handles
// with their FindClose* function.
HANDLE OpenStore(LPCWSTR deviceName);
BOOL GetStoreInfo(HANDLE store, PSTOREINFO info);
// Dismounts every volume of the store.
BOOL DismountStore(HANDLE store);
// Removes every partition (and its files); the store must be dismounted.
BOOL FormatStore(HANDLE store);
HANDLE FindFirstStore(PSTOREINFO info);
BOOL FindNextStore(HANDLE search, PSTOREINFO info);
BOOL FindCloseStore(HANDLE search);
// INVALID_HANDLE_VALUE when the store holds no partition.
HANDLE FindFirstPartition(HANDLE store, PPARTINFO info);
BOOL FindNextPartition(HANDLE search, PPARTINFO info);
BOOL FindClosePartition(HANDLE search);
// Creates and mounts a partition; fails when the name is taken or the
// sectors are not free.
BOOL CreatePartitionEx(HANDLE store, LPCWSTR partitionName, BYTE partitionType, SECTORNUM sectors);
HANDLE OpenPartition(HANDLE store, LPCWSTR partitionName);
BOOL DismountPartition(HANDLE partition);
BOOL MountPartition(HANDLE partition);

// ---- FAT formatting utility (bound by name from "fatutil.dll") ------------------
struct FORMAT_OPTIONS {
  DWORD dwClusSize;
  DWORD dwRootEntries;
  DWORD dwFatVersion;
  DWORD dwNumFats;
  DWORD dwFlags;
};
// The target's block: the options, then two 32-bit callback slots (progress
// and message) and seven reserved words, all zero here.
struct FORMAT_PARAMS {
  DWORD cbSize;
  FORMAT_OPTIONS fo;
  DWORD dwCallbackSlots[2];
  DWORD dwReserved[7];
};
using PFORMAT_PARAMS = FORMAT_PARAMS*;
// Formats the volume of a dismounted partition (empties it). Returns
// ERROR_SUCCESS or a CE error code.
DWORD FormatVolumeEx(HANDLE partition, PFORMAT_PARAMS params);

// ---- Libraries bound by name ------------------------------------------------------
using HMODULE = HINSTANCE;
using FARPROC = void (*)();
// "coredll.dll" and "fatutil.dll" (without regard to case); others fail
// with ERROR_FILE_NOT_FOUND.
HMODULE LoadLibraryW(LPCWSTR name);
// The library's function of that name; null with ERROR_PROC_NOT_FOUND for
// a name the library does not export.
FARPROC GetProcAddressW(HMODULE library, LPCWSTR name);
BOOL FreeLibrary(HMODULE library);
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;  // the end of a store or partition search

// ---- Files and directories ------------------------------------------------------------
// Bytes of the volume holding `directory`; null outputs are skipped.
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* totalBytes,
                         ULARGE_INTEGER* totalFree);
// `pattern` is a path whose last component may hold '*' and '?' (matched
// without regard to case); without wildcards it names one entry, a volume
// folder included. cFileName is the entry's own name; entries come in a
// fixed order. Nothing matching in an existing directory:
// INVALID_HANDLE_VALUE with ERROR_NO_MORE_FILES (as from FindNextFileW at
// the end); a missing directory: ERROR_PATH_NOT_FOUND. An entry that is
// there but cannot be reached or described (a damaged entry, a name the
// file system cannot hold) fails the call with ERROR_CANT_ACCESS_FILE, with
// only its name, as near as it can be spelt, in cFileName; FindNextFileW
// then goes on with the entry after it (a failed FindFirstFileW opens no
// search).
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE search);
// ERROR_ALREADY_EXISTS when the path names an existing entry.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
// FILE_ATTRIBUTE_DIRECTORY is ignored; FILE_ATTRIBUTE_NORMAL alone clears
// the others.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
// Null arguments are skipped.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);

static_assert(sizeof(FILETIME) == 8);
static_assert(sizeof(STORAGEDEVICEINFO) == 80);
static_assert(sizeof(STOREINFO) == 240);
static_assert(offsetof(STOREINFO, snNumSectors) == 176);
static_assert(offsetof(STOREINFO, snBiggestPartCreatable) == 200);
static_assert(offsetof(STOREINFO, dwPartitionCount) == 228);
static_assert(sizeof(PARTINFO) == 296);
static_assert(offsetof(PARTINFO, szPartitionName) == 4);
static_assert(offsetof(PARTINFO, szVolumeName) == 132);
static_assert(offsetof(PARTINFO, snNumSectors) == 264);
static_assert(offsetof(PARTINFO, bPartType) == 292);
static_assert(sizeof(WIN32_FIND_DATAW) == 560);
static_assert(offsetof(WIN32_FIND_DATAW, ftCreationTime) == 4);
static_assert(offsetof(WIN32_FIND_DATAW, nFileSizeHigh) == 28);
static_assert(offsetof(WIN32_FIND_DATAW, dwOID) == 36);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 40);
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 56);
static_assert(sizeof(FORMAT_PARAMS) == 60);
