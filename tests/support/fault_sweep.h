// Fault loops over device writes: an operation runs again and again from the
// same start state with one fault armed at its 1st, 2nd, ... device write,
// until a run completes without meeting the fault. After every run the
// outcome must be one of the accepted ones (a met fault is reported as a
// failure, an unmet one as success) and the target's invariants must hold.
//
// The loop knows nothing about the medium: the target brings its start state
// back, arms the fault, runs the operation, counts the device writes of the
// run and checks its invariants. eMMC, NAND and volume writers all fit.
//
// A device write is what the module's counter counts (sim/device_writes.h):
// one eMMC write request, one NAND program or erase, one flash-driver write
// or erase request. To arm a fault on a module by hand:
//     ArmDeviceWrite(module.device_writes(), FaultKind::kRefusal, n);  // the n-th write from now
//     ... run ...
//     ArmDeviceWrite(module.device_writes(), FaultKind::kRefusal, 0);  // disarmed, power back on
// and for a sweep, UseDeviceWrites(&target, [&]() -> sim::DeviceWrites& { ... })
// fills in the target's arm and writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/device_writes.h"

namespace nimbrel::testing {

enum class FaultKind {
  kPowerCut,  // the n-th write is cut short and nothing after it reaches the medium
  kRefusal,   // the n-th write is refused before any effect; later ones work
};

inline const char* FaultKindName(FaultKind kind) { return kind == FaultKind::kPowerCut ? "power cut" : "refusal"; }

struct FaultTarget {
  // Brings the media back to the start state.
  std::function<void()> restore;
  // Arms `kind` at the n-th device write of the next run; n = 0 disarms.
  std::function<void(FaultKind kind, uint64_t n)> arm;
  // Runs the operation; true when it reported success.
  std::function<bool()> run;
  // Device writes the last run issued, the one the fault met included.
  std::function<uint64_t()> writes;
  // Checks the media after a run: empty when every invariant holds, else what
  // is broken. `completed` tells whether the run reported success.
  std::function<std::string(bool completed)> check;
  // The operation takes a refused write in its stride (it retires a block
  // and goes on in another): a run that met a refusal may report success.
  bool completesOverARefusal = false;
};

// Arms `kind` at the n-th device write counted from now (the power cut: that
// write is cut short and every later one fails; the refusal: that write fails
// before any effect). n = 0 disarms both and brings the power back.
inline void ArmDeviceWrite(sim::DeviceWrites& writes, FaultKind kind, uint64_t n) {
  writes.Disarm();
  if (n == 0) return;
  if (kind == FaultKind::kPowerCut) writes.CutPowerAt(writes.count() + n);
  if (kind == FaultKind::kRefusal) writes.RefuseAt(writes.count() + n);
}

// The target's arm and writes over a module's device writes: `writes` gives
// the counter of the next run (asked when the fault is armed, after the
// restore, which may have opened the module anew).
inline void UseDeviceWrites(FaultTarget* target, std::function<sim::DeviceWrites&()> writes) {
  struct Armed {
    sim::DeviceWrites* writes = nullptr;
    uint64_t before = 0;
  };
  auto armed = std::make_shared<Armed>();
  target->arm = [armed, writes](FaultKind kind, uint64_t n) {
    armed->writes = &writes();
    armed->before = armed->writes->count();
    ArmDeviceWrite(*armed->writes, kind, n);
  };
  target->writes = [armed] { return armed->writes->count() - armed->before; };
}

struct SweepOutcome {
  uint64_t writes = 0;            // device writes of an undisturbed run
  uint64_t runs = 0;              // runs made, the undisturbed one included
  uint64_t faultsMet = 0;         // runs whose fault was met
  uint64_t failuresReported = 0;  // runs that reported a failure
  std::vector<std::string> problems;

  std::string Summary() const {
    return std::to_string(runs) + " runs, " + std::to_string(faultsMet) + " faults met, " +
           std::to_string(failuresReported) + " failures reported, " + std::to_string(problems.size()) +
           " problems (undisturbed: " + std::to_string(writes) + " writes)";
  }
};

// How many fault points a sweep takes: `bounded` unless the environment
// variable NIMBREL_SWEEP_ALL is set to anything but "0", which lifts the
// bound (0 = every point).
inline uint64_t SweepBound(uint64_t bounded) {
  const char* all = std::getenv("NIMBREL_SWEEP_ALL");
  return all != nullptr && std::string(all) != "0" ? 0 : bounded;
}

// Runs the target once undisturbed, then with the fault at write n = 1, 2,
// ... until a run does not meet it. With a bound, only the first bound / 2
// and the last bound - bound / 2 points of the undisturbed run's writes are
// taken (where the order of headers and bodies matters most), then the
// completing one.
inline SweepOutcome RunFaultSweep(const FaultTarget& target, FaultKind kind, uint64_t bound) {
  SweepOutcome outcome;
  auto note = [&](uint64_t n, const std::string& problem) {
    outcome.problems.push_back(std::string(FaultKindName(kind)) + " at write " + std::to_string(n) + ": " + problem);
  };
  auto runOnce = [&](uint64_t n) {
    target.restore();
    target.arm(kind, n);
    const bool completed = target.run();
    const uint64_t writes = target.writes();
    target.arm(kind, 0);
    if (n == 0) outcome.writes = writes;
    ++outcome.runs;
    if (!completed) ++outcome.failuresReported;
    const bool met = n != 0 && writes >= n;
    if (met) ++outcome.faultsMet;
    if (met && completed && !(kind == FaultKind::kRefusal && target.completesOverARefusal)) {
      note(n, "reported success");
    }
    if (!met && !completed) note(n, "failed without meeting the fault");
    const std::string broken = target.check(completed);
    if (!broken.empty()) note(n, broken);
    return met;
  };
  runOnce(0);
  const uint64_t head = bound / 2;
  const uint64_t tail = bound - head;
  for (uint64_t n = 1;; ++n) {
    if (bound != 0 && n > head && n + tail <= outcome.writes) n = outcome.writes - tail + 1;
    if (!runOnce(n)) break;
    if (n > outcome.writes + 1) {
      note(n, "the operation keeps writing beyond its undisturbed run");
      break;
    }
  }
  target.restore();
  std::printf("[ sweep    ] %s: %s\n", FaultKindName(kind), outcome.Summary().c_str());
  return outcome;
}

}  // namespace nimbrel::testing
