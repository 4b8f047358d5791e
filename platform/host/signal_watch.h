// The signals that ask the tool to end (SIGINT, SIGTERM, SIGHUP), taken in
// by a thread of their own instead of a handler.
//
// Why this is safe: the signals are blocked in every thread (the block is
// set while the process has one thread, and threads inherit it), so none
// ever interrupts the tool's code; the kernel queues them and the watching
// thread reads them from a signalfd as ordinary data. Whatever is done about
// one runs as plain code on that thread, with every lock and allocation
// allowed: nothing needs to be async-signal-safe, because nothing runs in
// signal context.
//
// A signal the process was started with ignored (a shell's background job,
// nohup) stays ignored and is not watched.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace nimbrel::host {

class SignalWatch {
 public:
  // The name of a watched signal ("SIGINT"); "signal N" for any other.
  static std::string Name(int signal_number);

  // Blocks the watched signals in the calling thread, which must be the
  // process's only thread, and starts the watching thread, which calls
  // `on_signal` on itself with the first signal that arrives and then
  // watches no more. Null with *error when the host refuses (the block is
  // undone then).
  static std::unique_ptr<SignalWatch> Start(std::function<void(int signal_number)> on_signal, std::string* error);

  // Stops the watching thread and waits for it (for `on_signal` too, when
  // it runs). The signals stay blocked: one that arrives from here on waits
  // for TakePending.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // A watched signal that arrived and was not yet taken in, taken now; 0
  // when none. For after the watch has stopped.
  static int TakePending();

 private:
  SignalWatch(int signal_fd, int stop_fd, std::function<void(int)> on_signal);
  void Watch();

  const int signal_fd_;
  const int stop_fd_;
  const std::function<void(int)> on_signal_;
  std::thread thread_;
};

}  // namespace nimbrel::host
