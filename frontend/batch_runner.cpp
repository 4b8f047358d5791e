/*
 * Runs the parsed command list in order on one UpdateLib handle, or shows the main dialog when the
 * list is empty. The handle is opened first and kept in g_ToolState, where BackupWorker reads it,
 * and is closed after the last entry. The flags of an entry are copied into g_ToolState before it
 * runs, since the workers and error boxes read them there. The first entry that fails ends the
 * batch.
 */
#include "ce/windows.h"
#include "frontend/command_line.h"
#include "frontend/front_end.h"
#include "src/common/failure_reason.h"

namespace {

void ShowBatchError(LPCWSTR text) {
  if (g_ToolState.ShowErrors) MessageBoxW(nullptr, text, u"ERROR", MB_OK | MB_ICONERROR);
}

BOOL RunMainDialog(HINSTANCE instance) {
  const DialogTemplate* dialog = LoadDialogTemplate(instance, kMainDialogId);
  // A dialog that cannot be shown is a failed run, not a closed dialog.
  if (dialog == nullptr) return FALSE;
  INT_PTR shown = DialogBoxIndirectParamW(instance, dialog, nullptr, MainDialogProc,
                                          reinterpret_cast<LPARAM>(g_ToolState.LibraryHandle));
  return shown == -1 ? FALSE : TRUE;
}

// `result` comes in as the outcome of the entry before, FALSE for the first one. The reserved
// commands hand it back unchanged; the others replace it.
BOOL RunEntry(DWORD index, BOOL result) {
  const CommandEntry& entry = g_CommandList.entries[index];
  switch (entry.command) {
    case CmdUpdate:
      if (!SplitCommandArgument(index)) ShowBatchError(u"Invalid command line.");
      result = static_cast<BOOL>(UpdateWorker(nullptr));
      if (!result) ShowBatchError(u"Update failed.");
      return result;
    case CmdRegistrySave:
      return RegistrySave(nullptr);
    case CmdRegistryClear:
      return RegistryClear(nullptr);
    case CmdReboot:
      // The parser stores delay 1 for a bare /rc, so a delay other than 0 stands for the cold
      // reboot, while /r stores 0.
      if (entry.delay != 0) {
        Sleep(entry.delay);
        return RebootModule(TRUE);
      }
      return RebootModule(FALSE);
    case CmdReservedB:
    case CmdReservedW:
      return result;
    case CmdBackup:
      if (!SplitCommandArgument(index)) ShowBatchError(u"Invalid command line.");
      result = static_cast<BOOL>(BackupWorker(nullptr));
      if (!result) ShowBatchError(u"Backup failed.");
      return result;
  }
  NKDbgPrintfW(u"WARINING: nimbrel: commandline command not supported\n\r");
  return result;
}

}  // namespace

BOOL RunCommands(HINSTANCE instance) {
  g_ToolState.LibraryHandle = UpdateLib_Open();
  BOOL result = FALSE;
  if (g_CommandList.count == 0) {
    if (g_ToolState.LibraryHandle == nullptr) {
      MessageBoxW(nullptr, u"Init UpdateLib failed.", u"ERROR", MB_OK | MB_ICONERROR);
      return FALSE;
    }
    result = RunMainDialog(instance);
  } else {
    if (g_ToolState.LibraryHandle == nullptr) {
      // g_ToolState.ShowErrors is not yet set from an entry at this point, so the first entry's
      // own flag decides.
      if (g_CommandList.entries[0].showErrors) {
        MessageBoxW(nullptr, u"Init UpdateLib failed.", u"ERROR", MB_OK | MB_ICONERROR);
      }
      return FALSE;
    }
    for (DWORD i = 0; i < g_CommandList.count; ++i) {
      g_ToolState.Unattended = g_CommandList.entries[i].unattended;
      g_ToolState.ShowErrors = g_CommandList.entries[i].showErrors;
      FailureReason_Begin(i);
      result = RunEntry(i, result);
      FailureReason_End(result);
      if (!result) break;
    }
  }
  UpdateLib_Close(g_ToolState.LibraryHandle);
  g_ToolState.LibraryHandle = nullptr;
  return result;
}
