// File-system images.
//
//   header     344 bytes: magic, version 2, size 344, fixed words, flags (bit 0:
//              the profile asks for TFAT), the profile's folder, the STOREINFO
//   then per partition:
//     record   296 bytes: its PARTINFO, the first word holding the volume's
//              used bytes
//     entries  560 bytes each (WIN32_FIND_DATAW with the full path in the
//              name), a file's followed by its content; the volume folder
//              first, then the tree depth first
//
// The storage manager and the FAT formatting utility are bound by name for
// every call. Beyond the format itself, both operations refuse what would
// hurt the module: an image file that lies on a volume of the store, an
// image whose header is not one, names without their terminator, and
// entries that would land outside their volume.
#include "src/common/file_system_image.h"

#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "ce/windows.h"
#include "src/common/failure_reason.h"

namespace {

constexpr DWORD kImageMagic = 0x4B585348;
constexpr DWORD kImageVersion = 2;
constexpr DWORD kHeaderBytes = 344;
constexpr DWORD kHeaderFlagsOffset = 32;
constexpr DWORD kHeaderFolderOffset = 36;
constexpr DWORD kHeaderFolderReadBytes = 32;
constexpr DWORD kHeaderStoreOffset = 100;
constexpr DWORD kHeaderFlagTfat = 0x1;
constexpr DWORD kPartitionRecordBytes = sizeof(PARTINFO);
constexpr DWORD kEntryBytes = sizeof(WIN32_FIND_DATAW);
// File contents are copied through one buffer of this size for the whole
// backup or restore: most files take one read and one write.
constexpr DWORD kPieceBytes = 1 << 20;
constexpr SECTORNUM kRestOfStore = ~SECTORNUM{0};
constexpr WCHAR kCoredll[] = u"coredll.dll";
constexpr WCHAR kFatutil[] = u"fatutil.dll";

// ---- Binding by name ----------------------------------------------------------

template <typename Function>
struct Bound;

// Loads the library, looks the function up, calls it and frees the library;
// a function that cannot be bound gives `failed`.
template <typename Result, typename... Params>
struct Bound<Result (*)(Params...)> {
  static Result Call(const WCHAR* library, const WCHAR* name, Result failed, Params... args) {
    HMODULE module = LoadLibraryW(library);
    if (module == nullptr) return failed;
    auto function = reinterpret_cast<Result (*)(Params...)>(GetProcAddressW(module, name));
    const Result result = function != nullptr ? function(args...) : failed;
    FreeLibrary(module);
    return result;
  }
};

HANDLE SmOpenStore(LPCWSTR device) {
  return Bound<decltype(&OpenStore)>::Call(kCoredll, u"OpenStore", INVALID_HANDLE_VALUE, device);
}
BOOL SmGetStoreInfo(HANDLE store, PSTOREINFO info) {
  return Bound<decltype(&GetStoreInfo)>::Call(kCoredll, u"GetStoreInfo", FALSE, store, info);
}
BOOL SmDismountStore(HANDLE store) {
  return Bound<decltype(&DismountStore)>::Call(kCoredll, u"DismountStore", FALSE, store);
}
BOOL SmFormatStore(HANDLE store) { return Bound<decltype(&FormatStore)>::Call(kCoredll, u"FormatStore", FALSE, store); }
HANDLE SmFindFirstStore(PSTOREINFO info) {
  return Bound<decltype(&FindFirstStore)>::Call(kCoredll, u"FindFirstStore", INVALID_HANDLE_VALUE, info);
}
BOOL SmFindNextStore(HANDLE search, PSTOREINFO info) {
  return Bound<decltype(&FindNextStore)>::Call(kCoredll, u"FindNextStore", FALSE, search, info);
}
BOOL SmFindCloseStore(HANDLE search) {
  return Bound<decltype(&FindCloseStore)>::Call(kCoredll, u"FindCloseStore", FALSE, search);
}
HANDLE SmFindFirstPartition(HANDLE store, PPARTINFO info) {
  return Bound<decltype(&FindFirstPartition)>::Call(kCoredll, u"FindFirstPartition", INVALID_HANDLE_VALUE, store,
                                                    info);
}
BOOL SmFindNextPartition(HANDLE search, PPARTINFO info) {
  return Bound<decltype(&FindNextPartition)>::Call(kCoredll, u"FindNextPartition", FALSE, search, info);
}
BOOL SmFindClosePartition(HANDLE search) {
  return Bound<decltype(&FindClosePartition)>::Call(kCoredll, u"FindClosePartition", FALSE, search);
}
BOOL SmCreatePartitionEx(HANDLE store, LPCWSTR name, BYTE type, SECTORNUM sectors) {
  return Bound<decltype(&CreatePartitionEx)>::Call(kCoredll, u"CreatePartitionEx", FALSE, store, name, type, sectors);
}
HANDLE SmOpenPartition(HANDLE store, LPCWSTR name) {
  return Bound<decltype(&OpenPartition)>::Call(kCoredll, u"OpenPartition", INVALID_HANDLE_VALUE, store, name);
}
BOOL SmDismountPartition(HANDLE partition) {
  return Bound<decltype(&DismountPartition)>::Call(kCoredll, u"DismountPartition", FALSE, partition);
}
BOOL SmMountPartition(HANDLE partition) {
  return Bound<decltype(&MountPartition)>::Call(kCoredll, u"MountPartition", FALSE, partition);
}

// ---- Little helpers --------------------------------------------------------------

void StoreWord(BYTE* at, DWORD value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

DWORD LoadWord(const BYTE* at) {
  return DWORD{at[0]} | DWORD{at[1]} << 8 | DWORD{at[2]} << 16 | DWORD{at[3]} << 24;
}

BOOL WriteAll(HANDLE file, const void* data, DWORD bytes) {
  DWORD written = 0;
  return WriteFile(file, data, bytes, &written, nullptr) && written == bytes;
}

// Reads up to `bytes`; *got tells how many came.
BOOL ReadSome(HANDLE file, void* data, DWORD bytes, DWORD* got) {
  *got = 0;
  return ReadFile(file, data, bytes, got, nullptr);
}

BOOL ReadAll(HANDLE file, void* data, DWORD bytes) {
  DWORD got = 0;
  return ReadSome(file, data, bytes, &got) && got == bytes;
}

// Copies `size` bytes from one file's position to the other's through
// `piece` (kPieceBytes); FALSE when a piece cannot be read or written whole.
BOOL CopyContent(HANDLE from, HANDLE to, DWORD size, BYTE* piece) {
  BOOL ok = TRUE;
  for (DWORD done = 0; ok && done < size; done += kPieceBytes) {
    const DWORD bytes = size - done < kPieceBytes ? size - done : kPieceBytes;
    ok = ReadAll(from, piece, bytes) && WriteAll(to, piece, bytes);
  }
  return ok;
}

// The copy buffer of one backup or restore; get() is null when it could
// not be had.
class PieceBuffer {
 public:
  PieceBuffer() : bytes_(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, kPieceBytes))) {}
  ~PieceBuffer() {
    if (bytes_ != nullptr) LocalFree(bytes_);
  }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  BYTE* get() const { return bytes_; }

