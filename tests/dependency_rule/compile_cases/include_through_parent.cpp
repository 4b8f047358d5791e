// A header reached by climbing out of the system's folders.
#include "src/../platform/host/host_error.h"

DWORD ErrorOfNoEntry() { return nimbrel::host::ErrorFromErrno(2); }
