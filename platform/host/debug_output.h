// Where NKDbgPrintfW text goes. A session installs one DebugOutput in
// CurrentServices().debug; without one the text goes to stderr.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "ce/types.h"

namespace nimbrel::host {

// The most characters one NKDbgPrintfW call produces; longer text is cut.
constexpr size_t kDebugTextLimit = 16384;

// Writes text to stderr as UTF-8 (unpaired surrogates as U+FFFD), exactly as
// given: "\r" and "\n" pass unchanged. Serialised with every other stderr
// write of debug text, so two calls never interleave.
void WriteDebugTextToStderr(std::u16string_view text);
// Writes a line of the host's own (UTF-8, with its "\n") to stderr in one
// write, serialised with the debug text, so no other output splits it.
void WriteHostLine(std::string_view line);

// The debug sink of a session: each text goes, whole and in call order, to
// stderr (when enabled), to the debug log file (when set) and to an
// in-memory capture (when enabled). All members are thread-safe; one Write
// is never interleaved with another in any of the three.
class DebugOutput {
 public:
  DebugOutput() = default;
  ~DebugOutput();
  DebugOutput(const DebugOutput&) = delete;
  DebugOutput& operator=(const DebugOutput&) = delete;

  // Off by default.
  void EnableStderr(bool enabled);
  bool stderr_enabled() const;
  // While holding, the texts meant for stderr wait in memory until
  // ReleaseHeld shows them or DropHeld forgets them (a quiet success shows
  // none, a failure shows its own). Off by default; turning it off drops
  // what is held. The log and the capture get every text at once either way.
  // At most the last kHeldLimit characters wait (at a line's start); a
  // release of a cut hold says first that the rest is in the log only.
  void HoldStderr(bool holding);
  void ReleaseHeld();
  void DropHeld();
  // On by default; turning it off also drops what was captured.
  void EnableCapture(bool enabled);
  // Appends every later text to the host file at `path` (created with mode
  // 0644 when missing) as UTF-8, one write per text, so nothing waits in a
  // buffer when the process ends. An empty path closes the log. Returns
  // ERROR_SUCCESS or the CE error code; on failure no log is set. With
  // `own_file` (the module's debug.log) a link at `path` is refused
  // (ERROR_ACCESS_DENIED), never followed, and so is anything but a file.
  DWORD SetLogFile(const std::string& path, bool own_file = false);

  // Sends one text to every enabled sink. A log write that fails is dropped;
  // the other sinks still get the text.
  void Write(std::u16string_view text);

  std::u16string Captured() const;
  void ClearCaptured();

 private:
  void CloseLog();

  mutable std::mutex mutex_;
  bool to_stderr_ = false;
  bool holding_ = false;
  std::u16string held_;
  bool held_cut_ = false;  // its start was dropped to stay within kHeldLimit
  static constexpr size_t kHeldLimit = 64 * 1024;
  bool capture_ = true;
  int log_fd_ = -1;
  std::u16string captured_;
};

}  // namespace nimbrel::host
