#include "sim/file_medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nimbrel::sim {
namespace {

// Reads errno, so callers build the message before close or another host call can change it.
std::string HostProblem(const std::filesystem::path& path, const char* what) {
  return path.string() + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

FileMedium::FileMedium(std::filesystem::path path, int fd, uint64_t size)
    : path_(std::move(path)), fd_(fd), size_(size) {}

FileMedium::~FileMedium() {
  WriteHeld();
  close(fd_);
}

std::unique_ptr<FileMedium> FileMedium::Open(const std::filesystem::path& path, uint64_t expected_size,
                                             std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT ? path.string() + ": missing media file" : HostProblem(path, "cannot open");
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = HostProblem(path, "cannot read its size");
    close(fd);
    return nullptr;
  }
  // The size must match to the byte, because InRange later checks against size_ alone and does not
  // ask the file again.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expected_size) {
    *error = path.string() + ": " +
             (S_ISREG(st.st_mode) ? "holds " + std::to_string(st.st_size) + " bytes, expected " +
                                        std::to_string(expected_size)
                                  : std::string("not a regular file"));
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileMedium>(new FileMedium(path, fd, expected_size));
}

std::unique_ptr<FileMedium> FileMedium::Create(const std::filesystem::path& path, uint64_t size,
                                               std::string* error) {
  // O_TRUNC drops old contents first, so the ftruncate below extends an empty file and the whole
  // image reads as zeros.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = HostProblem(path, "cannot create");
    return nullptr;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    *error = HostProblem(path, "cannot set its size");
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileMedium>(new FileMedium(path, fd, size));
}

bool FileMedium::InRange(uint64_t offset, size_t length) const {
  // Compares the length with the room left, because offset + length could wrap. With size_ 100,
  // offset 90 and length 20, 20 exceeds the 10 left and the range is refused.
  return offset <= size_ && length <= size_ - offset;
}

// The last extent may be short: with size_ 10 and extents of 4 bytes, extent 2 starts at 8 and has
// 2 bytes. The extent must start inside the medium, or the subtraction wraps.
uint64_t FileMedium::ExtentLength(uint64_t extent) const {
  return std::min(extent_bytes_, size_ - ExtentStart(extent));
}

uint64_t FileMedium::ExtentOf(uint64_t offset, uint64_t length) const {
  if (extent_bytes_ == 0 || length == 0) return kNoExtent;
  const uint64_t extent = offset / extent_bytes_;
  // The last byte decides, not the end offset. With 4096-byte extents, offset 4000 and length 96
  // ends at byte 4095 and stays in extent 0; length 97 touches extent 1 and gives kNoExtent.
  return (offset + length - 1) / extent_bytes_ == extent ? extent : kNoExtent;
}

bool FileMedium::HostRead(uint64_t offset, uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // End of file counts as a failure too, since a return of 0 would otherwise repeat this loop
    // forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FileMedium::HostWrite(uint64_t offset, const uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) done += static_cast<size_t>(n);
    if (n <= 0) break;
  }
  // Bytes that landed before a failure still need a flush, so they are noted even when the call
  // returns false.
  if (done != 0) NoteWritten(offset, done);
  return done == length;
}

bool FileMedium::IsHole(uint64_t offset, uint64_t length) const {
  // Reading a hole would fill the host's cache with zeros only to copy them.
  const off_t data = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) return errno == ENXIO;  // no data from there to the end
  // SEEK_DATA gives the first data at or after the offset, so the range is a hole when that lies
  // at or past its end.
  return static_cast<uint64_t>(data) >= offset + length;
}

bool FileMedium::WriteBack() {
  // An empty range means a clean hold or none at all, so callers need not check held_ first.
  if (changed_end_ <= changed_begin_) return true;
  if (held_erased_) {
    // Nothing to write: the extent is let go, known zeros, until the flush.
    stale_[held_] = true;
    held_ = kNoExtent;
    held_erased_ = false;
    changed_begin_ = changed_end_ = 0;
    return true;
  }
  if (!HostWrite(ExtentStart(held_) + changed_begin_, held_bytes_.data() + changed_begin_,
                 static_cast<size_t>(changed_end_ - changed_begin_))) {
    return false;
  }
  // Reached only after a full write; a failed one keeps the range for another try. The extent
  // stays held, now clean.
  changed_begin_ = changed_end_ = 0;
  return true;
}

bool FileMedium::Hold(uint64_t extent, bool zeros) {
  if (!WriteBack()) return false;
  // Cleared before the buffer is overwritten, so a failed read leaves no hold that claims
  // half-filled bytes.
  held_ = kNoExtent;
  const size_t length = static_cast<size_t>(ExtentLength(extent));
  held_bytes_.resize(length);
  // A stale extent also has its zeroed_ flag set, so it takes this branch and its old bytes are
  // not read back from the file.
  if (zeros || zeroed_[extent] || IsHole(ExtentStart(extent), length)) {
    std::fill(held_bytes_.begin(), held_bytes_.end(), 0);
  } else if (!HostRead(ExtentStart(extent), held_bytes_.data(), length)) {
    return false;
  }
  held_ = extent;
  if (stale_[extent]) {
    // Held as the erase left it: written back whole, or stale again.
    stale_[extent] = false;
    held_erased_ = true;
    // The whole extent counts as changed. A later small write clears held_erased_ but keeps this
    // range, so the zeros around it overwrite the old bytes as well.
    changed_begin_ = 0;
    changed_end_ = length;
  }
  return true;
}

