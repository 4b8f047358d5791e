// Random BIN, splash-screen, config-block and bootloader files through the
// writers of a fresh Vybrid module (nand_module_fuzzing.h: the first
// byte chooses the writer, the rest is the file).
#include <cstdint>
#include <memory>

#include "nand_module_fuzzing.h"

namespace {
std::unique_ptr<nimbrel::fuzzing::NandModuleFuzzing> g_fuzzing;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fuzzing = std::make_unique<nimbrel::fuzzing::NandModuleFuzzing>(
      nimbrel::sim::SocKind::kVybrid, std::vector<nimbrel::fuzzing::BlockRange>{{0, 5}, {5, 5}, {499, 14}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_fuzzing->WriteFile({data, size});
  return 0;
}
