// One log for the guest errors of every device model: what a program did to
// the simulated hardware that the hardware would not accept (an unknown
// register, a malformed descriptor chain, an address outside RAM). A guest
// error never stops the simulation; the model ignores the access or ends the
// operation, and says so here, naming itself.
//
// Each report is one line "guest error: MODEL: TEXT". It goes to the sink the
// log was made with; the default sink is the running session's debug output
// (the module's debug log) when one is installed, else stderr.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace nimbrel::sim {

class GuestErrorLog {
 public:
  // Receives one whole line, without a line end.
  using Sink = std::function<void(std::string_view line)>;

  GuestErrorLog() = default;
  explicit GuestErrorLog(Sink sink) : sink_(std::move(sink)) {}
  GuestErrorLog(const GuestErrorLog&) = delete;
  GuestErrorLog& operator=(const GuestErrorLog&) = delete;

  void Report(std::string_view model, std::string_view text);
  // printf-style text; cut at 512 characters.
  [[gnu::format(printf, 3, 4)]] void Reportf(std::string_view model, const char* format, ...);

  // Reports so far, and the last line (empty before the first). Thread-safe.
  uint64_t count() const;
  std::string last() const;

 private:
  Sink sink_;
  mutable std::mutex mutex_;
  uint64_t count_ = 0;
  std::string last_;
};

// The log of models that are not given one of their own (the BSP).
GuestErrorLog& DefaultGuestErrorLog();

}  // namespace nimbrel::sim
