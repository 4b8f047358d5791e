// A medium kept in one image file. Image files are sparse: a new image costs
// no disk until it is written, and unwritten bytes read as 0x00.
//
// Writes that continue one another form a run; each time a run has grown by
// kWritebackBytes the host is asked to start writing that stretch to disk,
// so that the flush at the end finds little left to do. Flush makes every
// write durable and costs nothing when nothing was written since the last.
//
// Gathered writes (GatherWrites): the extent the last write or whole-extent
// zero touched is held in memory and goes to the file in one write when a
// write moves to another extent, on Flush and at close; reads are answered
// from it. A whole-extent zero (an erase) holds the extent as zeros without
// reading it back. Written before the hold moves on, or when it is held
// again, the extent goes over its old bytes whole, which costs neither a
// punch nor fresh disk; an extent still wholly zero at Flush or close is
// punched then, so an erased extent costs no disk. Until then reads answer
// zeros for it, as they do, without asking the host, for an extent the file
// held as a hole when gathering began and nothing has written since.
// WriteHeld writes the held extent and punches the erased ones, so the file
// holds every write, without the sync that Flush adds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/medium.h"

namespace nimbrel::sim {

class FileMedium : public Medium {
 public:
  // Opens an existing image for reading and writing. Fails, with *error
  // naming the file and the problem, when the file is missing, cannot be
  // opened or is not exactly `expected_size` bytes long.
  static std::unique_ptr<FileMedium> Open(const std::filesystem::path& path, uint64_t expected_size,
                                          std::string* error);
  // Creates (or empties) the image and makes it `size` bytes of 0x00
  // without allocating them. Fails with *error naming the file.
  static std::unique_ptr<FileMedium> Create(const std::filesystem::path& path, uint64_t size, std::string* error);

  // Writes the held extent back (see Flush for a checked write-back).
  ~FileMedium() override;
  FileMedium(const FileMedium&) = delete;
  FileMedium& operator=(const FileMedium&) = delete;

  // How much of a run is written before its writeback is started.
  static constexpr uint64_t kWritebackBytes = 4u << 20;

  uint64_t size() const override { return size_; }
  // One host read or write for the whole range (repeated only when the host
  // moves fewer bytes than asked), except inside the held extent. A write
  // that moves the hold to another extent fails, holding what it held, when
  // the held extent cannot be written back.
  bool Read(uint64_t offset, void* buffer, size_t length) override;
  bool Write(uint64_t offset, const void* buffer, size_t length) override;
  // Punches a hole in the image file; a whole extent, when gathering, is
  // held as zeros and punched at the flush unless written before it.
  bool Zero(uint64_t offset, uint64_t length) override;
  // Writes the held extent back and punches the erased extents whose old
  // bytes the file still holds; the hold stays where it is.
  bool WriteHeld() override;
  // WriteHeld, then fdatasync of the image file when it was written since
  // the last flush.
  bool Flush() override;
  void GatherWrites(uint64_t extent_bytes) override;

  // True from a write (even one that failed part way) until a flush succeeds.
  bool unflushed() const { return unflushed_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileMedium(std::filesystem::path path, int fd, uint64_t size);
  static constexpr uint64_t kNoExtent = ~uint64_t{0};

  bool InRange(uint64_t offset, size_t length) const;
  void NoteWritten(uint64_t offset, uint64_t length);
  bool HostRead(uint64_t offset, uint8_t* bytes, size_t length);
  bool HostWrite(uint64_t offset, const uint8_t* bytes, size_t length);
  // The extent holding [offset, offset + length), or kNoExtent when the
  // range crosses extents or writes are not gathered.
  uint64_t ExtentOf(uint64_t offset, uint64_t length) const;
  uint64_t ExtentStart(uint64_t extent) const { return extent * extent_bytes_; }
  uint64_t ExtentLength(uint64_t extent) const;
  // Whether the file holds no data in the range (a hole), as far as the
  // host tells; false when it cannot tell.
  bool IsHole(uint64_t offset, uint64_t length) const;
  // Makes `extent` the held one: writes the held extent back and, unless
  // `zeros`, reads the new one from the file. False (the old hold kept, or
  // none when the read failed) when the host fails.
  bool Hold(uint64_t extent, bool zeros);
  // Marks the extents a zeroed range covers whole as known zeros, or every
  // extent a written range touches as not.
  void NoteZeroed(uint64_t offset, uint64_t length, bool zeroed);
  // Writes the changed bytes of the held extent to the file; held erased
  // and unwritten, it is let go and left stale instead.
  bool WriteBack();
  // Punches the stale extents a range touches.
  bool PunchStale(uint64_t offset, uint64_t length);

  std::filesystem::path path_;
  int fd_;
  uint64_t size_;
  bool unflushed_ = false;
  // The run of writes whose writeback has not been started yet.
  uint64_t run_start_ = 0;
  uint64_t run_end_ = 0;
  // Gathered writes: the held extent, its bytes and the changed range of
  // them (empty when the file holds them all).
  uint64_t extent_bytes_ = 0;
  uint64_t held_ = kNoExtent;
  std::vector<uint8_t> held_bytes_;
  uint64_t changed_begin_ = 0;
  uint64_t changed_end_ = 0;
  // The held extent was zeroed whole and not written since while the file
  // may still hold its old bytes: its write-back leaves it stale.
  bool held_erased_ = false;
  // Extents known to read as zeros (zeroed whole, not written since), read
  // and held without asking the host.
  std::vector<bool> zeroed_;
  // Extents zeroed whole (so also in zeroed_), not held, whose old bytes the
  // file may still hold: punched on Flush and at close.
  std::vector<bool> stale_;
  // The last host read of up to kRecentReadBytes, as answered: a model that
  // reads a page twice in a row (a block's status, then its bytes) asks the
  // host once. Dropped by every write, zero and change of gathering.
  static constexpr size_t kRecentReadBytes = 4096;
  uint64_t recent_offset_ = 0;
  std::vector<uint8_t> recent_;
};

}  // namespace nimbrel::sim
