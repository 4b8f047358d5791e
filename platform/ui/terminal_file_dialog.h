// A file-open or file-save dialog as the terminal shows it, browsing the
// module's file namespace.
//
//   ┌ Open ─────────────────────────────────┐
//   │Folder: \USB HD\IMAGES\                 │
//   │┌──────────────────────────────────────┐│
//   ││..\                                   ││   folders first, then the
//   ││V2\                                   ││   files the type matches
//   ││nk.bin                                ││
//   │└──────────────────────────────────────┘│
//   │Name: nk.bin                            │
//   │Type: i.MX6 os image (*.bin)            │
//   │Tab next  F2 type  Esc cancel           │   or what went wrong
//   │                    [ Open ]  [ Cancel ]│
//   └────────────────────────────────────────┘
//
// It opens in the request's initial folder (the root when there is none or
// it cannot be listed), with the initial name; an initial name that is a
// full path opens its folder. The focus starts on the name in a save dialog
// and on the list in an open dialog, and cycles list, name, type, OK and
// Cancel with Tab / Shift-Tab. In the list, arrows move the highlight (a
// highlighted file's name goes into the name field), Enter opens a folder
// or takes a file, Backspace goes up. Typing a character anywhere but on the
// type edits the name; Enter takes it. F2, or arrows and Space on the type,
// choose the next file type, which filters the list (patterns separated by
// ';', '*' and '?' wildcards, without regard to case). A name that is a
// folder (or "\"-rooted path to one) opens it. With OFN_FILEMUSTEXIST a
// missing file is refused, with OFN_PATHMUSTEXIST a missing folder, and a
// name the namespace cannot take is refused; each says why on the message
// line. Esc cancels. A click highlights a list row (a second click on it
// opens it), focuses the name, moves on the type, or presses a button.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/file_namespace.h"
#include "ui/renderer.h"
#include "ui/terminal_canvas.h"
#include "ui/terminal_keys.h"

namespace nimbrel::ui {

// True when `name` matches one of the ';'-separated wildcard patterns.
bool MatchesFilePattern(std::u16string_view name, std::u16string_view patterns);

class FileDialogView {
 public:
  // `files` (may be null: then nothing is listed and names are taken as
  // typed) must outlive the view.
  FileDialogView(FileRequest request, const host::FileNamespace* files);

  // What the dialog ended with.
  struct Outcome {
    std::optional<FileChoice> choice;  // nothing: cancelled
  };

  void Paint(Canvas& canvas) const;
  std::optional<Outcome> HandleKey(const Key& key);
  std::optional<Outcome> HandleClick(int row, int col, ScreenSize screen);

  // What is shown, for tests.
  const std::u16string& folder() const { return folder_; }
  const std::u16string& name() const { return name_; }
  const std::string& message() const { return message_; }
  DWORD filter_index() const { return filter_index_; }
  std::vector<std::u16string> ListedNames() const;  // folders with their trailing '\'

 private:
  enum class Part { kList, kName, kType, kAccept, kCancel };
  struct Layout {
    CellRect frame, list, name, type, accept, cancel;
    int folder_row = 0, message_row = 0;
  };

  Layout Arrange(ScreenSize screen) const;
  void Open(std::u16string folder);
  void Relist();
  void Highlight(int index);
  void NextType(int step);
  std::optional<Outcome> Activate();
  std::optional<Outcome> Accept();

  FileRequest request_;
  const host::FileNamespace* files_;
  std::u16string folder_;  // ends with '\'
  std::vector<host::FileNamespace::FolderEntry> entries_;  // ".." first below the root
  int highlight_ = -1;
  std::u16string name_;
  DWORD filter_index_;
  Part focus_ = Part::kList;
  std::string message_;
};

}  // namespace nimbrel::ui
