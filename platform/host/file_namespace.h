// The module's file namespace: CE paths ("\USB HD\IMAGES\nk.bin") over a
// host folder (the module's files/ directory), with an optional second host
// folder shown as "\USB HD" in place of files/USB HD.
//
// Names. A path is absolute and '\'-separated, at most MAX_PATH - 1
// characters (else ERROR_FILENAME_EXCED_RANGE). One trailing '\' is allowed;
// "\" is the root. Refused with ERROR_INVALID_NAME: a relative path, an empty
// or "." component, and a component holding NUL, a control character, '/',
// ':' (drives and devices), or one of * ? " < > |, or an unpaired surrogate.
// A ".." component is refused with ERROR_ACCESS_DENIED wherever it stands.
//
// Resolution. Each component matches the host entries of its directory
// without regard to case (ASCII and Latin-1 folding). An exact match wins;
// otherwise, when several host entries fold to the same name, the first in
// byte order of their host names. A missing final component keeps the name
// as given (so CREATE_* makes it with that spelling); a missing directory
// on the way is ERROR_PATH_NOT_FOUND. Host names that are not UTF-8 are
// never matched.
//
// Containment. Every directory is opened from its parent's descriptor with
// openat(O_DIRECTORY | O_NOFOLLOW) and the final component is opened with
// O_NOFOLLOW, so a link swapped in after the check makes the call fail, it
// never leads outside. Links are followed by this class, not the host: a
// relative target is walked component by component on the same stack of
// directory descriptors (its ".." steps back up that stack; a ".." above
// the root is an escape), and an absolute target must lie under the
// canonical path of the root or the USB folder, from where it is walked
// the same way. Target components match exactly (they are host names). A
// target that leaves the namespace, or more than 40 links in one path, is
// ERROR_ACCESS_DENIED.
//
// All members are thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"

namespace nimbrel::host {

// An owned host file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

class FileNamespace {
 public:
  // Opens the namespace over the host folder `root`, with `usb` (empty for
  // none) shown as "\USB HD". Returns null and sets *error to the CE error
  // code when a folder cannot be opened.
  static std::unique_ptr<FileNamespace> Open(const std::string& root, const std::string& usb, DWORD* error);

  // Opens the regular file at `path` with open(2) access and creation flags
  // (O_RDONLY / O_WRONLY / O_RDWR, O_CREAT, O_EXCL, O_TRUNC); new files get
  // `mode`. *existed tells whether the file was there before. A directory,
  // or anything that is not a regular file, is ERROR_ACCESS_DENIED; so is
  // asking for write access to a file without write permission bits (the
  // read-only attribute), even for a privileged host user. O_EXCL on an
  // existing file is ERROR_FILE_EXISTS; without O_CREAT a missing file is
  // ERROR_FILE_NOT_FOUND. Returns ERROR_SUCCESS or the CE error code.
  // *host_path (when given) receives the file's canonical host path when
  // the path led to it through no link, else "" (ask /proc/self/fd).
  DWORD OpenFile(std::u16string_view path, int flags, mode_t mode, UniqueFd* fd, bool* existed,
                 std::string* host_path = nullptr) const;

  // FILE_ATTRIBUTE_DIRECTORY for a directory, FILE_ATTRIBUTE_READONLY when
  // no write permission bit is set, FILE_ATTRIBUTE_NORMAL when neither.
  DWORD GetAttributes(std::u16string_view path, DWORD* attributes) const;

  // One entry of a folder listing.
  struct FolderEntry {
    std::u16string name;
    bool directory = false;
  };

  // Lists the folder at `path` ("\" for the root), in no particular order:
  // the regular files and folders a path through this namespace reaches,
  // each under its host name. Links count as what they lead to and are left
  // out when they leave the namespace or lead nowhere; so are names that are
  // not UTF-8 or that a CE path cannot spell, and anything that is neither a
  // file nor a folder. At the root, a shown USB folder stands in for the
  // module's own "USB HD". A path that names no folder (missing, or a
  // file) is ERROR_PATH_NOT_FOUND. Returns ERROR_SUCCESS or the CE error code; *entries
  // is filled only on success.
  DWORD ListFolder(std::u16string_view path, std::vector<FolderEntry>* entries) const;

