/*
 * Carries debug text to stderr, to a log descriptor and to an in-memory capture, converting UTF-16
 * to UTF-8 for the first two. NKDbgPrintfW formats one text and gives it to the session's sink, or
 * straight to stderr when none is installed. The sink's state is guarded by mutex_, stderr by one
 * mutex shared by all its writers here. Where both are needed mutex_ is taken first, so code
 * holding the stderr mutex must not call back into the sink.
 */
#include "host/debug_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "ce/kernel_api.h"
#include "host/host_error.h"
#include "host/services.h"
#include "host/utf_convert.h"
#include "host/wide_format.h"

namespace nimbrel::host {
namespace {

// Writes all of `bytes` unless the descriptor fails.
void WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal before any byte went out is no failure, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::mutex& StderrMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void WriteDebugTextToStderr(std::u16string_view text) {
  const std::string bytes = Utf16ToUtf8Replacing(text);
  std::lock_guard lock(StderrMutex());
  WriteAll(STDERR_FILENO, bytes);
}

void WriteHostLine(std::string_view line) {
  std::lock_guard lock(StderrMutex());
  WriteAll(STDERR_FILENO, line);
}

DebugOutput::~DebugOutput() { CloseLog(); }

void DebugOutput::EnableStderr(bool enabled) {
  std::lock_guard lock(mutex_);
  to_stderr_ = enabled;
}

bool DebugOutput::stderr_enabled() const {
  std::lock_guard lock(mutex_);
  return to_stderr_;
}

void DebugOutput::HoldStderr(bool holding) {
  std::lock_guard lock(mutex_);
  holding_ = holding;
  held_.clear();
  held_cut_ = false;
}

// holding_ stays set, so text written after a release waits again until the next release or drop.
void DebugOutput::ReleaseHeld() {
  std::lock_guard lock(mutex_);
  if (to_stderr_ && held_cut_) {
    WriteDebugTextToStderr(u"(the earlier debug output of this command is in the log only)\r\n");
  }
  if (to_stderr_) WriteDebugTextToStderr(held_);
  held_.clear();
  held_cut_ = false;
}

void DebugOutput::DropHeld() {
  std::lock_guard lock(mutex_);
  held_.clear();
  held_cut_ = false;
}

void DebugOutput::EnableCapture(bool enabled) {
  std::lock_guard lock(mutex_);
  capture_ = enabled;
  if (!enabled) captured_.clear();
}

DWORD DebugOutput::SetLogFile(const std::string& path, bool own_file) {
  std::lock_guard lock(mutex_);
  // Closing first leaves log_fd_ at -1 on each error return below. CloseLog takes no lock itself,
  // since mutex_ is already held here and is not recursive.
  CloseLog();
  if (path.empty()) return ERROR_SUCCESS;
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (own_file ? O_NOFOLLOW | O_NONBLOCK : 0);
  const int fd = ::open(path.c_str(), flags, 0644);
  // ELOOP: a link; ENXIO: a FIFO that no one reads.
  if (fd < 0) return own_file && (errno == ELOOP || errno == ENXIO) ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
  // The check is on the open descriptor, not the path, so it judges the very file the log will
  // write to.
  struct stat st;
  if (own_file && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  log_fd_ = fd;
  return ERROR_SUCCESS;
}

void DebugOutput::CloseLog() {
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
}

void DebugOutput::Write(std::u16string_view text) {
  std::lock_guard lock(mutex_);
  if (to_stderr_ && holding_) {
    held_.append(text);
    // A failing chip can write a line per page: what waits for stderr is
    // bounded to the command's last lines, the log keeps them all.
    if (held_.size() > kHeldLimit) {
      // Cutting to half the limit leaves room for many writes before the next erase. With 65636
      // characters held, the search starts at 65636 - 32768 = 32868 and the text after the next
      // line end stays; with no line end there, everything held goes.
      size_t cut = held_.size() - kHeldLimit / 2;
      const size_t line_end = held_.find(u'\n', cut);
      cut = line_end == std::u16string::npos ? held_.size() : line_end + 1;
      held_.erase(0, cut);
      held_cut_ = true;
    }
  } else if (to_stderr_) {
    WriteDebugTextToStderr(text);
  }
  if (log_fd_ >= 0) WriteAll(log_fd_, Utf16ToUtf8Replacing(text));
  if (capture_) captured_.append(text);
}

std::u16string DebugOutput::Captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

void DebugOutput::ClearCaptured() {
  std::lock_guard lock(mutex_);
  captured_.clear();
}

}  // namespace nimbrel::host

void NKDbgPrintfW(LPCWSTR format, ...) {
  if (format == nullptr) return;
  std::u16string text;
  va_list args;
  va_start(args, format);
  nimbrel::host::AppendFormatted(&text, nimbrel::host::kDebugTextLimit, format, args);
  va_end(args);
  // The text is a C string on the target: a NUL that %c put into it ends it.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  if (nimbrel::host::DebugOutput* debug = nimbrel::host::CurrentServices().debug) {
    debug->Write(text);
  } else {
    nimbrel::host::WriteDebugTextToStderr(text);
  }
}
