/*
 * Copies a caller's OPENFILENAMEW into a FileRequest that owns its texts, and later stores the
 * chosen path back into the same record. ReadFileRequest gives up on the whole record as soon as
 * one text fails its bound, so a renderer never sees a half-read request. WriteFileChoice needs
 * that request next to the choice, for the filter count and the default extension. It must follow
 * a successful read of the same record, because it writes through lpstrFile without checking it
 * for null again.
 */
#include "ui/file_dialog.h"

#include <algorithm>
#include <string_view>

namespace nimbrel::ui {
namespace {

// A NUL-terminated text of at most `limit` characters; nothing when no
// terminator comes within the limit. A null pointer reads as empty.
std::optional<std::u16string_view> BoundedText(const WCHAR* text, size_t limit) {
  if (text == nullptr) return std::u16string_view();
  // The terminator itself has to lie inside the limit, so the longest text accepted has limit - 1
  // characters, and a limit of 0 reads nothing.
  for (size_t i = 0; i < limit; ++i) {
    if (text[i] == u'\0') return std::u16string_view(text, i);
  }
  return std::nullopt;
}

// Pairs of NUL-terminated texts ended by an empty one.
std::optional<std::vector<FileFilter>> ReadFilter(const WCHAR* filter) {
  std::vector<FileFilter> filters;
  if (filter == nullptr) return filters;
  size_t used = 0;
  while (true) {
    // The bound covers the whole list, so each text gets only what the earlier ones left. For
    // "A\0*.a\0\0", used goes from 0 to 2 to 6, and the empty description at 6 ends the list.
    std::optional<std::u16string_view> description = BoundedText(filter + used, kMaxTextChars - used);
    if (!description) return std::nullopt;
    used += description->size() + 1;
    if (description->empty()) return filters;
    if (used >= kMaxTextChars) return std::nullopt;
    std::optional<std::u16string_view> pattern = BoundedText(filter + used, kMaxTextChars - used);
    if (!pattern || pattern->empty()) return std::nullopt;
    used += pattern->size() + 1;
    if (used >= kMaxTextChars) return std::nullopt;
    filters.push_back({std::u16string(*description), std::u16string(*pattern)});
  }
}

std::optional<std::u16string> OptionalText(const WCHAR* text) {
  std::optional<std::u16string_view> view = BoundedText(text, kMaxTextChars);
  if (!view) return std::nullopt;
  return std::u16string(*view);
}

size_t NameOffset(std::u16string_view path) {
  // Only a backslash separates. Without one the whole path is the name; a path that ends in one
  // has an empty name.
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? 0 : slash + 1;
}

}  // namespace

std::optional<FileRequest> ReadFileRequest(const OPENFILENAMEW& record, bool save) {
  if (record.lStructSize != kOpenFileNameTargetSize || record.lpstrFile == nullptr || record.nMaxFile == 0)
    return std::nullopt;
  FileRequest request;
  request.save = save;
  request.owner = record.hwndOwner;
  request.flags = record.Flags;
  std::optional<std::u16string_view> name = BoundedText(record.lpstrFile, record.nMaxFile);
  std::optional<std::vector<FileFilter>> filters = ReadFilter(record.lpstrFilter);
  std::optional<std::u16string> dir = OptionalText(record.lpstrInitialDir);
  std::optional<std::u16string> title = OptionalText(record.lpstrTitle);
  std::optional<std::u16string> ext = OptionalText(record.lpstrDefExt);
  if (!name || !filters || !dir || !title || !ext) return std::nullopt;
  // lpstrFile is both input and output, so the request keeps its own copy of the name before
  // WriteFileChoice overwrites the buffer.
  request.initial_name = std::u16string(*name);
  request.filters = std::move(*filters);
  request.initial_dir = std::move(*dir);
  request.title = std::move(*title);
  request.default_ext = std::move(*ext);
  // With three filters, 3 is kept while 0 and 4 become 1. With no filters the test always fails
  // and the request gets 1.
  bool index_valid = record.nFilterIndex >= 1 && record.nFilterIndex <= request.filters.size();
  request.filter_index = index_valid ? record.nFilterIndex : 1;
  return request;
}

bool WriteFileChoice(const FileChoice& choice, const FileRequest& request, OPENFILENAMEW* record) {
  if (choice.path.empty()) return false;
  if (!request.filters.empty() && (choice.filter_index < 1 || choice.filter_index > request.filters.size()))
    return false;
  std::u16string path = choice.path;
  size_t name_offset = NameOffset(path);
  size_t dot = path.rfind(u'.');
  // A dot counts only inside the file name. In C:\a.b\file the name starts at 7 and the last dot
  // is at 4, so there is no extension; a default of txt then puts the dot at 11 and nFileExtension
  // becomes 12.
  bool has_extension = dot != std::u16string::npos && dot >= name_offset;
  if (!has_extension && !request.default_ext.empty()) {
    dot = path.size();
    path += u'.';
    path += request.default_ext;
    has_extension = true;
  }
  size_t name_length = path.size() - name_offset;
  // Every refusal comes before the first write, which is what leaves the record untouched on
  // false. The >= keeps room for the terminator: 15 characters need an nMaxFile of at least 16.
  // The 0xFFFF cap lets both offsets fit a WORD.
  if (path.size() >= record->nMaxFile || path.size() > 0xFFFF) return false;
  if (record->lpstrFileTitle != nullptr && name_length >= record->nMaxFileTitle) return false;

  std::copy(path.begin(), path.end(), record->lpstrFile);
  record->lpstrFile[path.size()] = u'\0';
  if (record->lpstrFileTitle != nullptr) {
    std::copy(path.begin() + static_cast<std::ptrdiff_t>(name_offset), path.end(), record->lpstrFileTitle);
    record->lpstrFileTitle[name_length] = u'\0';
  }
  record->nFileOffset = static_cast<WORD>(name_offset);
  record->nFileExtension = static_cast<WORD>(has_extension ? dot + 1 : path.size());
  record->nFilterIndex = request.filters.empty() ? record->nFilterIndex : choice.filter_index;
  return true;
}

}  // namespace nimbrel::ui
