// What the system may do: use the CE surface and its own headers.
#include "ce/base_api.h"

DWORD LastErrorNow() { return GetLastError(); }
