#include "host/failure_line.h"


#include "host/debug_output.h"
#include "host/file_namespace.h"
#include "host/utf_convert.h"
#include "src/common/failure_reason.h"

namespace nimbrel::host {
namespace {

// The one instance whose run is watched.
CommandReports* g_reports = nullptr;

// A line that Utf8ToUtf16 cannot convert is dropped without an error.
void WriteLine(DebugOutput& debug, const std::string& line) {
  std::optional<std::u16string> text = Utf8ToUtf16(line);
  if (text) debug.Write(*text);
}

// The host's own knowledge of an entry the tool could not reach (a link and
// where it points), after the tool's words "PATH cannot be reached".
std::string UnreachableEntryDetail(const FailureRecord& record) {
  const UnreachableEntryNote& note = LastUnreachableEntry();
  if (record.code != ERROR_CANT_ACCESS_FILE || note.text.empty()) return "";
  const std::u16string reason = record.reason;
  return reason.rfind(note.path + u" cannot be reached", 0) == 0 ? ": " + note.text : "";
}

}  // namespace

// In "/load a.bin /quit", index 1 finds the '/' at position 12 and gives "/quit"; index 0 ends
// there and loses its trailing blank; index 2 finds no further '/' and gives an empty string.
std::string CommandAt(std::string_view command_line, size_t index) {
  // The tool's commands start at the first character; each runs to the next '/'.
  if (command_line.empty() || command_line[0] != '/') return {};
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = command_line.find('/', start + 1);
    if (start == std::string_view::npos) return {};
  }
  size_t end = command_line.find('/', start + 1);
  std::string_view command = command_line.substr(start, end == std::string_view::npos ? end : end - start);
  while (!command.empty() && (command.back() == ' ' || command.back() == '\t')) command.remove_suffix(1);
  return std::string(command);
}

std::string FailureLine(std::string_view command_line, const FailureRecord& record) {
  const std::string reason = record.reason[0] != 0 ? Utf16ToUtf8Replacing(record.reason) + UnreachableEntryDetail(record)
                                                   : "no reason was recorded";
  if (record.scope == FailureScopeLibraryOpen) return "nimbrel: the update library did not open: " + reason + "\n";
  std::string command;
  if (record.scope == FailureScopeDialogCommand) {
    command = Utf16ToUtf8Replacing(record.control) + " in the dialog";
  } else {
    command = CommandAt(command_line, record.commandIndex);
    if (command.empty()) command = "command " + std::to_string(record.commandIndex + 1);
  }
  std::string line = "nimbrel: " + command + " failed: ";
  if (record.section[0] != 0) {
    line += "section " + Utf16ToUtf8Replacing(record.section) + ", format " + Utf16ToUtf8Replacing(record.format) +
            ", file " + Utf16ToUtf8Replacing(record.file) + ": ";
  }
  return line + reason + "\n";
}

std::string ResultLine(const FailureRecord& record) {
  if (record.result[0] == 0) return {};
  return "nimbrel: " + Utf16ToUtf8Replacing(record.result) + "\n";
}

CommandReports::CommandReports(std::string command_line, DebugOutput& debug, bool show_results, bool quiet_debug)
    : command_line_(std::move(command_line)), debug_(debug), show_results_(show_results), quiet_debug_(quiet_debug) {
  g_reports = this;
  debug_.HoldStderr(quiet_debug_);
  FailureReason_SetObserver(&CommandReports::OnCommandEnd);
  FailureReason_SetBeginObserver(&CommandReports::OnCommandBegin);
}

CommandReports::~CommandReports() {
  FailureReason_SetBeginObserver(nullptr);
  FailureReason_SetObserver(nullptr);
  g_reports = nullptr;
}

void CommandReports::OnCommandBegin(const FailureRecord*) {
  // What was held belongs to no command: the parse's warnings and listing.
  if (g_reports != nullptr && g_reports->quiet_debug_) g_reports->debug_.ReleaseHeld();
}

void CommandReports::OnCommandEnd(const FailureRecord* record) {
  if (g_reports != nullptr) g_reports->CommandEnded(*record);
}

void CommandReports::CommandEnded(const FailureRecord& record) {
  if (quiet_debug_) {
    if (record.succeeded) {
      debug_.DropHeld();
    } else {
      debug_.ReleaseHeld();
    }
  }
  if (record.succeeded) {
    const std::string line = ResultLine(record);
    if (show_results_ && !line.empty()) WriteHostLine(line);
    return;
  }
  // A dialog command that ends without a reason was let go (a file dialog
  // cancelled), and one the user declined needs no explaining either.
  if (record.scope != FailureScopeDialogCommand || record.reason[0] == 0 || record.code == ERROR_CANCELLED) return;
  const std::string line = FailureLine(command_line_, record);
  WriteLine(debug_, line);
  if (!debug_.stderr_enabled()) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_back_.push_back(line);
  }
}

void CommandReports::Finish(bool run_failed) {
  // What is still held came after the last command ended (the library's
  // close); the lines below are shown.
  debug_.HoldStderr(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : held_back_) WriteHostLine(line);
    held_back_.clear();
  }
  if (!run_failed) return;
  // The main thread's record: the batch command that stopped the run, or
  // the library's open that kept any command from running.
  const FailureRecord* record = GetFailureRecord();
  const bool open_failed = record->scope == FailureScopeLibraryOpen && record->ended && !record->succeeded;
  if (record->scope == FailureScopeBatchCommand || open_failed) WriteLine(debug_, FailureLine(command_line_, *record));
}

}  // namespace nimbrel::host
