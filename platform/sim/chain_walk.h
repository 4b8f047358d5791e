// A bounded walk along a chain of records in memory (DMA descriptors): the
// walk ends when a step says so, fails when a step fails, and stops after
// `max_steps` steps, so that a chain that loops back on itself ends as a
// guest error instead of hanging the simulation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::sim {

struct ChainStep {
  enum class Kind { kNext, kEnd, kFail };
  Kind kind;
  uint32_t next = 0;  // for kNext: the address of the next record
  static ChainStep Next(uint32_t address) { return {Kind::kNext, address}; }
  static ChainStep End() { return {Kind::kEnd}; }
  static ChainStep Fail() { return {Kind::kFail}; }
};

struct ChainWalk {
  enum class Outcome { kEnded, kFailed, kTooLong };
  Outcome outcome;
  size_t steps;     // records visited
  uint32_t last;    // address of the last record visited (or offered)
};

// Calls step(address) -> ChainStep for each record from `first` on.
template <class Step>
ChainWalk WalkChain(uint32_t first, size_t max_steps, Step&& step) {
  uint32_t address = first;
  for (size_t steps = 0; steps < max_steps; ++steps) {
    const ChainStep next = step(address);
    if (next.kind == ChainStep::Kind::kEnd) return {ChainWalk::Outcome::kEnded, steps + 1, address};
    if (next.kind == ChainStep::Kind::kFail) return {ChainWalk::Outcome::kFailed, steps + 1, address};
    address = next.next;
  }
  return {ChainWalk::Outcome::kTooLong, max_steps, address};
}

}  // namespace nimbrel::sim