  // What Delete removed: the size of the regular file (0 for a link) and
  // the canonical host path of the folder it lay in.
  struct Removed {
    uint64_t bytes = 0;
    std::string folder;
  };
  // Removes a file (a link at the final component is removed itself, not
  // its target). A directory or a read-only file is ERROR_ACCESS_DENIED.
  DWORD Delete(std::u16string_view path, Removed* removed = nullptr) const;

  // Renames the file `from` to `to` in one step (links at either final
  // component are taken as themselves). Without `replace`, an existing
  // `to` is ERROR_ALREADY_EXISTS; with it, `to` must exist
  // (ERROR_FILE_NOT_FOUND) and be a file that may be written, else
  // ERROR_ACCESS_DENIED, and it is replaced. `from` must be a regular file.
  DWORD Rename(std::u16string_view from, std::u16string_view to, bool replace) const;

  // Top-level folders for which `hidden` returns true (given the CE name)
  // are neither reached nor listed: the volumes that are not mounted. A
  // path through one is ERROR_PATH_NOT_FOUND. Set before the namespace is
  // used from other threads.
  void SetHiddenFolders(std::function<bool(std::u16string_view name)> hidden);

  // An O_PATH descriptor of the existing entry at `path` (links followed as
  // OpenFile follows them; "\" is the root). ERROR_FILE_NOT_FOUND when it
  // is missing.
  DWORD OpenPath(std::u16string_view path, UniqueFd* fd) const;

  // The entries of the directory at `path`, in byte order of their host
  // names; "." and "..", hidden folders and names that are not UTF-8 are
  // left out. *dir receives the directory's descriptor. ERROR_PATH_NOT_FOUND
  // when `path` is not a directory.
  struct ListedEntry {
    std::u16string name;
    std::string host_name;
  };
  // When `unspellable` is given, it receives the host names left out for
  // not being UTF-8 or for holding what no CE path can spell.
  DWORD List(std::u16string_view path, UniqueFd* dir, std::vector<ListedEntry>* entries,
             std::vector<std::string>* unspellable = nullptr) const;

  // The lstat of the entry `host_name` of a listed directory, where it lies.
  // *elsewhere is true for a link and for the shown USB folder, which only
  // OpenListed reaches (*st is then not set).
  DWORD StatListed(const UniqueFd& dir, const ListedEntry& entry, struct stat* st, bool* elsewhere) const;

  // An O_PATH descriptor of the entry `host_name` of a listed directory.
  // A link is followed as OpenPath follows it, from `path` (the entry's CE
  // path); anything else is opened where it lies, whatever the length of
  // its CE path.
  DWORD OpenListed(const UniqueFd& dir, const ListedEntry& entry, std::u16string_view path, UniqueFd* fd) const;

  // ERROR_ALREADY_EXISTS when the path names an existing entry.
  DWORD CreateDirectory(std::u16string_view path) const;

 private:
  struct Location;

  FileNamespace(UniqueFd root, std::string root_real, UniqueFd usb, std::string usb_real);
  // `merge_folders`: the folders on the way may be opened in one step
  // when they are all there under their exact names, through no link.
  DWORD Resolve(std::u16string_view path, bool follow_final_link, Location* out, bool merge_folders = true) const;

  UniqueFd root_;
  std::string root_real_;
  UniqueFd usb_;  // invalid when no USB folder is shown
  std::string usb_real_;
  std::function<bool(std::u16string_view)> hidden_;
};

// What the host knows, beyond ERROR_CANT_ACCESS_FILE, of the last entry a
// search on this thread could not describe: its CE path and, for a symbolic
// link, "it is a symbolic link to TARGET, ..."; an empty note otherwise.
struct UnreachableEntryNote {
  std::u16string path;
  std::string text;
};
const UnreachableEntryNote& LastUnreachableEntry();

}  // namespace nimbrel::host
