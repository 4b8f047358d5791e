#include "host/file_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "ce/base_api.h"
#include "ce/wide_string.h"
#include "host/host_error.h"
#include "host/utf_convert.h"

namespace nimbrel::host {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// One directory of a walk: the namespace's own root or USB folder, used
// as it is, or a directory the walk opened and owns.
struct Level {
  int fd = -1;
  UniqueFd owned;
  bool listed = false;  // its read position is no longer at the start

  static Level Borrowed(const UniqueFd& fd) { return Level{fd.get(), UniqueFd(), false}; }
  static Level Owned(UniqueFd fd) {
    const int raw = fd.get();
    return Level{raw, std::move(fd), false};
  }
};

}  // namespace

struct FileNamespace::Location {
  Level dir;         // the directory that holds the final component
  std::string name;  // its host name; empty when the path names `dir` itself
  // The canonical host path of the dir and name, when the walk followed no
  // link (each step opened a real directory by its host name); else empty.
  std::string host_path;
  bool exists = false;
  struct stat st = {};  // of the final entry itself (a link not followed) when it exists
};

namespace {

constexpr int kMaxLinks = 40;
constexpr std::u16string_view kUsbFolderName = u"USB HD";
constexpr std::u16string_view kForbiddenCharacters = u"/:*?\"<>|";

// One step of a walk. Components of the CE path match without regard to
// case; components of a link target are host names and match exactly.
struct Component {
  std::string host;
  std::u16string ce;  // empty for link-target components
  bool fold = false;
};

bool FoldEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (::towlower(a[i]) != ::towlower(b[i])) return false;
  }
  return true;
}

bool NamesUsbFolder(const Component& c) { return c.fold ? FoldEqual(c.ce, kUsbFolderName) : c.host == "USB HD"; }

bool HasWriteBits(const struct stat& st) { return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

// One name of a CE path: ERROR_SUCCESS, or why a path cannot hold it.
DWORD CheckComponentName(std::u16string_view name) {
  if (name == u"..") return ERROR_ACCESS_DENIED;
  if (name.empty() || name == u"." || name.find(u'\\') != std::u16string_view::npos) return ERROR_INVALID_NAME;
  for (const char16_t c : name) {
    if (c < 0x20 || kForbiddenCharacters.find(c) != std::u16string_view::npos) return ERROR_INVALID_NAME;
  }
  return ERROR_SUCCESS;
}

DWORD SplitCePath(std::u16string_view path, std::deque<Component>* out) {
  if (path.size() > MAX_PATH - 1) return ERROR_FILENAME_EXCED_RANGE;
  if (path.empty() || path[0] != u'\\') return ERROR_INVALID_NAME;
  size_t pos = 1;
  while (pos < path.size()) {
    size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view name = path.substr(pos, end - pos);
    if (const DWORD error = CheckComponentName(name); error != ERROR_SUCCESS) return error;
    std::optional<std::string> host = Utf16ToUtf8(name);
    if (!host) return ERROR_INVALID_NAME;
    out->push_back(Component{std::move(*host), std::u16string(name), true});
    pos = end + 1;
  }
  return ERROR_SUCCESS;
}

// Puts the components of a link target in front of what is left to walk.
void PrependLinkTarget(const std::string& target, std::deque<Component>* pending) {
  std::vector<Component> parts;
  size_t pos = 0;
  while (pos <= target.size()) {
    size_t end = target.find('/', pos);
    if (end == std::string::npos) end = target.size();
    if (end > pos) parts.push_back(Component{target.substr(pos, end - pos), {}, false});
    pos = end + 1;
  }
  pending->insert(pending->begin(), parts.begin(), parts.end());
}

// The part of the absolute host path `path` below `prefix`, if it is there.
std::optional<std::string> PathBelow(const std::string& path, const std::string& prefix) {
  if (prefix.empty()) return std::nullopt;
  if (path == prefix) return std::string();
  const std::string with_separator = prefix.back() == '/' ? prefix : prefix + '/';
  if (path.compare(0, with_separator.size(), with_separator) != 0) return std::nullopt;
  return path.substr(with_separator.size());
}

UniqueFd Duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The folder at the relative host path `path` below `dir`, opened in one
// step that no link (and nothing outside `dir`) may take part in; invalid
// when that fails for any reason.
UniqueFd OpenFoldersBeneath(int dir, const std::string& path) {
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how)));
}

