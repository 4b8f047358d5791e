// The host's additions to the tool's progress dialogs in text mode: the
// progress line names the section and the file, and a dialog whose work
// succeeded is followed by one line saying what was written or saved.
#pragma once

#include <functional>
#include <string>

#include "host/session.h"
#include "ui/text_renderer.h"

namespace nimbrel::host {

class FileNamespace;

// What the tool is working on, as its front end holds it while a progress
// dialog is open.
struct ToolSelection {
  std::u16string section;
  std::u16string file;
};

// The tool's own titles of its progress dialogs.
inline constexpr char kUpdateTitle[] = "Update...";
inline constexpr char kBackupTitle[] = "Section Backup";

// `selection` is read when a dialog's title is set; `files` (which must
// outlive the notes) gives the size of the file when the work succeeded;
// `calls` says how the library's calls ended: a dialog's work succeeded
// only when calls ended while it was open and none of them failed (an
// error box is not always shown: /sue shows none, and leaves the dialog
// open until the library closes).
ui::TextRenderer::ProgressNotes MakeProgressNotes(std::function<ToolSelection()> selection,
                                                  const FileNamespace& files,
                                                  std::function<LibraryCallTally()> calls);

}  // namespace nimbrel::host
