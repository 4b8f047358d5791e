// Best-of-N wall-clock timing for the benchmarks.
#pragma once

#include <chrono>
#include <functional>

namespace nimbrel::bench {

// Runs `work` `runs` times and returns the fastest run in seconds.
inline double BestSeconds(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

}  // namespace nimbrel::bench
