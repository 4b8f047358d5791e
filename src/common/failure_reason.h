// Why a command failed, in one short line, for the host to show after the
// tool's own texts, and what a command that succeeded did. Where a back end
// (or the front end) refuses, it sets the reason beside its own message; the
// first reason set since the command began is the one kept, since the
// deepest check speaks first and the callers that fail after it only pass
// the failure on. The record is per thread: a batch command runs on the
// thread that reads it afterwards, a command started from a dialog on the
// worker thread that begins and ends it.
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
//
// A command that changes the module without writing a file (registry save
// and clear) says what it did with SetCommandResult where it succeeds.
// FailureReason_End tells the observer the host installed that a command
// ended, on the thread that ran it; each Begin tells the begin observer that
// one starts.
#pragma once

#include "ce/types.h"

constexpr DWORD kFailureTextChars = 260;

// Codes of refusals that have no Win32 code of their own (set with
// SetLastError beside the reason).
constexpr DWORD ERROR_BAD_FORMAT = 11;    // the image failed its check
constexpr DWORD ERROR_INVALID_DATA = 13;  // what the medium or a driver gave is not valid

// What a record is about.
enum FailureScope : DWORD {
  FailureScopeNone = 0,       // nothing began on this thread
  FailureScopeLibraryOpen,    // the library's open, before any command
  FailureScopeBatchCommand,   // a command of the command line (commandIndex)
  FailureScopeDialogCommand,  // a command started from a dialog (control)
};

struct FailureRecord {
  DWORD scope;         // FailureScope
  DWORD commandIndex;  // the batch command that was running (0 = the first)
  BOOL ended;          // FailureReason_End was called
  BOOL succeeded;      // what FailureReason_End was told
  DWORD code;          // the error code of the reason; 0 when none was set
  WCHAR control[kFailureTextChars];  // the dialog's control that started the command
  WCHAR section[kFailureTextChars];
  WCHAR format[kFailureTextChars];
  WCHAR file[kFailureTextChars];
  WCHAR reason[kFailureTextChars];
  WCHAR result[kFailureTextChars];  // what the command did; empty when it said nothing
};

// Told of every FailureReason_End, on the thread that ended the command.
typedef void (*FailureObserver)(const FailureRecord* record);

// A batch command starts: forgets the reason and subject of the one before.
void FailureReason_Begin(DWORD commandIndex);
// The library's open starts (before any command).
void FailureReason_BeginOpen();
// A command started from the dialog control whose text is `control`.
void FailureReason_BeginDialogCommand(LPCWSTR control);
// The running command (or open) ended; tells the observer.
void FailureReason_End(BOOL succeeded);
// The observer of ended commands; null for none.
void FailureReason_SetObserver(FailureObserver observer);
// The observer of commands (and the open) as they begin, told after the
// record was reset; null for none.
void FailureReason_SetBeginObserver(FailureObserver observer);
// The section, format and file the running command works on.
void FailureReason_SetSubject(LPCWSTR section, LPCWSTR format, LPCWSTR file);
// Keeps the reason unless one is kept already, sets the thread's last error
// to `code` and returns FALSE, so a refusal can return it directly.
BOOL SetFailureReason(DWORD code, LPCWSTR format, ...);
// Adds guidance to the kept reason (the refusal's own words stay first), as
// far as the field holds it; returns FALSE.
BOOL AppendFailureReason(LPCWSTR format, ...);
// The reason for a file that CreateFileW could not open, from its last
// error (missing, in use, refused); returns FALSE.
BOOL SetFileOpenFailureReason(DWORD lastError);
// What the running command did (NKDbgPrintfW conventions, no period or line
// end); the last one set is kept. Returns TRUE, so a success can return it.
BOOL SetCommandResult(LPCWSTR format, ...);
// This thread's record.
const FailureRecord* GetFailureRecord();