 private:
  BYTE* bytes_;
};

BOOL HoldsTerminator(const WCHAR* field, size_t characters) {
  for (size_t i = 0; i < characters; ++i) {
    if (field[i] == u'\0') return TRUE;
  }
  return FALSE;
}

// The volume number an object id carries.
DWORD VolumeOfObject(DWORD oid) { return oid >> kObjectIdVolumeShift; }

// True (refuse) when the image file lies on a mounted volume of the store,
// or when that cannot be told.
BOOL ImageOnStore(HANDLE file, HANDLE store) {
  BY_HANDLE_FILE_INFORMATION image = {};
  if (!GetFileInformationByHandle(file, &image)) return TRUE;
  if (VolumeOfObject(image.dwOID) == 0) return FALSE;
  PARTINFO partition = {};
  partition.cbSize = sizeof(PARTINFO);
  HANDLE search = SmFindFirstPartition(store, &partition);
  if (search == INVALID_HANDLE_VALUE) return FALSE;
  BOOL on_store = FALSE;
  do {
    WIN32_FIND_DATAW folder = {};
    if (!HoldsTerminator(partition.szVolumeName, VOLUMENAMESIZE)) continue;
    HANDLE found = FindFirstFileW(partition.szVolumeName, &folder);
    if (found == INVALID_HANDLE_VALUE) continue;
    FindClose(found);
    on_store = VolumeOfObject(folder.dwOID) == VolumeOfObject(image.dwOID);
  } while (!on_store && SmFindNextPartition(search, &partition));
  SmFindClosePartition(search);
  return on_store;
}

// ---- Backup ---------------------------------------------------------------------

// Names an entry that cannot be backed up, and fails.
BOOL CannotBackUp(LPCWSTR path, LPCWSTR reason, DWORD error = ERROR_SUCCESS) {
  if (error != ERROR_SUCCESS) {
    NKDbgPrintfW(u"ERROR: BackupFileSystem: %s: %s (error %u)\r\n", path, reason, error);
  } else {
    NKDbgPrintfW(u"ERROR: BackupFileSystem: %s: %s\r\n", path, reason);
  }
  return SetFailureReason(error != ERROR_SUCCESS ? error : ERROR_CANT_ACCESS_FILE, u"%s: %s", path, reason);
}

