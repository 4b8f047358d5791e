/*
 * Builds the callback that turns a progress dialog's title into a progress line and, for the two
 * titles it knows, a second callback that writes the closing line. The first reads the selection
 * and the call tally when it is given the title; the second keeps copies of both and compares the
 * tally with a fresh one to decide whether it has anything to say.
 */
#include "host/progress_notes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "host/file_namespace.h"
#include "host/utf_convert.h"

namespace nimbrel::host {
namespace {

// " (N bytes)" for a file of the module's namespace, or "" when it cannot be read.
std::string SizeText(const FileNamespace& files, std::u16string_view path) {
  UniqueFd fd;
  bool existed = false;
  struct stat status {};
  // The order matters: fstat needs the descriptor that a successful OpenFile leaves in fd.
  if (files.OpenFile(path, O_RDONLY, 0, &fd, &existed) != ERROR_SUCCESS || fstat(fd.get(), &status) != 0) return "";
  return " (" + std::to_string(status.st_size) + " bytes)";
}

}  // namespace

ui::TextRenderer::ProgressNotes MakeProgressNotes(std::function<ToolSelection()> selection,
                                                  const FileNamespace& files,
                                                  std::function<LibraryCallTally()> calls) {
  return [selection = std::move(selection), &files,
          calls = std::move(calls)](const std::string& title) -> ui::TextRenderer::ProgressNote {
    const bool update = title == kUpdateTitle;
    // Any other title passes through unchanged with no closing callback, and neither the selection
    // nor the tally is read.
    if (!update && title != kBackupTitle) return {title, nullptr};
    // Read now: the front end clears its selection once the work is done.
    const ToolSelection now = selection();
    const std::string section = Utf16ToUtf8Replacing(now.section);
    const std::string file = Utf16ToUtf8Replacing(now.file);
    const std::string where = (update ? " from " : " to ") + file;
    // The baseline for this dialog, so that calls and failures from earlier in the session do not
    // count in its verdict.
    const LibraryCallTally before = calls();
    return {title + " " + section + where,
            [=, &files, path = now.file]() -> std::optional<std::string> {
              const LibraryCallTally after = calls();
              // From {ended 3, failed 1}, a later {5, 1} gives the line, while {5, 2} (a new
              // failure) and {3, 1} (no call ended) give none.
              if (after.ended == before.ended || after.failed != before.failed) return std::nullopt;
              return "nimbrel: " + section + (update ? " updated" : " saved") + where + SizeText(files, path);
            }};
  };
}

}  // namespace nimbrel::host
