// Wall-clock timing for the benchmarks: medians of interleaved runs, peak
// memory, and whole processes started the lean way.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace nimbrel::bench {

inline double SecondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// The process's peak resident memory so far, in KiB.
inline long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `work` `runs` times and returns the median run in seconds.
inline double MedianSeconds(int runs, const std::function<void()>& work) {
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) seconds.push_back(SecondsOf(work));
  return Median(std::move(seconds));
}

// Runs every one of `works` once per round, `rounds` times, so that a
// change in the machine's load falls on all of them alike, and returns the
// median seconds of each, in order. `before` (may be empty) runs untimed
// ahead of each timed run, with the index of the work that follows. With
// `mirrored`, every other round runs the works in the reverse order, so that
// what a run leaves to the machine (dirty pages still to be written back)
// falls on the work after it and the work before it alike.
inline std::vector<double> InterleavedMedians(int rounds, const std::vector<std::function<void()>>& works,
                                              const std::function<void(size_t)>& before = {}, bool mirrored = false) {
  std::vector<std::vector<double>> seconds(works.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t step = 0; step < works.size(); ++step) {
      const size_t i = mirrored && round % 2 == 1 ? works.size() - 1 - step : step;
      if (before) before(i);
      seconds[i].push_back(SecondsOf(works[i]));
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& each : seconds) medians.push_back(Median(std::move(each)));
  return medians;
}

// Starts a program with its output thrown away; its process id, or -1 when
// it cannot be started.
inline pid_t StartQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Waits for a started program: its exit code, or -1 when it did not exit
// (or was never started). *peak_kib (when given) receives the process's
// peak resident memory, as the kernel accounted it.
inline int WaitExit(pid_t pid, long* peak_kib = nullptr) {
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
  if (peak_kib != nullptr) *peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with its output thrown away; its exit code, or -1 when it
// did not exit. *peak_kib (when given) receives the process's peak resident
// memory, as the kernel accounted it.
inline int RunQuiet(const std::vector<std::string>& argv, long* peak_kib = nullptr) {
  return WaitExit(StartQuiet(argv), peak_kib);
}

}  // namespace nimbrel::bench
