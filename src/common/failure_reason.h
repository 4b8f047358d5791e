// Why a command failed, in one short line, for the host to show after the
// tool's own texts. Where a back end (or the front end) refuses, it sets the
// reason beside its own message; the first reason set since the command
// began is the one kept, since the deepest check speaks first and the callers
// that fail after it only pass the failure on. The record is per thread:
// a batch command runs on the thread that reads it afterwards.
//
// Every back end gives its refusals a reason the same way, one line at the
// refusal site:
//   if (header.magic != kMagic) return SetFailureReason(ERROR_BAD_FORMAT, u"not a BIN image");
// The text is formatted with the NKDbgPrintfW conventions (%s wide, %S
// narrow, %u, %X ...), names what was found and what is wanted, and has no
// trailing period or line end.
// A back end added later takes the same channel: it includes this header and
// sets the reason at each of its refusals; the front end and the host need
// nothing more. `cond || SetFailureReason(...)` keeps a check in one line
// where a refusal is a condition rather than a return.
#pragma once

#include "ce/types.h"

constexpr DWORD kFailureTextChars = 260;

// Codes of refusals that have no Win32 code of their own (set with
// SetLastError beside the reason).
constexpr DWORD ERROR_BAD_FORMAT = 11;    // the image failed its check
constexpr DWORD ERROR_INVALID_DATA = 13;  // the medium holds nothing valid to back up

struct FailureRecord {
  BOOL begun;          // a batch command ran on this thread
  DWORD commandIndex;  // the batch command that was running (0 = the first)
  DWORD code;          // the error code of the reason; 0 when none was set
  WCHAR section[kFailureTextChars];
  WCHAR format[kFailureTextChars];
  WCHAR file[kFailureTextChars];
  WCHAR reason[kFailureTextChars];
};

// A batch command starts: forgets the reason and subject of the one before.
void FailureReason_Begin(DWORD commandIndex);
// The section, format and file the running command works on.
void FailureReason_SetSubject(LPCWSTR section, LPCWSTR format, LPCWSTR file);
// Keeps the reason unless one is kept already, sets the thread's last error
// to `code` and returns FALSE, so a refusal can return it directly.
BOOL SetFailureReason(DWORD code, LPCWSTR format, ...);
// The reason for a file that CreateFileW could not open, from its last
// error (missing, in use, refused); returns FALSE.
BOOL SetFileOpenFailureReason(DWORD lastError);
// This thread's record.
const FailureRecord* GetFailureRecord();
