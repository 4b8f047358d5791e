/*
 * Defines the state shared by the dialogs and workers and resets it to its starting values; texts
 * are emptied by their first character and the command list by its count.
 */
#include "frontend/tool_state.h"

#include "ce/wide_string.h"

ToolState g_ToolState;
CommandList g_CommandList;

void ResetToolState() {
  g_ToolState.AppInstance = nullptr;
  g_ToolState.LibraryHandle = nullptr;
  g_ToolState.MainWindow = nullptr;
  g_ToolState.ProgressWindow = nullptr;
  g_ToolState.SelectedSections[0] = 0;
  g_ToolState.SelectedFormat[0] = 0;
  g_ToolState.SelectedFileName[0] = 0;
  g_ToolState.Unattended = FALSE;
  g_ToolState.ShowErrors = TRUE;
  g_ToolState.WarmbootSocMask = 0;
  g_ToolState.ColdbootSocMask = 0x38;
  wcscpy(g_ToolState.LastFolder, u"\\USB HD\\IMAGES");
  g_CommandList.count = 0;
}
