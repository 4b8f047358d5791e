#include "host/progress_notes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <utility>

#include "host/file_namespace.h"
#include "host/utf_convert.h"

namespace nimbrel::host {
namespace {

enum class Work { kOther, kUpdate, kBackup };

struct Noted {
  Work work = Work::kOther;
  std::string section;
  std::string file;
  std::u16string file_path;
};

// The size of a file of the module's namespace, or "" when it cannot be read.
std::string SizeText(const FileNamespace& files, std::u16string_view path) {
  UniqueFd fd;
  bool existed = false;
  struct stat status {};
  if (files.OpenFile(path, O_RDONLY, 0, &fd, &existed) != ERROR_SUCCESS || fstat(fd.get(), &status) != 0) return "";
  return " (" + std::to_string(status.st_size) + " bytes)";
}

}  // namespace

ui::TextRenderer::ProgressNotes MakeProgressNotes(std::function<ToolSelection()> selection,
                                                  const FileNamespace& files) {
  auto noted = std::make_shared<Noted>();
  ui::TextRenderer::ProgressNotes notes;
  notes.label = [noted, selection = std::move(selection)](const std::string& title) {
    *noted = Noted{};
    if (title == kUpdateTitle) noted->work = Work::kUpdate;
    if (title == kBackupTitle) noted->work = Work::kBackup;
    if (noted->work == Work::kOther) return title;
    const ToolSelection now = selection();
    noted->section = Utf16ToUtf8Replacing(now.section);
    noted->file = Utf16ToUtf8Replacing(now.file);
    noted->file_path = now.file;
    return title + " " + noted->section + (noted->work == Work::kUpdate ? " from " : " to ") + noted->file;
  };
  notes.result = [noted, &files]() -> std::string {
    switch (noted->work) {
      case Work::kUpdate:
        return "nimbrel: " + noted->section + " updated from " + noted->file + SizeText(files, noted->file_path);
      case Work::kBackup:
        return "nimbrel: " + noted->section + " saved to " + noted->file + SizeText(files, noted->file_path);
      case Work::kOther:
        break;
    }
    return "";
  };
  return notes;
}

}  // namespace nimbrel::host
