// The one place where a host failure (an errno value) becomes the CE error
// code a caller reads with GetLastError. Every CE call of the host that fails
// because a host call failed goes through it, so the same host condition is
// always reported the same way.
#pragma once

#include "ce/types.h"

namespace nimbrel::host {

// Maps an errno value to a CE error code. Never returns ERROR_SUCCESS: an
// unknown or zero value maps to ERROR_GEN_FAILURE. Thread-safe.
DWORD ErrorFromErrno(int error);

}  // namespace nimbrel::host
