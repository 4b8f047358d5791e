// The lock of a module: its module.lock held with flock, owned by one
// process and released when the descriptor closes. Module::CreateDefault
// hands the lock of the module it made to its caller, so the maker goes on
// into its own Open without a gap in which another first use could take the
// module.
#pragma once

#include "host/file_namespace.h"

namespace nimbrel::sim {

using ModuleLock = host::UniqueFd;

}  // namespace nimbrel::sim
