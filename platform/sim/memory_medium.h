// A medium kept in the process's memory, for runs that must not touch the
// disk for each operation (fuzzing, long fault sweeps). Pages are allocated
// on first write, so a large, mostly empty medium costs little; unwritten
// bytes read as 0x00, as in a sparse image file.
//
// A checkpoint makes the present content the one Rewind returns to. Only
// the pages written since the checkpoint are copied back, so a rewind costs
// what the run in between wrote, not the medium's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/medium.h"

namespace nimbrel::sim {

class MemoryMedium : public Medium {
 public:
  static constexpr size_t kPageBytes = 4096;

  // A medium of `size` bytes of 0x00.
  explicit MemoryMedium(uint64_t size);
  // The content of an image file, which must be exactly `expected_size`
  // bytes long; only its data extents are read. Fails with *error naming
  // the file and the problem. The file is never written.
  static std::unique_ptr<MemoryMedium> Load(const std::filesystem::path& path, uint64_t expected_size,
                                            std::string* error);

  uint64_t size() const override { return size_; }
  bool Read(uint64_t offset, void* buffer, size_t length) override;
  bool Write(uint64_t offset, const void* buffer, size_t length) override;
  // Nothing to make durable: always true.
  bool Flush() override { return true; }

  void Checkpoint();
  void Rewind();

 private:
  using Page = std::unique_ptr<uint8_t[]>;
  struct SavedPage {
    size_t index;
    Page content;  // null: the page was never written
  };

  bool InRange(uint64_t offset, size_t length) const;
  uint8_t* WritablePage(size_t index);

  uint64_t size_;
  std::unordered_map<size_t, Page> pages_;  // by index; only pages ever written
  bool checkpointed_ = false;
  std::unordered_set<size_t> saved_;  // pages saved in undo_
  std::vector<SavedPage> undo_;
};

}  // namespace nimbrel::sim
