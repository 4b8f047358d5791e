// File searches, directories and attributes of the CE subset over the
// module's file namespace. Attributes and times: see file_metadata.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "ce/storage_api.h"
#include "ce/wide_string.h"
#include "host/file_metadata.h"
#include "host/file_namespace.h"
#include "host/handle_table.h"
#include "host/services.h"
#include "host/utf_convert.h"
#include "host/wildcard.h"
#include "sim/storage_manager.h"

namespace sim = nimbrel::sim;

namespace nimbrel::host {
namespace {

// A search: the matching names of one directory, described one by one as
// the caller asks for them.
class FileSearch : public SearchObject {
 public:
  std::u16string directory;  // with its trailing '\'
  UniqueFd directory_fd;
  std::vector<FileNamespace::ListedEntry> entries;
  size_t next = 0;
  // Matching names the namespace could not list, as near as they can be
  // spelt, and names the module's file system cannot hold beside another.
  std::vector<std::u16string> unspellable;
  size_t next_unspellable = 0;
};

template <typename T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}


// Describes the entry `name` of the search's directory; false when it
// cannot be reached any more (removed, or a link that leaves the namespace).
bool Describe(const FileSearch& search, const FileNamespace::ListedEntry& entry, LPWIN32_FIND_DATAW data) {
  const Services& services = CurrentServices();
  const std::u16string& name = entry.name;
  const std::u16string path = search.directory + name;
  CeMetadata metadata;
  struct stat st;
  bool elsewhere = false;
  if (services.files->StatListed(search.directory_fd, entry, &st, &elsewhere) != ERROR_SUCCESS) return false;
  if (!elsewhere) {
    // An entry that lies here is read with the one stat already made.
    if (ReadCeMetadataAt(search.directory_fd.get(), entry.host_name, st, &metadata) != ERROR_SUCCESS) return false;
  } else {
    UniqueFd fd;
    if (services.files->OpenListed(search.directory_fd, entry, path, &fd) != ERROR_SUCCESS ||
        ReadCeMetadata(fd.get(), &metadata) != ERROR_SUCCESS) {
      return false;
    }
  }
  std::optional<sim::StorageManager::VolumeOfPath> volume =
      services.storage != nullptr ? services.storage->VolumeOf(path) : std::nullopt;
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = metadata.attributes;
  data->ftCreationTime = metadata.creation;
  data->ftLastAccessTime = metadata.last_access;
  data->ftLastWriteTime = metadata.last_write;
  data->nFileSizeHigh = static_cast<DWORD>(metadata.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(metadata.size);
  data->dwOID = ObjectId(volume ? volume->number : 0, metadata.inode);
  std::copy_n(name.begin(), std::min<size_t>(name.size(), MAX_PATH - 1), data->cFileName);
  return true;
}

// An entry the search cannot describe: only its name, and the error.
DWORD Unreachable(std::u16string_view name, LPWIN32_FIND_DATAW data) {
  *data = WIN32_FIND_DATAW{};
  std::copy_n(name.begin(), std::min<size_t>(name.size(), MAX_PATH - 1), data->cFileName);
  return ERROR_CANT_ACCESS_FILE;
}

// A host name no CE path can spell, made printable: bytes that are not
// UTF-8, control characters and '\' become '?'.
std::u16string Spelling(const std::string& host) {
  std::u16string name = Utf8ToUtf16(host).value_or(std::u16string());
  if (name.empty()) {
    for (unsigned char c : host) name += c < 0x80 ? static_cast<char16_t>(c) : u'?';
  }
  for (char16_t& c : name) {
    if (c < 0x20 || c == u'\\') c = u'?';
  }
  return name;
}

thread_local UnreachableEntryNote t_unreachable;

// Notes why a listed entry cannot be described when it is a link: where it
// points, and whether anything is there.
void NoteUnreachable(const FileSearch& search, const FileNamespace::ListedEntry& entry) {
  t_unreachable = {search.directory + entry.name, ""};
  char target[PATH_MAX];
  const ssize_t length = readlinkat(search.directory_fd.get(), entry.host_name.c_str(), target, sizeof target - 1);
  if (length < 0) return;
  struct stat status {};
  const bool exists = fstatat(search.directory_fd.get(), entry.host_name.c_str(), &status, 0) == 0;
  t_unreachable.text = "it is a symbolic link to " + std::string(target, static_cast<size_t>(length)) +
                       (exists ? ", which leads out of the module's files" : ", where nothing is");
}

// The next entry; ERROR_NO_MORE_FILES at the end.
DWORD Advance(FileSearch& search, LPWIN32_FIND_DATAW data) {
  if (search.next < search.entries.size()) {
    const FileNamespace::ListedEntry& entry = search.entries[search.next++];
    if (Describe(search, entry, data)) return ERROR_SUCCESS;
    NoteUnreachable(search, entry);
    return Unreachable(entry.name, data);
  }
  if (search.next_unspellable < search.unspellable.size()) {
    return Unreachable(search.unspellable[search.next_unspellable++], data);
  }
  return ERROR_NO_MORE_FILES;
}

std::u16string_view View(LPCWSTR text) { return std::u16string_view(text, wcslen(text)); }

}  // namespace

const UnreachableEntryNote& LastUnreachableEntry() { return t_unreachable; }
}  // namespace nimbrel::host

