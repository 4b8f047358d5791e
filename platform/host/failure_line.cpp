#include "host/failure_line.h"

#include "host/debug_output.h"
#include "host/utf_convert.h"
#include "src/common/failure_reason.h"

namespace nimbrel::host {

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
  std::string command = CommandAt(command_line, record.commandIndex);
  if (command.empty()) command = "command " + std::to_string(record.commandIndex + 1);
  std::string line = "nimbrel: " + command + " failed: ";
  if (record.section[0] != 0) {
    line += "section " + Utf16ToUtf8Replacing(record.section) + ", format " + Utf16ToUtf8Replacing(record.format) +
            ", file " + Utf16ToUtf8Replacing(record.file) + ": ";
  }
  line += record.reason[0] != 0 ? Utf16ToUtf8Replacing(record.reason) : "no reason was recorded";
  return line + "\n";
}

void ReportFailure(std::string_view command_line, DebugOutput& debug) {
  const FailureRecord* record = GetFailureRecord();
  if (!record->begun) return;
  std::optional<std::u16string> line = Utf8ToUtf16(FailureLine(command_line, *record));
  if (line) debug.Write(*line);
}

}  // namespace nimbrel::host