bool FileMedium::PunchStale(uint64_t offset, uint64_t length) {
  if (extent_bytes_ == 0 || length == 0) return true;
  const uint64_t last = std::min<uint64_t>((offset + length - 1) / extent_bytes_, stale_.size() - 1);
  for (uint64_t e = offset / extent_bytes_; e <= last; ++e) {
    if (!stale_[e]) continue;
    uint64_t end = e + 1;  // neighbours go in one punch
    while (end <= last && stale_[end]) ++end;
    const uint64_t start = ExtentStart(e);
    const uint64_t bytes = ExtentStart(end - 1) + ExtentLength(end - 1) - start;
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(bytes)) != 0) {
      return false;
    }
    // Marks go only after the punch succeeded, so a failed one is tried again later. With extents
    // 2, 3 and 5 stale, one punch covers 2 and 3 and another covers 5. The outer step may skip
    // extent `end`, which is past the range or not stale.
    for (; e < end; ++e) stale_[e] = false;
  }
  return true;
}

void FileMedium::GatherWrites(uint64_t extent_bytes) {
  if (extent_bytes == extent_bytes_ || !WriteHeld()) return;
  recent_.clear();
  held_ = kNoExtent;
  extent_bytes_ = extent_bytes;
  const size_t extents = extent_bytes == 0 ? 0 : static_cast<size_t>((size_ + extent_bytes - 1) / extent_bytes);
  zeroed_.assign(extents, false);
  stale_.assign(extents, false);
  // The file's holes are known zeros from the start: reads there (a NAND
  // model looking for erased blocks) then cost no host call.
  for (off_t hole = lseek(fd_, 0, SEEK_HOLE); hole >= 0 && static_cast<uint64_t>(hole) < size_;) {
    const off_t data = lseek(fd_, hole, SEEK_DATA);
    if (data < 0 && errno != ENXIO) break;  // unknown: left to the host
    const uint64_t end = data < 0 ? size_ : static_cast<uint64_t>(data);
    NoteZeroed(static_cast<uint64_t>(hole), end - static_cast<uint64_t>(hole), true);
    if (data < 0) break;
    hole = lseek(fd_, data, SEEK_HOLE);
  }
}

void FileMedium::NoteZeroed(uint64_t offset, uint64_t length, bool zeroed) {
  if (extent_bytes_ == 0 || length == 0) return;
  // Only extents the range covers whole are known zeros; any it touches are
  // not once it is written.
  uint64_t first = offset / extent_bytes_;
  uint64_t last = (offset + length - 1) / extent_bytes_;
  if (zeroed) {
    // With 4-byte extents in a larger medium, zeroing bytes 2 to 9 gives first 0 and last 2; both
    // are covered only in part, so just extent 1 is marked. Writing the same bytes clears all
    // three.
    if (offset != ExtentStart(first)) ++first;
    if (offset + length != ExtentStart(last) + ExtentLength(last)) {
      // The index is unsigned, so stepping below 0 would wrap and mark extents the range does not
      // cover.
      if (last == 0) return;
      --last;
    }
  }
  for (uint64_t e = first; e <= last && e < zeroed_.size(); ++e) zeroed_[e] = zeroed;
}

bool FileMedium::Read(uint64_t offset, void* buffer, size_t length) {
  if (!InRange(offset, length)) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const uint64_t extent = ExtentOf(offset, length);
  if (extent != kNoExtent && extent == held_) {
    std::memcpy(bytes, held_bytes_.data() + (offset - ExtentStart(held_)), length);
    return true;
  }
  if (extent != kNoExtent && zeroed_[extent]) {
    std::memset(bytes, 0, length);
    return true;
  }
  if (!recent_.empty() && offset == recent_offset_ && length == recent_.size()) {
    std::memcpy(bytes, recent_.data(), length);
    return true;
  }
  if (!HostRead(offset, bytes, length)) return false;
  if (held_ != kNoExtent) {
    // The held bytes are at least as new as the file's.
    const uint64_t start = ExtentStart(held_);
    const uint64_t from = std::max(offset, start);
    const uint64_t to = std::min(offset + length, start + held_bytes_.size());
    if (from < to) std::memcpy(bytes + (from - offset), held_bytes_.data() + (from - start), to - from);
  }
  if (extent_bytes_ != 0) {
    // Erased extents whose old bytes the file still holds read as zeros.
    for (uint64_t e = offset / extent_bytes_; e <= (offset + length - 1) / extent_bytes_; ++e) {
      if (!stale_[e]) continue;
      const uint64_t from = std::max(offset, ExtentStart(e));
      const uint64_t to = std::min(offset + length, ExtentStart(e) + ExtentLength(e));
      std::memset(bytes + (from - offset), 0, to - from);
    }
  }
  if (length <= kRecentReadBytes) {
    recent_offset_ = offset;
    recent_.assign(bytes, bytes + length);
  }
  return true;
}