// The names in a directory, "." and ".." left out. The directory is read
// through `level` itself when the walk owns it (rewound if read before);
// a shared descriptor is never read, its position being shared too.
int ReadNames(Level& level, std::vector<std::string>* names) {
  UniqueFd fresh;
  int fd = level.fd;
  if (!level.owned.valid()) {
    fresh = UniqueFd(::openat(level.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fresh.valid()) return errno;
    fd = fresh.get();
  } else if (level.listed && ::lseek(fd, 0, SEEK_SET) != 0) {
    return errno;
  }
  level.listed = level.owned.valid();
  std::vector<uint64_t> buffer(4096);  // 32 KiB, aligned for the records
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size() * sizeof(uint64_t));
    if (n < 0) return errno;
    if (n == 0) return 0;
    const char* bytes = reinterpret_cast<const char*>(buffer.data());
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(bytes + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names->emplace_back(name);
      at += entry->d_reclen;
    }
  }
}

// Finds the host entry a component names in the directory. Returns 0 with
// *host and *st (of the entry itself, not a link's target) set, or an errno
// value (ENOENT when nothing matches).
int Lookup(Level& dir, const Component& c, std::string* host, struct stat* st) {
  if (::fstatat(dir.fd, c.host.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
    *host = c.host;
    return 0;
  }
  if (errno != ENOENT || !c.fold) return errno;
  std::vector<std::string> names;
  if (const int error = ReadNames(dir, &names); error != 0) return error;
  const std::string* best = nullptr;
  for (const std::string& name : names) {
    const std::optional<std::u16string> wide = Utf8ToUtf16(name);
    if (wide && FoldEqual(*wide, c.ce) && (best == nullptr || name < *best)) best = &name;
  }
  if (best == nullptr) return ENOENT;
  if (::fstatat(dir.fd, best->c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  *host = *best;
  return 0;
}

}  // namespace

FileNamespace::FileNamespace(UniqueFd root, std::string root_real, UniqueFd usb, std::string usb_real)
    : root_(std::move(root)), root_real_(std::move(root_real)), usb_(std::move(usb)), usb_real_(std::move(usb_real)) {}

std::unique_ptr<FileNamespace> FileNamespace::Open(const std::string& root, const std::string& usb, DWORD* error) {
  // Opens a folder the host named and finds its canonical path (absolute
  // link targets are compared against it).
  auto open_folder = [error](const std::string& path, UniqueFd* fd, std::string* real) {
    fd->Reset();
    *fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char* canonical = fd->valid() ? ::realpath(path.c_str(), nullptr) : nullptr;
    if (canonical == nullptr) {
      *error = ErrorFromErrno(errno);
      return false;
    }
    *real = canonical;
    std::free(canonical);
    return true;
  };
  UniqueFd root_fd, usb_fd;
  std::string root_real, usb_real;
  if (!open_folder(root, &root_fd, &root_real)) return nullptr;
  if (!usb.empty() && !open_folder(usb, &usb_fd, &usb_real)) return nullptr;
  *error = ERROR_SUCCESS;
  return std::unique_ptr<FileNamespace>(
      new FileNamespace(std::move(root_fd), std::move(root_real), std::move(usb_fd), std::move(usb_real)));
}

DWORD FileNamespace::Resolve(std::u16string_view path, bool follow_final_link, Location* out,
                             bool merge_folders) const {
  std::deque<Component> pending;
  if (const DWORD error = SplitCePath(path, &pending); error != ERROR_SUCCESS) return error;

  // dirs[0] is the root; each further entry was opened from the one before
  // (or is the USB folder).
  std::vector<Level> dirs;
  auto restart_at = [&](const UniqueFd& top) {
    dirs.clear();
    dirs.push_back(Level::Borrowed(root_));
    if (&top != &root_) dirs.push_back(Level::Borrowed(top));
  };
  restart_at(root_);

  int links = 0;
  // The host path walked so far, while no link has been followed.
  std::string walked = root_real_;
  auto walk_into = [&](const std::string& name) {
    if (links == 0) walked += (walked.empty() || walked.back() != '/' ? "/" : "") + name;
  };
  auto finish = [&](const std::string& name) {
    if (links == 0) {
      walk_into(name);
      out->host_path = std::move(walked);
    }
  };
  // The folders on the way, when each is there under its exact name and
  // none is a link, are one open: the step-by-step walk below would reach
  // the same folders. A top-level folder that is hidden or the USB folder
  // takes the walk. The merged folder stands for several levels, so a link
  // met later (whose ".." steps back level by level) walks the path anew
  // without merging.
  bool merged = false;
  if (merge_folders && pending.size() >= 3 && !(usb_.valid() && NamesUsbFolder(pending.front())) &&
      !(hidden_ && hidden_(pending.front().ce))) {
    std::string folders = pending.front().host;
    for (size_t i = 1; i + 1 < pending.size(); ++i) folders += "/" + pending[i].host;
    if (UniqueFd opened = OpenFoldersBeneath(root_.get(), folders); opened.valid()) {
      dirs.push_back(Level::Owned(std::move(opened)));
      walk_into(folders);
      pending.erase(pending.begin(), pending.end() - 1);
      merged = true;
    }
  }
  while (!pending.empty()) {
    const Component c = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (!c.fold && c.host == ".") continue;
    if (!c.fold && c.host == "..") {
      if (dirs.size() == 1) return ERROR_ACCESS_DENIED;
      dirs.pop_back();
      continue;
    }
    // A hidden top-level folder is out of reach however the path gets there,
    // through a link target as well.
    if (dirs.size() == 1 && hidden_) {
      const std::optional<std::u16string> target_name = c.fold ? std::nullopt : Utf8ToUtf16(c.host);
      if (hidden_(c.fold ? std::u16string_view(c.ce) : target_name.value_or(u""))) return ERROR_PATH_NOT_FOUND;
    }
    if (dirs.size() == 1 && usb_.valid() && NamesUsbFolder(c)) {
      dirs.push_back(Level::Borrowed(usb_));
      walked = usb_real_;
      continue;
    }
    // A directory on the way under its exact name is opened at once; the
    // lookup below only runs for other spellings, links and failures.
    if (!last) {
      UniqueFd next(::openat(dirs.back().fd, c.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.valid()) {
        dirs.push_back(Level::Owned(std::move(next)));
        walk_into(c.host);
        continue;
      }
    }

    std::string host;
    struct stat st;
    const int lookup_error = Lookup(dirs.back(), c, &host, &st);
    if (lookup_error == ENOENT && last) {
      out->dir = std::move(dirs.back());
      out->name = c.host;
      out->exists = false;
      finish(c.host);
      return ERROR_SUCCESS;
    }
    if (lookup_error == ENOENT) return ERROR_PATH_NOT_FOUND;
    if (lookup_error != 0) return ErrorFromErrno(lookup_error);

    if (S_ISLNK(st.st_mode) && (!last || follow_final_link)) {
      if (merged) return Resolve(path, follow_final_link, out, false);
      if (++links > kMaxLinks) return ERROR_ACCESS_DENIED;
      char buffer[PATH_MAX];
      const ssize_t n = ::readlinkat(dirs.back().fd, host.c_str(), buffer, sizeof buffer);
      if (n < 0) return ErrorFromErrno(errno);
      if (static_cast<size_t>(n) == sizeof buffer) return ERROR_FILENAME_EXCED_RANGE;
      std::string target(buffer, static_cast<size_t>(n));
      if (target[0] == '/') {
        // Walk the target from whichever shown folder holds it; the longer
        // prefix wins when one folder lies inside the other.
        std::optional<std::string> below_root = PathBelow(target, root_real_);
        std::optional<std::string> below_usb = usb_.valid() ? PathBelow(target, usb_real_) : std::nullopt;
        const bool in_usb = below_usb && (!below_root || usb_real_.size() > root_real_.size());
        if (!in_usb && !below_root) return ERROR_ACCESS_DENIED;
        restart_at(in_usb ? usb_ : root_);
        target = in_usb ? *below_usb : *below_root;
      }
      PrependLinkTarget(target, &pending);
      continue;
    }
    if (last) {
      finish(host);
      out->dir = std::move(dirs.back());
      out->name = std::move(host);
      out->exists = true;
      out->st = st;
      return ERROR_SUCCESS;
    }
    if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    UniqueFd next(::openat(dirs.back().fd, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return ErrorFromErrno(errno);
    dirs.push_back(Level::Owned(std::move(next)));
    walk_into(host);
  }
  out->dir = std::move(dirs.back());
  out->name.clear();
  out->exists = true;
  return ERROR_SUCCESS;
}

DWORD FileNamespace::OpenFile(std::u16string_view path, int flags, mode_t mode, UniqueFd* fd, bool* existed,
                              std::string* host_path) const {
  // A trailing '\' names a folder; a file never has one.
  if (path.size() > 1 && path.back() == u'\\') return ERROR_INVALID_NAME;
  Location location;
  if (const DWORD error = Resolve(path, true, &location); error != ERROR_SUCCESS) return error;
  if (location.name.empty()) return ERROR_ACCESS_DENIED;
  if (location.exists) {
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return ERROR_FILE_EXISTS;
    if (!S_ISREG(location.st.st_mode)) return ERROR_ACCESS_DENIED;
    if ((flags & O_ACCMODE) != O_RDONLY && !HasWriteBits(location.st)) return ERROR_ACCESS_DENIED;
  } else if ((flags & O_CREAT) == 0) {
    return ERROR_FILE_NOT_FOUND;
  }
  // O_NONBLOCK keeps a FIFO swapped in after the check from blocking the
  // open; the type check below then refuses it.
  UniqueFd file(::openat(location.dir.fd, location.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!file.valid()) return ErrorFromErrno(errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  // F_SETFL takes only the status flags of `flags` (none asked for is
  // O_NONBLOCK), so this sets exactly what was asked.
  if (::fcntl(file.get(), F_SETFL, flags) != 0) return ErrorFromErrno(errno);
  *existed = location.exists;
  *fd = std::move(file);
  if (host_path != nullptr) *host_path = std::move(location.host_path);
  return ERROR_SUCCESS;
}

DWORD FileNamespace::GetAttributes(std::u16string_view path, DWORD* attributes) const {
  Location location;
  if (const DWORD error = Resolve(path, true, &location); error != ERROR_SUCCESS) return error;
  if (!location.exists) return ERROR_FILE_NOT_FOUND;
  struct stat st = location.st;
  if (location.name.empty() && ::fstat(location.dir.fd, &st) != 0) return ErrorFromErrno(errno);
  DWORD value = 0;
  if (S_ISDIR(st.st_mode)) value |= FILE_ATTRIBUTE_DIRECTORY;
  if (!HasWriteBits(st)) value |= FILE_ATTRIBUTE_READONLY;
  *attributes = value != 0 ? value : FILE_ATTRIBUTE_NORMAL;
  return ERROR_SUCCESS;
}

DWORD FileNamespace::ListFolder(std::u16string_view path, std::vector<FolderEntry>* entries) const {
  UniqueFd dir;
  std::vector<ListedEntry> listed;
  if (const DWORD error = List(path, &dir, &listed); error != ERROR_SUCCESS) return error;
  std::u16string prefix(path);
  if (prefix.back() != u'\\') prefix += u'\\';
  std::vector<FolderEntry> found;
  for (ListedEntry& entry : listed) {
    // The namespace's own resolution decides what the entry is, so a link
    // that leaves the tree or leads nowhere drops out here, and so does
    // anything that is neither a file nor a folder.
    UniqueFd fd;
    if (OpenListed(dir, entry, prefix + entry.name, &fd) != ERROR_SUCCESS) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) continue;
    found.push_back({std::move(entry.name), S_ISDIR(st.st_mode)});
  }
  *entries = std::move(found);
  return ERROR_SUCCESS;
}

DWORD FileNamespace::Delete(std::u16string_view path, Removed* removed) const {
  if (path.size() > 1 && path.back() == u'\\') return ERROR_INVALID_NAME;
  Location location;
  if (const DWORD error = Resolve(path, false, &location); error != ERROR_SUCCESS) return error;
  if (!location.exists) return ERROR_FILE_NOT_FOUND;
  if (location.name.empty()) return ERROR_ACCESS_DENIED;
  const struct stat& st = location.st;
  if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && !HasWriteBits(st))) return ERROR_ACCESS_DENIED;
  if (::unlinkat(location.dir.fd, location.name.c_str(), 0) != 0) return ErrorFromErrno(errno);
  if (removed != nullptr) {
    char folder[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(location.dir.fd)).c_str(), folder, sizeof folder);
    removed->bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    removed->folder = n > 0 && static_cast<size_t>(n) < sizeof folder ? std::string(folder, static_cast<size_t>(n)) : "";
  }
  return ERROR_SUCCESS;
}

DWORD FileNamespace::Rename(std::u16string_view from, std::u16string_view to, bool replace) const {
  if ((from.size() > 1 && from.back() == u'\\') || (to.size() > 1 && to.back() == u'\\')) return ERROR_INVALID_NAME;
  Location source, target;
  if (const DWORD error = Resolve(from, false, &source); error != ERROR_SUCCESS) return error;
  if (const DWORD error = Resolve(to, false, &target); error != ERROR_SUCCESS) return error;
  if (!source.exists) return ERROR_FILE_NOT_FOUND;
  if (source.name.empty() || target.name.empty()) return ERROR_ACCESS_DENIED;
  struct stat st;
  if (::fstatat(source.dir.fd, source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!replace) {
    if (target.exists) return ERROR_ALREADY_EXISTS;
    if (::renameat2(source.dir.fd, source.name.c_str(), target.dir.fd, target.name.c_str(), RENAME_NOREPLACE) != 0) {
      return errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
  }
  if (!target.exists) return ERROR_FILE_NOT_FOUND;
  if (::fstatat(target.dir.fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrorFromErrno(errno);
  if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (!S_ISREG(st.st_mode) || !HasWriteBits(st)))) {
    return ERROR_ACCESS_DENIED;
  }
  if (::renameat(source.dir.fd, source.name.c_str(), target.dir.fd, target.name.c_str()) != 0) {
    return ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

void FileNamespace::SetHiddenFolders(std::function<bool(std::u16string_view name)> hidden) {
  hidden_ = std::move(hidden);
}

DWORD FileNamespace::OpenPath(std::u16string_view path, UniqueFd* fd) const {
  Location location;
  if (const DWORD error = Resolve(path, true, &location); error != ERROR_SUCCESS) return error;
  if (!location.exists) return ERROR_FILE_NOT_FOUND;
  if (location.name.empty()) {
    *fd = location.dir.owned.valid() ? std::move(location.dir.owned) : Duplicate(location.dir.fd);
    return fd->valid() ? ERROR_SUCCESS : ErrorFromErrno(errno);
  }
  UniqueFd entry(::openat(location.dir.fd, location.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.valid()) return ErrorFromErrno(errno);
  *fd = std::move(entry);
  return ERROR_SUCCESS;
}

DWORD FileNamespace::List(std::u16string_view path, UniqueFd* dir, std::vector<ListedEntry>* entries,
                          std::vector<std::string>* unspellable) const {
  if (const DWORD error = OpenPath(path, dir); error != ERROR_SUCCESS) {
    return error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error;
  }
  // The descriptor may be an O_PATH one; the listing reads a fresh one.
  Level listed = Level::Borrowed(*dir);
  std::vector<std::string> hosts;
  if (const int error = ReadNames(listed, &hosts); error != 0) {
    return error == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(error);
  }
  const bool at_root = path.find_first_not_of(u'\\') == std::u16string_view::npos;
  const bool usb_here = at_root && usb_.valid();
  std::sort(hosts.begin(), hosts.end());
  entries->clear();
  if (unspellable != nullptr) unspellable->clear();
  for (std::string& host : hosts) {
    std::optional<std::u16string> wide = Utf8ToUtf16(host);
    if (wide && at_root && hidden_ && hidden_(*wide)) continue;
    // A name a CE path cannot spell (a '\', a control character ...) would
    // name another entry when joined into a path.
    if (!wide || CheckComponentName(*wide) != ERROR_SUCCESS) {
      if (unspellable != nullptr) unspellable->push_back(std::move(host));
      continue;
    }
    if (usb_here && FoldEqual(*wide, kUsbFolderName)) continue;
    entries->push_back(ListedEntry{std::move(*wide), std::move(host)});
  }
  // The USB folder is shown at the root in place of the module's own.
  if (usb_here) entries->push_back(ListedEntry{std::u16string(kUsbFolderName), std::string()});
  return ERROR_SUCCESS;
}

DWORD FileNamespace::StatListed(const UniqueFd& dir, const ListedEntry& entry, struct stat* st, bool* elsewhere) const {
  *elsewhere = entry.host_name.empty();  // the shown USB folder
  if (*elsewhere) return ERROR_SUCCESS;
  struct stat found;
  if (::fstatat(dir.get(), entry.host_name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return ErrorFromErrno(errno);
  *elsewhere = S_ISLNK(found.st_mode);
  if (!*elsewhere) *st = found;
  return ERROR_SUCCESS;
}

DWORD FileNamespace::OpenListed(const UniqueFd& dir, const ListedEntry& entry, std::u16string_view path,
                                UniqueFd* fd) const {
  struct stat st;
  bool elsewhere = false;
  if (const DWORD error = StatListed(dir, entry, &st, &elsewhere); error != ERROR_SUCCESS) return error;
  if (elsewhere) return OpenPath(path, fd);
  UniqueFd opened(::openat(dir.get(), entry.host_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) return ErrorFromErrno(errno);
  *fd = std::move(opened);
  return ERROR_SUCCESS;
}

DWORD FileNamespace::CreateDirectory(std::u16string_view path) const {
  Location location;
  if (const DWORD error = Resolve(path, false, &location); error != ERROR_SUCCESS) return error;
  if (location.exists) return ERROR_ALREADY_EXISTS;
  if (::mkdirat(location.dir.fd, location.name.c_str(), 0777) != 0) {
    return errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

}  // namespace nimbrel::host
