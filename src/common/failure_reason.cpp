#include "src/common/failure_reason.h"

#include <cstdarg>

#include "ce/windows.h"

namespace {

thread_local FailureRecord t_record = {};
// Set by the host before any command runs.
FailureObserver g_observer = nullptr;
FailureObserver g_begin_observer = nullptr;

void BeginRecord(DWORD scope) {
  t_record = {};
  t_record.scope = scope;
}

// A null text becomes an empty one. wcsncpy adds no terminator when the text fills the space, so
// the last place is set to zero by hand and at most 259 characters are kept.
void CopyText(WCHAR* target, LPCWSTR text) {
  target[0] = 0;
  if (text == nullptr) return;
  wcsncpy(target, text, kFailureTextChars - 1);
  target[kFailureTextChars - 1] = 0;
}

// Why `path` is no path of the module's file system, as CE spells paths.
LPCWSTR WhyNotAModulePath(LPCWSTR path) {
  if (path[0] != u'\\') return u"it does not start with \\ (as \\USB HD\\IMAGES\\nk.bin)";
  for (LPCWSTR c = path; *c != 0; ++c) {
    if (wcschr(u"/:*?\"<>|", *c) != nullptr) return u"its names may not hold / : * ? \" < > or |";
    if (*c < 0x20) return u"its names may not hold control characters";
    if (c[0] == u'\\' && c[1] == u'\\') return u"it holds an empty name (two \\ in a row)";
  }
  if (path[1] != 0 && path[wcslen(path) - 1] == u'\\') return u"it ends with \\, which names a folder";
  return u"one of its names is . or cannot be spelt on the module";
}

void TellBegin() {
  if (g_begin_observer != nullptr) g_begin_observer(&t_record);
}

}  // namespace

void FailureReason_Begin(DWORD commandIndex) {
  BeginRecord(FailureScopeBatchCommand);
  t_record.commandIndex = commandIndex;
  TellBegin();
}

void FailureReason_BeginOpen() {
  BeginRecord(FailureScopeLibraryOpen);
  TellBegin();
}

void FailureReason_BeginDialogCommand(LPCWSTR control) {
  BeginRecord(FailureScopeDialogCommand);
  CopyText(t_record.control, control);
  TellBegin();
}

void FailureReason_End(BOOL succeeded) {
  t_record.ended = TRUE;
  t_record.succeeded = succeeded ? TRUE : FALSE;
  if (g_observer != nullptr) g_observer(&t_record);
}

void FailureReason_SetObserver(FailureObserver observer) { g_observer = observer; }

void FailureReason_SetBeginObserver(FailureObserver observer) { g_begin_observer = observer; }

void FailureReason_SetSubject(LPCWSTR section, LPCWSTR format, LPCWSTR file) {
  CopyText(t_record.section, section);
  CopyText(t_record.format, format);
  CopyText(t_record.file, file);
}

BOOL SetFailureReason(DWORD code, LPCWSTR format, ...) {
  // Set even when an earlier reason is kept: after code 11 and then 13, the thread's last error is
  // 13 while the record still holds 11.
  SetLastError(code);
  if (t_record.reason[0] != 0) return FALSE;
  va_list args;
  va_start(args, format);
  _vsnwprintf(t_record.reason, kFailureTextChars, format, args);
  va_end(args);
  t_record.code = code;
  return FALSE;
}

BOOL AppendFailureReason(LPCWSTR format, ...) {
  const size_t used = wcslen(t_record.reason);
  va_list args;
  va_start(args, format);
  _vsnwprintf(t_record.reason + used, kFailureTextChars - used, format, args);
  va_end(args);
  return FALSE;
}

BOOL SetFileOpenFailureReason(DWORD lastError) {
  switch (lastError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return SetFailureReason(lastError, u"the file does not exist");
    case ERROR_SHARING_VIOLATION:
      return SetFailureReason(lastError, u"the file is in use");
    case ERROR_ACCESS_DENIED:
      return SetFailureReason(lastError, u"the file may not be opened (access denied)");
    case ERROR_INVALID_NAME:
      return SetFailureReason(lastError, u"the file cannot be opened (error %u): the name is not a valid module path: %s",
                              static_cast<unsigned>(lastError), WhyNotAModulePath(t_record.file));
    default:
      return SetFailureReason(lastError, u"the file cannot be opened (error %u)", static_cast<unsigned>(lastError));
  }
}

BOOL SetCommandResult(LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  _vsnwprintf(t_record.result, kFailureTextChars, format, args);
  va_end(args);
  return TRUE;
}

const FailureRecord* GetFailureRecord() { return &t_record; }