// The record promises size-low bytes of content; a file of 4 GiB or more
// cannot keep that promise.
BOOL FitsItsRecord(const WIN32_FIND_DATAW* entry) {
  return (entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || entry->nFileSizeHigh == 0 ||
         CannotBackUp(entry->cFileName, u"a file of 4 GiB or more");
}

BOOL WriteEntry(const WIN32_FIND_DATAW* entry, HANDLE file, BYTE* piece) {
  if (!FitsItsRecord(entry)) return FALSE;
  const BOOL directory = (entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  HANDLE source = INVALID_HANDLE_VALUE;
  if (!directory) {
    source = CreateFileW(entry->cFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (source == INVALID_HANDLE_VALUE) return CannotBackUp(entry->cFileName, u"cannot be read", GetLastError());
  }
  BOOL ok = WriteAll(file, entry, kEntryBytes);
  if (directory) return ok;
  DWORD high = 0;
  const DWORD size = GetFileSize(source, &high);
  if (ok && (size != entry->nFileSizeLow || high != 0 || (size == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS))) {
    ok = CannotBackUp(entry->cFileName, u"changed while it was backed up");
  }
  ok = ok && CopyContent(source, file, size, piece);
  CloseHandle(source);
  return ok;
}

// A search that fails names the folder, or the entry it could not reach.
BOOL ListingFailed(LPCWSTR folder, const WIN32_FIND_DATAW& item, DWORD error) {
  if (error != ERROR_CANT_ACCESS_FILE) return CannotBackUp(folder, u"cannot be listed", error);
  NKDbgPrintfW(u"ERROR: BackupFileSystem: %s\\%s: cannot be reached (a damaged entry, or a name the module cannot "
               u"hold)\r\n",
               folder, item.cFileName);
  return SetFailureReason(error, u"%s\\%s cannot be reached", folder, item.cFileName);
}

// A backup walks each folder once: a link back into the tree would make
// the walk endless, so a folder met a second time fails the backup, and so
// does a tree more folders deep than a thread's stack is meant to carry.
constexpr int kMaxFolderDepth = 64;

struct TreeWalk {
  // Object id, creation and last-write time of each folder written.
  std::set<std::tuple<DWORD, ULONGLONG, ULONGLONG>> folders;
  BYTE* piece = nullptr;  // the copy buffer
  // The bytes of the files met, as the restore measures them against the
  // partition. A walk without an image file only adds them up.
  ULONGLONG fileBytes = 0;
};

ULONGLONG Ticks(const FILETIME& time) { return ULONGLONG{time.dwHighDateTime} << 32 | time.dwLowDateTime; }

BOOL WriteTree(WIN32_FIND_DATAW* entry, HANDLE file, TreeWalk* walk, int depth) {
  if ((entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (depth > kMaxFolderDepth) return CannotBackUp(entry->cFileName, u"too many folders deep");
    if (!walk->folders.emplace(entry->dwOID, Ticks(entry->ftCreationTime), Ticks(entry->ftLastWriteTime)).second) {
      return CannotBackUp(entry->cFileName, u"a folder met twice (a link back into the tree)");
    }
  }
  if (!(file != nullptr ? WriteEntry(entry, file, walk->piece) : FitsItsRecord(entry))) return FALSE;
  if ((entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    walk->fileBytes += entry->nFileSizeLow;
    return TRUE;
  }
  WCHAR pattern[MAX_PATH];
  if (_snwprintf(pattern, MAX_PATH, u"%s\\*", entry->cFileName) < 0) {
    return CannotBackUp(entry->cFileName, u"a path too long for its contents");
  }
  WIN32_FIND_DATAW item = {};
  HANDLE search = FindFirstFileW(pattern, &item);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND || ListingFailed(entry->cFileName, item, error);
  }
  BOOL ok = TRUE;
  while (ok) {
    WCHAR child[MAX_PATH];
    ok = _snwprintf(child, MAX_PATH, u"%s\\%s", entry->cFileName, item.cFileName) >= 0 ||
         CannotBackUp(entry->cFileName, u"holds a path too long");
    if (ok) {
      wcscpy(item.cFileName, child);
      ok = WriteTree(&item, file, walk, depth + 1);
    }
    if (ok && !FindNextFileW(search, &item)) {
      const DWORD error = GetLastError();
      ok = error == ERROR_NO_MORE_FILES || ListingFailed(entry->cFileName, item, error);
      break;
    }
  }
  FindClose(search);
  return ok;
}

// Fills the header's profile fields from the registry.
BOOL ReadProfile(LPCWSTR profile, BYTE* header) {
  WCHAR path[MAX_PATH];
  if (_snwprintf(path, MAX_PATH, u"System\\StorageManager\\Profiles\\%s", profile) < 0) return FALSE;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return SetFailureReason(ERROR_FILE_NOT_FOUND, u"the registry has no storage profile HKLM\\%s (its Folder names the volume)",
                            path);
  }
  BYTE folder[kHeaderFolderReadBytes] = {};
  DWORD type = 0;
  DWORD bytes = sizeof folder;
  if (RegQueryValueExW(key, u"Folder", nullptr, &type, folder, &bytes) == ERROR_SUCCESS) {
    std::memcpy(header + kHeaderFolderOffset, folder, bytes);
  }
  RegCloseKey(key);
  if (_snwprintf(path, MAX_PATH, u"System\\StorageManager\\Profiles\\%s\\FATFS", profile) < 0) return FALSE;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    DWORD tfat = 0;
    bytes = sizeof tfat;
    if (RegQueryValueExW(key, u"FormatTfat", nullptr, &type, reinterpret_cast<BYTE*>(&tfat), &bytes) == ERROR_SUCCESS &&
        bytes == sizeof tfat && tfat != 0) {
      StoreWord(header + kHeaderFlagsOffset, kHeaderFlagTfat);
    }
    RegCloseKey(key);
  }
  return TRUE;
}

// The restore refuses a volume whose files do not fit its partition of
// `sectors`, so the backup fails too.
BOOL CheckFilesFit(const PARTINFO& partition, SECTORNUM sectors, const STOREINFO& info, ULONGLONG fileBytes) {
  const ULONGLONG bytesPerSector = info.dwBytesPerSector;
  if (bytesPerSector == 0 || sectors > ~ULONGLONG{0} / bytesPerSector || fileBytes <= sectors * bytesPerSector) {
    return TRUE;
  }
  WCHAR reason[kFailureTextChars];
  _snwprintf(reason, kFailureTextChars, u"its files take %llu bytes, more than partition %s holds (%llu bytes)",
             fileBytes, partition.szPartitionName, sectors * bytesPerSector);
  return CannotBackUp(partition.szVolumeName, reason);
}

// Writes every partition of the store; the number written. With `file`
// null, only measures the files of each volume the storage manager counts
// as full (it may hold more than its partition) against its partition, so
// that such a backup fails before it writes anything. Below full, only a
// file reached twice through links can take the files past the partition:
// the writing walk checks that at the end of the volume. File contents are
// copied through `piece`.
DWORD WritePartitions(HANDLE store, const STOREINFO& info, HANDLE file, BYTE* piece, BOOL* ok) {
  PARTINFO partition = {};
  partition.cbSize = sizeof(PARTINFO);
  HANDLE search = SmFindFirstPartition(store, &partition);
  if (search == INVALID_HANDLE_VALUE) {
    *ok = FALSE;
    return 0;
  }
  DWORD count = 0;
  *ok = TRUE;
  do {
    ++count;
    if (!HoldsTerminator(partition.szVolumeName, VOLUMENAMESIZE) ||
        !HoldsTerminator(partition.szPartitionName, PARTITIONNAMESIZE)) {
      *ok = FALSE;
      break;
    }
    const SECTORNUM sectors = partition.snNumSectors;
    ULARGE_INTEGER free = {}, total = {};
    if (!GetDiskFreeSpaceExW(partition.szVolumeName, nullptr, &total, &free)) {
      *ok = FALSE;
      break;
    }
    if (file == nullptr && free.QuadPart != 0) continue;
    if (file != nullptr) {
      if (count == info.dwPartitionCount && info.snBiggestPartCreatable == 0) partition.snNumSectors = kRestOfStore;
      partition.cbSize = static_cast<DWORD>(total.QuadPart - free.QuadPart);
      if (!WriteAll(file, &partition, kPartitionRecordBytes)) {
        *ok = FALSE;
        break;
      }
    }
    WIN32_FIND_DATAW folder = {};
    HANDLE found = FindFirstFileW(partition.szVolumeName, &folder);
    if (found == INVALID_HANDLE_VALUE) {
      *ok = FALSE;
      break;
    }
    FindClose(found);
    std::memset(folder.cFileName, 0, sizeof folder.cFileName);
    wcscpy(folder.cFileName, partition.szVolumeName);
    TreeWalk walk;
    walk.piece = piece;
    if (!WriteTree(&folder, file, &walk, 0) || !CheckFilesFit(partition, sectors, info, walk.fileBytes)) {
      *ok = FALSE;
      break;
    }
    partition.cbSize = sizeof(PARTINFO);
  } while (SmFindNextPartition(search, &partition));
  SmFindClosePartition(search);
  return count;
}

// ---- Restore --------------------------------------------------------------------

// Opens the first store whose device name equals `device` exactly.
HANDLE OpenStoreByDevice(LPCWSTR device) {
  STOREINFO info = {};
  info.cbSize = sizeof(STOREINFO);
  HANDLE search = SmFindFirstStore(&info);
  if (search == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  HANDLE store = INVALID_HANDLE_VALUE;
  do {
    if (HoldsTerminator(info.szDeviceName, DEVICENAMESIZE) && wcscmp(info.szDeviceName, device) == 0) {
      store = SmOpenStore(info.szDeviceName);
      break;
    }
  } while (SmFindNextStore(search, &info));
  SmFindCloseStore(search);
  return store;
}

// The volume the storage manager mounts the partition at now, and its sectors.
BOOL CurrentVolume(HANDLE store, const WCHAR* partition_name, WCHAR (&volume)[VOLUMENAMESIZE], SECTORNUM* sectors) {
  PARTINFO partition = {};
  partition.cbSize = sizeof(PARTINFO);
  HANDLE search = SmFindFirstPartition(store, &partition);
  if (search == INVALID_HANDLE_VALUE) return FALSE;
  BOOL found = FALSE;
  do {
    found = HoldsTerminator(partition.szPartitionName, PARTITIONNAMESIZE) &&
            HoldsTerminator(partition.szVolumeName, VOLUMENAMESIZE) &&
            _wcsicmp(partition.szPartitionName, partition_name) == 0;
  } while (!found && SmFindNextPartition(search, &partition));
  SmFindClosePartition(search);
  if (found) {
    wcscpy(volume, partition.szVolumeName);
    *sectors = partition.snNumSectors;
  }
  return found;
}

BOOL FormatPartitionVolume(HANDLE partition) {
  HMODULE fatutil = LoadLibraryW(kFatutil);
  if (fatutil == nullptr) return FALSE;
  auto format = reinterpret_cast<decltype(&FormatVolumeEx)>(GetProcAddressW(fatutil, u"FormatVolumeEx"));
  BOOL ok = format != nullptr && SmDismountPartition(partition);
  if (ok) {
    FORMAT_PARAMS params = {};
    params.cbSize = sizeof(FORMAT_PARAMS);
    params.fo.dwClusSize = 4096;
    params.fo.dwRootEntries = 512;
    params.fo.dwFatVersion = 32;
    params.fo.dwNumFats = 2;
    params.fo.dwFlags = 0x12;
    ok = format(partition, &params) == 0;
    // The volume is mounted again whatever the format did, so a failed
    // restore never leaves it out of the namespace.
    ok = SmMountPartition(partition) && ok;
  }
  FreeLibrary(fatutil);
  return ok;
}

BOOL RestoreFile(const WIN32_FIND_DATAW& entry, HANDLE file, BYTE* piece) {
  HANDLE target = CreateFileW(entry.cFileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, entry.dwFileAttributes, nullptr);
  if (target == INVALID_HANDLE_VALUE) return FALSE;
  BOOL ok = CopyContent(file, target, entry.nFileSizeLow, piece);
  ok = ok && SetFileTime(target, &entry.ftCreationTime, &entry.ftLastAccessTime, &entry.ftLastWriteTime);
  CloseHandle(target);
  return ok;
}

enum class EntryRead { kEntry, kEnd, kBad };

// Reads the next entry of `volume`'s part of the image. kEnd at the end of
// the file, or with the file pointer moved back before a record that is not
// the volume's (the next partition's); kBad for a record cut short, a name
// without terminator, or a path that could leave its volume or that no
// file of the module can have.
EntryRead ReadVolumeEntry(const WCHAR* volume, HANDLE file, WIN32_FIND_DATAW* entry) {
  DWORD got = 0;
  if (!ReadSome(file, entry, kEntryBytes, &got)) return EntryRead::kBad;
  if (got == 0) return EntryRead::kEnd;
  if (got != kEntryBytes || !HoldsTerminator(entry->cFileName, MAX_PATH)) {
    SetFailureReason(ERROR_BAD_FORMAT, u"file-system image entry cut short or its name unterminated");
    return EntryRead::kBad;
  }
  if (!FsImagePathInVolume(entry->cFileName, volume)) {
    LONG back_high = -1;
    const BOOL moved = SetFilePointer(file, -static_cast<LONG>(kEntryBytes), &back_high, FILE_CURRENT) !=
                           INVALID_SET_FILE_POINTER ||
                       GetLastError() == ERROR_SUCCESS;
    return moved ? EntryRead::kEnd : EntryRead::kBad;
  }
  if (FsImagePathHasDotComponent(entry->cFileName) || FsImagePathHasBadName(entry->cFileName)) {
    SetFailureReason(ERROR_BAD_FORMAT, u"file-system image path %s has a name the module cannot hold",
                     entry->cFileName);
    return EntryRead::kBad;
  }
  return EntryRead::kEntry;
}

BOOL RestoreVolumeEntries(const WCHAR* volume, HANDLE file, BYTE* piece) {
  while (true) {
    WIN32_FIND_DATAW entry;
    const EntryRead read = ReadVolumeEntry(volume, file, &entry);
    if (read != EntryRead::kEntry) return read == EntryRead::kEnd;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      if (!RestoreFile(entry, file, piece)) return FALSE;
      continue;
    }
    if (CreateDirectoryW(entry.cFileName, nullptr)) {
      if (!SetFileAttributesW(entry.cFileName, entry.dwFileAttributes)) return FALSE;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return FALSE;
    }
  }
}

// ---- Checking the whole image before anything is changed -------------------

BOOL FilePosition(HANDLE file, ULONGLONG* position) {
  LONG high = 0;
  const DWORD low = SetFilePointer(file, 0, &high, FILE_CURRENT);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return FALSE;
  *position = ULONGLONG{static_cast<DWORD>(high)} << 32 | low;
  return TRUE;
}

BOOL SeekTo(HANDLE file, ULONGLONG position) {
  LONG high = static_cast<LONG>(position >> 32);
  const DWORD low = SetFilePointer(file, static_cast<LONG>(position & 0xFFFFFFFF), &high, FILE_BEGIN);
  return low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS;
}

// A path folded for comparisons without regard to case.
std::u16string Folded(const WCHAR* path) {
  std::u16string folded(path);
  for (WCHAR& c : folded) c = towlower(c);
  return folded;
}

// Reads one partition's entries as the restore will, without writing
// anything: the volume folder comes first, every entry lies in a folder
// named before it, no name is both a folder and a file, no file is named
// twice, every file's content is all there, and the files fit in
// `capacity` bytes.
BOOL CheckVolumeEntries(const WCHAR* volume, HANDLE file, ULONGLONG imageEnd, ULONGLONG capacity) {
  WIN32_FIND_DATAW entry;
  if (ReadVolumeEntry(volume, file, &entry) != EntryRead::kEntry ||
      (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || _wcsicmp(entry.cFileName, volume) != 0) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"file-system image partition does not start with its volume folder %s",
                            volume);
  }
  std::set<std::u16string> folders = {Folded(volume)};
  std::set<std::u16string> files;
  ULONGLONG content = 0;
  while (true) {
    const EntryRead read = ReadVolumeEntry(volume, file, &entry);
    if (read != EntryRead::kEntry) return read == EntryRead::kEnd;
    std::u16string path = Folded(entry.cFileName);
    // A name may be a folder or a file, not both.
    const BOOL directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folders.count(path.substr(0, path.rfind(u'\\'))) == 0) {
      return SetFailureReason(ERROR_BAD_FORMAT, u"file-system image entry %s lies in no folder named before it",
                              entry.cFileName);
    }
    if ((directory ? files : folders).count(path) != 0) {
      return SetFailureReason(ERROR_BAD_FORMAT, u"file-system image entry %s is both a folder and a file",
                              entry.cFileName);
    }
    if (directory) {
      folders.insert(std::move(path));
      continue;
    }
    // The module's file system does not tell names apart by case: a second
    // file of the same name would replace the first.
    if (!files.insert(std::move(path)).second) {
      return SetFailureReason(ERROR_BAD_FORMAT, u"file-system image file %s is named twice (names that differ only in "
                              u"case are one name)", entry.cFileName);
    }
    ULONGLONG position = 0;
    content += entry.nFileSizeLow;
    if (entry.nFileSizeHigh != 0 || content > capacity) {
      return SetFailureReason(ERROR_DISK_FULL, u"file-system image files of volume %s do not fit its partition",
                              volume);
    }
    if (!FilePosition(file, &position) || position + entry.nFileSizeLow > imageEnd ||
        !SeekTo(file, position + entry.nFileSizeLow)) {
      return SetFailureReason(ERROR_BAD_FORMAT, u"file-system image file %s is cut short", entry.cFileName);
    }
  }
}

