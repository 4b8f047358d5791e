// Restarting the first disk driver ("DSK*") so that it reads the layout
// record anew after the flash size in it changed.
#pragma once

#include "ce/types.h"

// Finds the driver by its legacy name, unloads it, waits `pauseMs` and loads
// it again from its registry key. Results are not tested: a driver that
// cannot be found is left as it is.
void ReloadDiskDriver(DWORD pauseMs);
