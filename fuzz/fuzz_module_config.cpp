// module.conf: any text a shared module directory could hold. A text the
// parser accepts must survive its text form: formatting the config and
// parsing that again gives the same text. A refused one is named by file.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sim/module.h"
#include "sim/module_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nimbrel::sim::ModuleConfig;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<ModuleConfig> config = nimbrel::sim::ParseModuleConfig(text, "module.conf", &error);
  if (!config) {
    if (error.rfind("module.conf", 0) != 0) std::abort();
    return 0;
  }
  const std::string formatted = nimbrel::sim::FormatModuleConfig(*config);
  const std::optional<ModuleConfig> again = nimbrel::sim::ParseModuleConfig(formatted, "module.conf", &error);
  if (!again || nimbrel::sim::FormatModuleConfig(*again) != formatted) std::abort();
  return 0;
}