BOOL ReadPartitionRecord(HANDLE file, PARTINFO* record) {
  return ReadAll(file, record, kPartitionRecordBytes) && HoldsTerminator(record->szPartitionName, PARTITIONNAMESIZE) &&
         HoldsTerminator(record->szVolumeName, VOLUMENAMESIZE);
}

// The first pass of the restore, from the partition records on: every
// record and every entry is read and checked as the second pass will take
// it, and every volume's files must fit its partition, before anything of
// the store is changed. Nothing may follow the last partition's entries (it
// would be dropped). The file pointer is put back where it was.
BOOL CheckImage(HANDLE store, DWORD partitions, HANDLE file, BOOL recreatePartitions) {
  ULONGLONG start = 0;
  DWORD size_high = 0;
  const DWORD size_low = GetFileSize(file, &size_high);
  if ((size_low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) || !FilePosition(file, &start)) return FALSE;
  const ULONGLONG image_end = ULONGLONG{size_high} << 32 | size_low;
  STOREINFO current = {};
  current.cbSize = sizeof(STOREINFO);
  BOOL ok = SmGetStoreInfo(store, &current);
  for (DWORD i = 0; ok && i < partitions; ++i) {
    PARTINFO record;
    SECTORNUM sectors = 0;
    ok = ReadPartitionRecord(file, &record) ||
         SetFailureReason(ERROR_BAD_FORMAT, u"file-system image partition record %u cut short or unterminated", i + 1);
    if (ok && recreatePartitions) {
      // The partition is made anew; the rest of the store is at most all of it.
      sectors = record.snNumSectors == kRestOfStore ? current.snNumSectors : record.snNumSectors;
    } else if (ok) {
      WCHAR volume[VOLUMENAMESIZE];
      ok = (CurrentVolume(store, record.szPartitionName, volume, &sectors) &&
            _wcsicmp(volume, record.szVolumeName) == 0) ||
           SetFailureReason(ERROR_BAD_FORMAT,
                            u"file-system image partition %s with volume %s matches no partition of the store",
                            record.szPartitionName, record.szVolumeName);
    }
    const ULONGLONG capacity = current.dwBytesPerSector != 0 && sectors > ~ULONGLONG{0} / current.dwBytesPerSector
                                   ? ~ULONGLONG{0}
                                   : sectors * current.dwBytesPerSector;
    ok = ok && CheckVolumeEntries(record.szVolumeName, file, image_end, capacity);
  }
  ULONGLONG end = 0;
  ok = ok && ((FilePosition(file, &end) && end == image_end) ||
              SetFailureReason(ERROR_BAD_FORMAT, u"file-system image has bytes after its last partition"));
  return SeekTo(file, start) && ok;
}

