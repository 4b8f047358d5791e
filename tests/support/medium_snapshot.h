// The bytes of named ranges of a medium, taken once and compared or put back
// later: the start state of a fault loop and the state an undisturbed run
// leaves. Chunks of zeros are not stored, so a sparse medium costs only its
// data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/medium.h"

namespace nimbrel::testing {

struct MediumRange {
  std::string name;
  uint64_t offset;  // bytes
  uint64_t length;  // bytes
};

class MediumSnapshot {
 public:
  static constexpr uint64_t kChunk = 64 * 1024;

  MediumSnapshot(sim::Medium& medium, std::vector<MediumRange> ranges) : ranges_(std::move(ranges)) {
    std::vector<uint8_t> bytes;
    for (const MediumRange& range : ranges_) {
      ForChunks(range, [&](uint64_t at, uint64_t n) {
        Read(medium, at, n, &bytes);
        if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; })) chunks_[at] = bytes;
        return true;
      });
    }
  }

  const std::vector<MediumRange>& ranges() const { return ranges_; }

  // Whether the range `name` holds what it held when the snapshot was taken.
  bool Holds(sim::Medium& medium, const std::string& name) const {
    const MediumRange* range = Find(name);
    if (range == nullptr) return false;
    std::vector<uint8_t> bytes;
    return ForChunks(*range, [&](uint64_t at, uint64_t n) {
      Read(medium, at, n, &bytes);
      return bytes == Expected(at, n);
    });
  }

  // The names of the ranges that no longer hold their bytes.
  std::vector<std::string> Changed(sim::Medium& medium) const {
    std::vector<std::string> changed;
    for (const MediumRange& range : ranges_) {
      if (!Holds(medium, range.name)) changed.push_back(range.name);
    }
    return changed;
  }

  // Writes back every chunk that differs.
  void Restore(sim::Medium& medium) const {
    std::vector<uint8_t> bytes;
    for (const MediumRange& range : ranges_) {
      ForChunks(range, [&](uint64_t at, uint64_t n) {
        Read(medium, at, n, &bytes);
        const std::vector<uint8_t> expected = Expected(at, n);
        if (bytes != expected) medium.Write(at, expected.data(), expected.size());
        return true;
      });
    }
  }

 private:
  // Calls `visit(offset, length)` for each chunk of the range, chunks aligned
  // to the range's start; stops at the first false.
  template <typename Visit>
  static bool ForChunks(const MediumRange& range, Visit visit) {
    for (uint64_t done = 0; done < range.length; done += kChunk) {
      if (!visit(range.offset + done, std::min(kChunk, range.length - done))) return false;
    }
    return true;
  }
  static void Read(sim::Medium& medium, uint64_t at, uint64_t n, std::vector<uint8_t>* bytes) {
    bytes->assign(n, 0);
    if (!medium.Read(at, bytes->data(), n)) bytes->clear();
  }
  std::vector<uint8_t> Expected(uint64_t at, uint64_t n) const {
    auto found = chunks_.find(at);
    return found != chunks_.end() ? found->second : std::vector<uint8_t>(n, 0);
  }
  const MediumRange* Find(const std::string& name) const {
    for (const MediumRange& range : ranges_) {
      if (range.name == name) return &range;
    }
    return nullptr;
  }

  std::vector<MediumRange> ranges_;
  std::map<uint64_t, std::vector<uint8_t>> chunks_;  // by offset; chunks of zeros left out
};

}  // namespace nimbrel::testing
