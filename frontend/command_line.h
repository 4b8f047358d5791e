// The command-line grammar and the batch runner.
//
//   /u[e] SECTIONS,FORMAT,FILE   update a section from a file (always unattended)
//   /f[u[e]]  /c[u[e]]           save / clear the persistent registry
//   /r  /rc[DELAY]               reboot warm / cold after DELAY ms (default 1)
//   /s[u[e]] SECTIONS,FORMAT,FILE  back a section up into a file
//   u: unattended (no questions, no success boxes); e: no error boxes
#pragma once

#include "ce/types.h"
#include "frontend/tool_state.h"

// Fills g_CommandList from `line`, which is lower-cased in place. FALSE when
// a letter was refused or unknown; the commands before it stay in the list.
BOOL ParseCommandLine(LPWSTR line);
// Opens the library, runs the batch (or the main dialog when the list is
// empty), closes the library.
BOOL RunCommands(HINSTANCE instance);
// Splits entry `index`'s argument into the three selection strings. On
// failure the strings are emptied, so nothing an earlier command left there
// is used.
BOOL SplitCommandArgument(DWORD index);
BOOL IsCommandSupported(CommandType type);
// Writes the catalogue rows of the running SoC to the debug output.
void PrintSupportedFormats();
