#include "frontend/nimbrel.h"

#include "ce/windows.h"
#include "frontend/command_line.h"

int WinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
  g_ToolState.AppInstance = instance;
  InitCommonControls();
  // Commands accepted before a refused one still run; with none the main dialog opens.
  ParseCommandLine(commandLine);
  return RunCommands(instance) ? 1 : 0;
}
