// The registry copy an eMMC module's OS would load at its start, for the
// lab commands: the copy the back end's backup takes (its own rule,
// emmc_layout.h), else the other; on the i.MX6 a copy counts only when its
// text is whole (length and CRC), as the OS loads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/module.h"
#include "src/update_imx6/emmc_layout.h"

namespace nimbrel::tools {

struct LoadedRegistryCopy {
  bool unreadable = false;  // a copy's first sector cannot be read
  std::optional<int> copy;  // 0 copy A, 1 copy B; none: the OS starts from its defaults
  uint64_t sector = 0;      // its first sector in the user area
  uint32_t number = 0;      // the copy's number
  std::string name;         // "copy A (user area sector 0x600)"
  std::string skipped;      // the valid copies passed over and why, each ending "; "
};

LoadedRegistryCopy FindLoadedRegistryCopy(sim::Module& module, const EmmcLayout& layout, uint64_t base);

}  // namespace nimbrel::tools
