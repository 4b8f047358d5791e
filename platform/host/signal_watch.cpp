/*
 * Turns the end signals into one call of a callback on a dedicated thread. Start blocks the
 * signals, opens a signalfd for them and an eventfd for stopping, and runs Watch, which sleeps in
 * poll on both. The destructor wakes Watch through the eventfd and joins it; because the block
 * stays in place, TakePending can still fetch a signal that came too late for the thread.
 */
#include "host/signal_watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace nimbrel::host {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

// The watched signals the process does not ignore.
sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kWatched) {
    struct sigaction action {};
    // With a null new action sigaction only queries. An ignored signal is left out of the set, so
    // it is neither blocked nor read from the signalfd; if the query fails, the signal is watched.
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal_number);
  }
  return set;
}

}  // namespace

std::string SignalWatch::Name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal " + std::to_string(signal_number);
}

std::unique_ptr<SignalWatch> SignalWatch::Start(std::function<void(int)> on_signal, std::string* error) {
  const sigset_t set = WatchedSet();
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) {
    *error = "cannot block the signals that end the tool";
    return nullptr;
  }
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  const int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || stop_fd < 0) {
    *error = std::string("cannot watch the signals that end the tool: ") + std::strerror(errno);
    if (signal_fd >= 0) close(signal_fd);
    if (stop_fd >= 0) close(stop_fd);
    // Puts back the caller's own mask rather than just unblocking the set, since some of these
    // signals may have been blocked before.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return nullptr;
  }
  std::unique_ptr<SignalWatch> watch(new SignalWatch(signal_fd, stop_fd, std::move(on_signal)));
  // Started only after the mask is set, so the thread inherits the block. It holds a bare pointer,
  // which stays valid because the destructor joins before the members go.
  watch->thread_ = std::thread([self = watch.get()] { self->Watch(); });
  return watch;
}

SignalWatch::SignalWatch(int signal_fd, int stop_fd, std::function<void(int)> on_signal)
    : signal_fd_(signal_fd), stop_fd_(stop_fd), on_signal_(std::move(on_signal)) {}

SignalWatch::~SignalWatch() {
  // Any non-zero count makes the eventfd readable, which ends the poll in Watch.
  const uint64_t one = 1;
  while (write(stop_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  // Joined before the descriptors are closed, so Watch cannot poll a closed or reused number. The
  // watching thread itself must therefore not destroy the object: it would be joining itself.
  thread_.join();
  close(signal_fd_);
  close(stop_fd_);
}

void SignalWatch::Watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is tested first: if a signal is ready too, it stays unread and pending, for TakePending
    // to find.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    const ssize_t n = read(signal_fd_, &info, sizeof(info));
    if (n == static_cast<ssize_t>(sizeof(info))) {
      on_signal_(static_cast<int>(info.ssi_signo));
      return;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

int SignalWatch::TakePending() {
  const sigset_t set = WatchedSet();
  const timespec now{0, 0};
  // The zero timeout makes this a check that does not wait; with nothing pending it returns -1,
  // which becomes 0 below.
  const int signal_number = sigtimedwait(&set, nullptr, &now);
  return signal_number > 0 ? signal_number : 0;
}

}  // namespace nimbrel::host