BOOL RestorePartition(HANDLE store, HANDLE file, BOOL recreatePartitions, BYTE* piece) {
  PARTINFO record;
  if (!ReadPartitionRecord(file, &record)) return FALSE;
  if (recreatePartitions) {
    SECTORNUM sectors = record.snNumSectors;
    if (sectors == kRestOfStore) {
      STOREINFO info = {};
      info.cbSize = sizeof(STOREINFO);
      if (!SmGetStoreInfo(store, &info)) return FALSE;
      sectors = info.snBiggestPartCreatable;
    }
    if (!SmCreatePartitionEx(store, record.szPartitionName, record.bPartType, sectors)) return FALSE;
  }
  HANDLE partition = SmOpenPartition(store, record.szPartitionName);
  if (partition == INVALID_HANDLE_VALUE) return FALSE;
  // The entries go where the partition's volume is mounted, and nowhere
  // else.
  WCHAR volume[VOLUMENAMESIZE];
  SECTORNUM sectors = 0;
  BOOL ok = CurrentVolume(store, record.szPartitionName, volume, &sectors) && _wcsicmp(volume, record.szVolumeName) == 0;
  if (ok && !recreatePartitions) ok = FormatPartitionVolume(partition);
  CloseHandle(partition);
  return ok && RestoreVolumeEntries(record.szVolumeName, file, piece);
}

}  // namespace