using nimbrel::host::Fail;

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  using namespace nimbrel::host;
  if (pattern == nullptr || data == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  const FileNamespace* files = CurrentServices().files;
  if (files == nullptr) return Fail(ERROR_NOT_READY, INVALID_HANDLE_VALUE);
  const std::u16string_view path = View(pattern);
  const size_t last = path.rfind(u'\\');
  if (last == std::u16string_view::npos || last + 1 == path.size()) return Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
  auto search = std::make_shared<FileSearch>();
  search->directory = std::u16string(path.substr(0, last + 1));
  std::u16string_view wanted = path.substr(last + 1);
  if (wanted == u"*.*") wanted = u"*";
  std::vector<FileNamespace::ListedEntry> entries;
  std::vector<std::string> unspellable;
  if (const DWORD error = files->List(search->directory, &search->directory_fd, &entries, &unspellable);
      error != ERROR_SUCCESS) {
    return Fail(error, INVALID_HANDLE_VALUE);
  }
  const bool wildcards = wanted.find_first_of(u"*?") != std::u16string_view::npos;
  if (wildcards) {
    for (const std::string& host : unspellable) {
      std::u16string name = Spelling(host);
      if (MatchesWildcard(wanted, name)) search->unspellable.push_back(std::move(name));
    }
  }
  // The module's file system does not tell names apart by case: of names
  // that differ only in case, the first in listing order is the entry and
  // the others are names it cannot hold.
  std::set<std::u16string> listed;
  for (FileNamespace::ListedEntry& entry : entries) {
    if (!MatchesWildcard(wanted, entry.name)) continue;
    // A plain name names one entry, as the namespace resolves it: the exact
    // spelling when there is one, else the first that matches without case.
    if (!wildcards && !search->entries.empty()) {
      if (entry.name == wanted) search->entries.front() = std::move(entry);
      continue;
    }
    std::u16string folded = entry.name;
    for (char16_t& c : folded) c = towlower(c);
    if (!listed.insert(std::move(folded)).second) {
      search->unspellable.push_back(std::move(entry.name));
      continue;
    }
    search->entries.push_back(std::move(entry));
  }
  if (const DWORD error = Advance(*search, data); error != ERROR_SUCCESS) return Fail(error, INVALID_HANDLE_VALUE);
  return ProcessHandles().Add(search);
}

BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
  using namespace nimbrel::host;
  auto object = ProcessHandles().FindAs<FileSearch>(search);
  if (!object) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (CurrentServices().files == nullptr) return Fail(ERROR_NOT_READY, FALSE);
  const DWORD error = Advance(*object, data);
  return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

BOOL FindClose(HANDLE search) {
  using namespace nimbrel::host;
  if (!ProcessHandles().FindAs<SearchObject>(search)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return ProcessHandles().Remove(search) ? TRUE : Fail(ERROR_INVALID_HANDLE, FALSE);
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  using namespace nimbrel::host;
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const FileNamespace* files = CurrentServices().files;
  if (files == nullptr) return Fail(ERROR_NOT_READY, FALSE);
  const DWORD error = files->CreateDirectory(View(path));
  return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  using namespace nimbrel::host;
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const FileNamespace* files = CurrentServices().files;
  if (files == nullptr) return Fail(ERROR_NOT_READY, FALSE);
  UniqueFd fd;
  DWORD error = files->OpenPath(View(path), &fd);
  if (error == ERROR_SUCCESS) error = WriteCeAttributes(fd.get(), attributes);
  return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}
