// Reading a caller's OPENFILENAMEW into the request a renderer answers, and
// writing the answer back, the same way for every renderer.
#pragma once

#include <optional>

#include "ce/user_api.h"
#include "ui/renderer.h"

namespace nimbrel::ui {

// Nothing when the record is malformed: a wrong lStructSize, no file buffer,
// an initial name not terminated within nMaxFile, a filter whose last
// description has no pattern, or a text not terminated within kMaxTextChars
// (the caller's texts carry no length, so this bound is what stops a walk
// over an unterminated one).
constexpr size_t kMaxTextChars = 32768;
std::optional<FileRequest> ReadFileRequest(const OPENFILENAMEW& record, bool save);

// Writes `choice` into the caller's record: the path (with "." and the
// default extension added when its file name has no extension) into
// lpstrFile, nFileOffset and nFileExtension (the offset of the terminator
// when there is no extension), the file name into lpstrFileTitle when given,
// and the filter index. False, with the record untouched, when the path is
// empty, does not fit a buffer, or names a filter the request does not have.
bool WriteFileChoice(const FileChoice& choice, const FileRequest& request, OPENFILENAMEW* record);

}  // namespace nimbrel::ui