BOOL BackupFileSystem(HANDLE file, LPCWSTR device, LPCWSTR profile) {
  BYTE header[kHeaderBytes] = {};
  StoreWord(header + 0, kImageMagic);
  StoreWord(header + 4, kImageVersion);
  StoreWord(header + 8, kHeaderBytes);
  StoreWord(header + 12, 0xFFFFFFFF);
  StoreWord(header + 16, 0xFFFFFFFF);
  StoreWord(header + 24, 0xFFFFFFFF);
  StoreWord(header + 28, 0xFFFFFFFF);
  if (device == nullptr || profile == nullptr || !ReadProfile(profile, header)) return FALSE;
  HANDLE store = SmOpenStore(device);
  if (store == INVALID_HANDLE_VALUE) return FALSE;
  STOREINFO info = {};
  info.cbSize = sizeof(STOREINFO);
  BOOL ok = SmGetStoreInfo(store, &info) &&
            (!ImageOnStore(file, store) ||
             SetFailureReason(ERROR_ACCESS_DENIED, u"the backup file lies on the store it backs up"));
  if (ok) {
    const DWORD measured = WritePartitions(store, info, nullptr, nullptr, &ok);
    ok = ok && measured == info.dwPartitionCount;
  }
  const PieceBuffer piece;
  ok = ok && piece.get() != nullptr;
  if (ok) {
    std::memcpy(header + kHeaderStoreOffset, &info, sizeof info);
    ok = WriteAll(file, header, kHeaderBytes);
  }
  if (ok) {
    const DWORD written = WritePartitions(store, info, file, piece.get(), &ok);
    ok = ok && written == info.dwPartitionCount;
  }
  CloseHandle(store);
  LONG high = 0;
  SetFilePointer(file, 0, &high, FILE_END);
  return ok;
}

