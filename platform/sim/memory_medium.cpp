/*
 * Stores a medium as a map from page index to heap pages, where an absent page stands for zeros.
 * Load fills the map from an image file, skipping holes and all-zero pages, and Read and Write
 * split a request at page boundaries. Each write gets its page from WritablePage, which allocates
 * it and, once Checkpoint has been called, keeps its earlier state in an undo list. Rewind puts
 * that list back, so a change made around WritablePage would survive it.
 */
#include "sim/memory_medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nimbrel::sim {
namespace {

std::string HostProblem(const std::filesystem::path& path, const char* what) {
  return path.string() + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

MemoryMedium::MemoryMedium(uint64_t size) : size_(size) {}

std::unique_ptr<MemoryMedium> MemoryMedium::Load(const std::filesystem::path& path, uint64_t expected_size,
                                                 std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT ? path.string() + ": missing media file" : HostProblem(path, "cannot open");
    return nullptr;
  }
  auto medium = std::make_unique<MemoryMedium>(expected_size);
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *error = HostProblem(path, "cannot read its size");
  } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expected_size) {
    ok = false;
    *error = path.string() + ": " +
             (S_ISREG(st.st_mode) ? "holds " + std::to_string(st.st_size) + " bytes, expected " +
                                        std::to_string(expected_size)
                                  : std::string("not a regular file"));
  }
  // Copy the data extents page by page; holes stay unallocated.
  std::vector<uint8_t> page(kPageBytes);
  off_t at = 0;
  while (ok && static_cast<uint64_t>(at) < expected_size) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // no data after `at`
    // The end of the file counts as a hole, so this finds an end for the last extent too.
    const off_t end = data < 0 ? -1 : lseek(fd, data, SEEK_HOLE);
    if (end < 0) {
      ok = false;
      *error = HostProblem(path, "cannot read");
      break;
    }
    const off_t hole = std::min<off_t>(end, static_cast<off_t>(expected_size));
    // An extent may start inside a page, so its start is rounded down: data at 5000 is read from
    // 4096, and the page is stored whole.
    for (off_t from = data / kPageBytes * kPageBytes; ok && from < hole; from += kPageBytes) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(kPageBytes, expected_size - from));
      const ssize_t n = pread(fd, page.data(), length, from);
      if (n != static_cast<ssize_t>(length)) {
        ok = false;
        *error = HostProblem(path, "cannot read");
      } else if (std::any_of(page.begin(), page.begin() + length, [](uint8_t b) { return b != 0; })) {
        ok = medium->Write(static_cast<uint64_t>(from), page.data(), length);
      }
    }
    at = hole;
  }
  close(fd);
  return ok ? std::move(medium) : nullptr;
}

// Subtracting instead of adding keeps a huge offset from wrapping. With a size of 4096, offset
// 4000 leaves 96 bytes, so a length of 100 is refused.
bool MemoryMedium::InRange(uint64_t offset, size_t length) const {
  return offset <= size_ && length <= size_ - offset;
}

uint8_t* MemoryMedium::WritablePage(size_t index) {
  Page& page = pages_[index];
  // The insert succeeds only on the page's first write since the checkpoint. Saving again later
  // would make Rewind restore a state from the middle of the run.
  if (checkpointed_ && saved_.insert(index).second) {
    Page before;
    if (page) {
      before = std::make_unique<uint8_t[]>(kPageBytes);
      std::memcpy(before.get(), page.get(), kPageBytes);
    }
    undo_.push_back({index, std::move(before)});
  }
  if (!page) page = std::make_unique<uint8_t[]>(kPageBytes);  // value-initialised: zeros
  return page.get();
}

bool MemoryMedium::Read(uint64_t offset, void* buffer, size_t length) {
  if (!InRange(offset, length)) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const size_t index = static_cast<size_t>(offset / kPageBytes);
    const size_t within = static_cast<size_t>(offset % kPageBytes);
    const size_t chunk = std::min(length, kPageBytes - within);
    // Looked up with find, since operator[] would add an entry for each page merely read.
    auto page = pages_.find(index);
    if (page != pages_.end() && page->second) {
      std::memcpy(bytes, page->second.get() + within, chunk);
    } else {
      std::memset(bytes, 0, chunk);
    }
    bytes += chunk;
    offset += chunk;
    length -= chunk;
  }
  return true;
}

bool MemoryMedium::Write(uint64_t offset, const void* buffer, size_t length) {
  if (!InRange(offset, length)) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    const size_t index = static_cast<size_t>(offset / kPageBytes);
    const size_t within = static_cast<size_t>(offset % kPageBytes);
    const size_t chunk = std::min(length, kPageBytes - within);
    std::memcpy(WritablePage(index) + within, bytes, chunk);
    bytes += chunk;
    offset += chunk;
    length -= chunk;
  }
  return true;
}

void MemoryMedium::Checkpoint() {
  saved_.clear();
  undo_.clear();
  checkpointed_ = true;
}

// The checkpoint stays in force, so the next run can be rewound to it as well. Without a
// checkpoint the list is empty and nothing changes.
void MemoryMedium::Rewind() {
  for (SavedPage& saved : undo_) {
    if (saved.content) {
      pages_[saved.index] = std::move(saved.content);
    } else {
      pages_.erase(saved.index);
    }
  }
  saved_.clear();
  undo_.clear();
}

}  // namespace nimbrel::sim
