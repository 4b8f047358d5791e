// The host's line after a failed command: which command, on which section,
// format and file, and why (the reason the system recorded where it
// refused). One stable form, for people and scripts:
//
//   nimbrel: COMMAND failed: section S, format F, file P: REASON
//   nimbrel: COMMAND failed: REASON                (commands without a file)
//
// COMMAND is the failed command as it was typed; REASON is "no reason was
// recorded" when the system set none.
#pragma once

#include <string>
#include <string_view>

struct FailureRecord;

namespace nimbrel::host {

class DebugOutput;

// The command at `index` (0 = the first) of a tool command line as typed:
// the text from its '/' up to the next '/', without trailing blanks. Empty
// when the line has no such command.
std::string CommandAt(std::string_view command_line, size_t index);

// The line (ending in "\n") for the command of `record` that failed.
std::string FailureLine(std::string_view command_line, const FailureRecord& record);

// After a failed run: writes the line of the command that failed to the
// debug output (stderr in text mode, and the log). Nothing when no batch
// command ran.
void ReportFailure(std::string_view command_line, DebugOutput& debug);

}  // namespace nimbrel::host
