/*
 * Keeps one record per thread of the running command: its subject, the first reason it failed and
 * what it did. A Begin call clears the record, the setters fill it while the command runs, and
 * FailureReason_End marks it finished and passes it to the observer. The record stays readable
 * until the next Begin call on the same thread.
 */
#include "src/common/failure_reason.h"

#include <cstdarg>

#include "ce/windows.h"

namespace {

thread_local FailureRecord t_record = {};
// Set by the host before any command runs.
FailureObserver g_observer = nullptr;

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

}  // namespace

void FailureReason_Begin(DWORD commandIndex) {
  BeginRecord(FailureScopeBatchCommand);
  t_record.commandIndex = commandIndex;
}

void FailureReason_BeginOpen() { BeginRecord(FailureScopeLibraryOpen); }

void FailureReason_BeginDialogCommand(LPCWSTR control) {
  BeginRecord(FailureScopeDialogCommand);
  CopyText(t_record.control, control);
}

void FailureReason_End(BOOL succeeded) {
  t_record.ended = TRUE;
  t_record.succeeded = succeeded ? TRUE : FALSE;
  if (g_observer != nullptr) g_observer(&t_record);
}

void FailureReason_SetObserver(FailureObserver observer) { g_observer = observer; }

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

BOOL SetFileOpenFailureReason(DWORD lastError) {
  switch (lastError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return SetFailureReason(lastError, u"the file does not exist");
    case ERROR_SHARING_VIOLATION:
      return SetFailureReason(lastError, u"the file is in use");
    case ERROR_ACCESS_DENIED:
      return SetFailureReason(lastError, u"the file may not be opened (access denied)");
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