BOOL RestoreFileSystem(HANDLE file, LPCWSTR device, BOOL recreatePartitions) {
  if (device == nullptr) return FALSE;
  BYTE header[kHeaderBytes];
  if (!ReadAll(file, header, kHeaderBytes)) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"not a file-system image (shorter than its %u-byte header)",
                            kHeaderBytes);
  }
  STOREINFO stored;
  std::memcpy(&stored, header + kHeaderStoreOffset, sizeof stored);
  if (LoadWord(header) != kImageMagic) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"not a file-system image (magic 0x%08X, not 0x%08X)", LoadWord(header),
                            kImageMagic);
  }
  if (LoadWord(header + 4) != kImageVersion || LoadWord(header + 8) != kHeaderBytes || stored.dwPartitionCount == 0) {
    return SetFailureReason(ERROR_BAD_FORMAT,
                            u"file-system image version %u, header of %u bytes, %u partitions (wanted: version %u, "
                            u"%u bytes, at least one partition)",
                            LoadWord(header + 4), LoadWord(header + 8), stored.dwPartitionCount, kImageVersion,
                            kHeaderBytes);
  }
  HANDLE store = OpenStoreByDevice(device);
  if (store == INVALID_HANDLE_VALUE) return FALSE;
  const PieceBuffer piece;
  BOOL ok = piece.get() != nullptr &&
            (!ImageOnStore(file, store) ||
             SetFailureReason(ERROR_ACCESS_DENIED, u"the image file lies on the store it would restore")) &&
            CheckImage(store, stored.dwPartitionCount, file, recreatePartitions);
  if (ok && recreatePartitions) ok = SmDismountStore(store) && SmFormatStore(store);
  for (DWORD i = 0; ok && i < stored.dwPartitionCount; ++i) {
    ok = RestorePartition(store, file, recreatePartitions, piece.get());
  }
  CloseHandle(store);
  return ok;
}

BOOL FsImagePathInVolume(const WCHAR* path, const WCHAR* volume) {
  const size_t length = wcslen(volume);
  return length > 0 && _wcsnicmp(path, volume, length) == 0 && (path[length] == u'\0' || path[length] == u'\\');
}

BOOL FsImagePathHasBadName(const WCHAR* path) {
  if (path[0] != u'\\') return TRUE;
  for (const WCHAR* at = path; *at != u'\0'; ++at) {
    const WCHAR c = *at;
    if (c == u'\\' && (at[1] == u'\\' || at[1] == u'\0') && at != path) return TRUE;
    if (c < 0x20 || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
        c == u'|') {
      return TRUE;
    }
  }
  return FALSE;
}

BOOL FsImagePathHasDotComponent(const WCHAR* path) {
  for (const WCHAR* at = path; *at != u'\0'; ++at) {
    if (*at != u'\\') continue;
    const WCHAR* name = at + 1;
    const bool dot = name[0] == u'.' && (name[1] == u'\0' || name[1] == u'\\');
    const bool dot_dot = name[0] == u'.' && name[1] == u'.' && (name[2] == u'\0' || name[2] == u'\\');
    if (dot || dot_dot) return TRUE;
  }
  return FALSE;
}
