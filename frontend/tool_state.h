// The front end's process-wide state and the parsed command list.
#pragma once

#include <atomic>

#include "ce/types.h"
#include "src/updatelib/update_lib.h"

constexpr DWORD kSelectionChars = 260;

struct ToolState {
  HINSTANCE AppInstance = nullptr;
  UpdateLibHandle LibraryHandle = nullptr;
  HWND MainWindow = nullptr;
  // Polled by a worker while the progress dialog starts on its own thread.
  std::atomic<HWND> ProgressWindow{nullptr};
  WCHAR SelectedSections[kSelectionChars] = {};
  WCHAR SelectedFormat[kSelectionChars] = {};
  WCHAR SelectedFileName[kSelectionChars] = {};  // empty: the workers ask for a file
  BOOL Unattended = FALSE;                         // no questions, no success boxes
  BOOL ShowErrors = TRUE;                          // error boxes are shown
  DWORD WarmbootSocMask = 0;
  DWORD ColdbootSocMask = 0x38;
  WCHAR LastFolder[kSelectionChars] = u"\\USB HD\\IMAGES";  // initial folder of the file dialogs
};

extern ToolState g_ToolState;

enum CommandType : BYTE {
  CmdUpdate = 0,
  CmdRegistrySave = 1,
  CmdRegistryClear = 2,
  CmdReboot = 3,
  CmdReservedB = 4,
  CmdReservedW = 5,
  CmdBackup = 6,
};

constexpr DWORD kArgumentChars = 260;  // at most 259 characters of text
constexpr DWORD kMaxCommands = 20;
// The longest reboot delay accepted: one hour.
constexpr DWORD kMaxRebootDelayMs = 3600000;

struct CommandEntry {
  union {
    WCHAR argument[kArgumentChars];
    DWORD delay;  // CmdReboot: milliseconds
  };
  CommandType command;
  BOOL unattended;
  BOOL showErrors;
};

struct CommandList {
  CommandEntry entries[kMaxCommands];
  DWORD count;
};

extern CommandList g_CommandList;

// Back to the state a new process starts with.
void ResetToolState();
