/*
 * Turns each guest error into one line, counts it and keeps it as the latest under the mutex, then
 * passes it to the sink or to the fallback output.
 */
#include "sim/guest_error_log.h"

#include <cstdarg>
#include <cstdio>

#include "host/debug_output.h"
#include "host/services.h"

namespace nimbrel::sim {
namespace {

void WriteToSessionOrStderr(std::string_view line) {
  host::DebugOutput* debug = host::CurrentServices().debug;
  if (debug == nullptr) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    return;
  }
  // Guest error texts are ASCII; the debug output takes the target's UTF-16
  // and its line ends.
  std::u16string wide(line.begin(), line.end());
  wide += u"\r\n";
  debug->Write(wide);
}

}  // namespace

void GuestErrorLog::Report(std::string_view model, std::string_view text) {
  std::string line = "guest error: ";
  line.append(model);
  line += ": ";
  line.append(text);
  {
    std::lock_guard lock(mutex_);
    ++count_;
    last_ = line;
  }
  // Runs after the lock is released, so a sink may call count() or last() without deadlocking.
  // Reports from several threads can therefore reach the sink at the same time.
  if (sink_) {
    sink_(line);
  } else {
    WriteToSessionOrStderr(line);
  }
}

void GuestErrorLog::Reportf(std::string_view model, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // The terminator takes one of the 512 bytes, so at most 511 characters are kept.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Report(model, text);
}

uint64_t GuestErrorLog::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::string GuestErrorLog::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

GuestErrorLog& DefaultGuestErrorLog() {
  static GuestErrorLog log;
  return log;
}

}  // namespace nimbrel::sim
