// The program entry of the tool.
#pragma once

#include "ce/types.h"

// Returns 1 when the batch or the main dialog ended with success, 0 otherwise.
int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPWSTR commandLine, int showCommand);
