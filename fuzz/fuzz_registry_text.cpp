// registry.txt: any text a shared module directory could hold, loaded as a
// session loads it. A registry that loads must survive its text form:
// loading what it formats gives the same text. A refused one is named by
// file.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim/module_config.h"
#include "sim/registry.h"
#include "test_files.h"

namespace {

std::unique_ptr<nimbrel::testing::TempDir> g_dir;
nimbrel::sim::ModuleConfig g_config;

std::unique_ptr<nimbrel::sim::Registry> Load(const std::string& text, std::string* error) {
  nimbrel::testing::WriteHostFile(g_dir->path() / nimbrel::sim::Registry::kFile, text);
  return nimbrel::sim::Registry::Open(g_dir->path(), g_config, nullptr, error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = std::make_unique<nimbrel::testing::TempDir>(nimbrel::testing::MemoryBackedTempParent());
  g_config = nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const std::unique_ptr<nimbrel::sim::Registry> registry =
      Load(std::string(reinterpret_cast<const char*>(data), size), &error);
  if (!registry) {
    if (error.rfind((g_dir->path() / nimbrel::sim::Registry::kFile).string(), 0) != 0) std::abort();
    return 0;
  }
  const std::string formatted = registry->Format();
  const std::unique_ptr<nimbrel::sim::Registry> again = Load(formatted, &error);
  if (!again || again->Format() != formatted) std::abort();
  return 0;
}