bool FileMedium::Write(uint64_t offset, const void* buffer, size_t length) {
  if (!InRange(offset, length)) return false;
  recent_.clear();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const uint64_t extent = ExtentOf(offset, length);
  if (extent != kNoExtent) {
    if (held_ != extent && !Hold(extent, false)) return false;
    zeroed_[extent] = false;
    const uint64_t at = offset - ExtentStart(extent);
    std::memcpy(held_bytes_.data() + at, bytes, length);
    held_erased_ = false;
    const bool clean = changed_end_ <= changed_begin_;
    changed_begin_ = clean ? at : std::min(changed_begin_, at);
    changed_end_ = clean ? at + length : std::max(changed_end_, at + length);
    unflushed_ = true;
    return true;
  }
  if (held_ != kNoExtent && offset < ExtentStart(held_) + held_bytes_.size() && ExtentStart(held_) < offset + length) {
    // A write across the held extent goes to the file, the hold with it.
    if (!WriteBack()) return false;
    held_ = kNoExtent;
  }
  // An erased extent the write reaches in part must read as zeros around it.
  if (!PunchStale(offset, length)) return false;
  NoteZeroed(offset, length, false);
  return HostWrite(offset, bytes, length);
}

void FileMedium::NoteWritten(uint64_t offset, uint64_t length) {
  unflushed_ = true;
  // A write elsewhere starts a new run, and what was left of the old one waits for the flush. Four
  // adjoining writes of 1 MiB reach the limit at the fourth, and the next run starts at their end.
  if (offset != run_end_) run_start_ = offset;
  run_end_ = offset + length;
  if (run_end_ - run_start_ < kWritebackBytes) return;
  // Only a head start for the flush, which alone promises durability: a
  // host that cannot do this loses nothing but time.
  (void)sync_file_range(fd_, static_cast<off_t>(run_start_), static_cast<off_t>(run_end_ - run_start_),
                        SYNC_FILE_RANGE_WRITE);
  run_start_ = run_end_;
}

bool FileMedium::WriteHeld() { return WriteBack() && PunchStale(0, size_); }

bool FileMedium::Flush() {
  if (!WriteHeld()) return false;
  if (!unflushed_) return true;
  if (fdatasync(fd_) != 0) return false;
  unflushed_ = false;
  return true;
}

bool FileMedium::Zero(uint64_t offset, uint64_t length) {
  if (length == 0) return offset <= size_;
  if (!InRange(offset, length)) return false;
  recent_.clear();
  // A whole extent zeroed is where the next writes go: it is held as zeros,
  // and the file learns of it when the hold moves on.
  const uint64_t extent = ExtentOf(offset, length);
  const bool whole_extent = extent != kNoExtent && offset == ExtentStart(extent) && length == ExtentLength(extent);
  const bool was_held = whole_extent && held_ == extent;
  if (whole_extent && (was_held || Hold(extent, true))) {
    // The file is punched later only where it may hold the extent's old bytes.
    const bool on_disk = held_erased_ || (!zeroed_[extent] && !IsHole(offset, length));
    if (was_held) std::fill(held_bytes_.begin(), held_bytes_.end(), 0);
    held_erased_ = on_disk;
    changed_begin_ = 0;
    changed_end_ = on_disk ? length : 0;
    zeroed_[extent] = true;
    unflushed_ = true;
    return true;
  }
  const uint64_t held_start = held_ != kNoExtent ? ExtentStart(held_) : 0;
  const uint64_t held_end = held_start + (held_ != kNoExtent ? held_bytes_.size() : 0);
  const bool covers_held = held_ != kNoExtent && offset <= held_start && offset + length >= held_end;
  const bool overlaps_held = held_ != kNoExtent && offset < held_end && held_start < offset + length;
  // Changes the zeros do not cover reach the file first.
  if (overlaps_held && !covers_held && !WriteBack()) return false;
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(length)) != 0) {
    return false;
  }
  unflushed_ = true;
  NoteZeroed(offset, length, true);
  if (overlaps_held) {
    const uint64_t from = std::max(offset, held_start);
    const uint64_t to = std::min(offset + length, held_end);
    std::fill(held_bytes_.begin() + static_cast<ptrdiff_t>(from - held_start),
              held_bytes_.begin() + static_cast<ptrdiff_t>(to - held_start), 0);
    if (covers_held) {
      changed_begin_ = changed_end_ = 0;
      held_erased_ = false;
    }
  }
  return true;
}

}  // namespace nimbrel::sim
