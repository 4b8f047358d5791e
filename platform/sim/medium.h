// A medium of the simulated module: a flat array of bytes (the eMMC user
// area, its boot partition, the BSP data area) kept in an image file or in
// memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::sim {

// Where a module's media live while it runs: in their image files, or in
// memory loaded from them (sim/memory_medium.h) and never written back, so
// that a run leaves the image files as it found them.
enum class MediaStorage { kFiles, kMemory };

class Medium {
 public:
  virtual ~Medium() = default;
  virtual uint64_t size() const = 0;
  // Reads or writes exactly `length` bytes at `offset`; false when the range
  // leaves the medium or the host fails (nothing is transferred then).
  virtual bool Read(uint64_t offset, void* buffer, size_t length) = 0;
  virtual bool Write(uint64_t offset, const void* buffer, size_t length) = 0;
  // Makes `length` bytes at `offset` read as 0x00 again, giving their
  // storage back where the medium can (a sparse image). The default writes
  // zeros. False when the range leaves the medium or the host fails.
  virtual bool Zero(uint64_t offset, uint64_t length);
  // Hands every write so far to the image file (write(2), no sync), so that
  // the file holds it even if the process ends now; Flush adds durability.
  // The default does nothing (a medium that holds nothing back).
  virtual bool WriteHeld() { return true; }
  // Makes every write so far durable in the image file.
  virtual bool Flush() = 0;
  // A hint for a medium written in aligned extents of `extent_bytes` (a
  // NAND block): it may keep the extent being written in memory until a
  // write or erase moves to another one, a flush, or its end. Reads and
  // writes see the same bytes either way. The default ignores the hint.
  virtual void GatherWrites(uint64_t /*extent_bytes*/) {}
};

}  // namespace nimbrel::sim
