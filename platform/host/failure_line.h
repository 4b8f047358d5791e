// The host's lines about the commands the system ran: why one failed (the
// reason the system recorded where it refused) and what a registry save or
// clear did. One stable form, for people and scripts:
//
//   nimbrel: COMMAND failed: section S, format F, file P: REASON
//   nimbrel: COMMAND failed: REASON                (commands without a file)
//   nimbrel: the update library did not open: REASON
//   nimbrel: RESULT                                (what a command did)
//
// COMMAND is the failed command as it was typed, or "CONTROL in the dialog"
// for one started from a dialog's control; REASON is "no reason was
// recorded" when the system set none.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct FailureRecord;

namespace nimbrel::host {

class DebugOutput;

// The command at `index` (0 = the first) of a tool command line as typed:
// the text from its '/' up to the next '/', without trailing blanks. Empty
// when the line has no such command.
std::string CommandAt(std::string_view command_line, size_t index);

// The line (ending in "\n") for the command, or the library open, of
// `record` that failed.
std::string FailureLine(std::string_view command_line, const FailureRecord& record);

// The line (ending in "\n") saying what the command of `record` did; empty
// when it said nothing.
std::string ResultLine(const FailureRecord& record);

// Watches the commands of one run as they end (one instance at a time):
// - a command that succeeded and said what it did gets its result line on
//   stderr, when results are shown (text mode without -q);
// - a command started from a dialog that failed with a reason gets its line
//   in the debug output at once (the log; stderr too unless a screen holds
//   the terminal), and on stderr after the run when the screen held it;
// - with `quiet_debug`, the debug output reaches stderr only for a command
//   (or the library's open) that failed, as it ends, and for what is written
//   between commands (the formats listing of an unknown letter); what a
//   command that succeeded wrote, and what the library's close writes, stays
//   in the log alone.
class CommandReports {
 public:
  CommandReports(std::string command_line, DebugOutput& debug, bool show_results, bool quiet_debug);
  ~CommandReports();
  CommandReports(const CommandReports&) = delete;
  CommandReports& operator=(const CommandReports&) = delete;

  // After the run, with the terminal given back (and before the session
  // ends): the debug output is no longer held; the dialog lines held back
  // on stderr, then, when the run failed, the line of the failed batch
  // command or library open in the debug output.
  void Finish(bool run_failed);

 private:
  static void OnCommandBegin(const FailureRecord* record);
  static void OnCommandEnd(const FailureRecord* record);
  void CommandEnded(const FailureRecord& record);

  const std::string command_line_;
  DebugOutput& debug_;
  const bool show_results_;
  const bool quiet_debug_;
  std::mutex mutex_;
  std::vector<std::string> held_back_;
};

}  // namespace nimbrel::host
