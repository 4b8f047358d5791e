// Random bytes in the NAND pages a fresh Vybrid module reads when the
// library opens on it and works (the bootloader blocks, the config-block
// area, the kernel's registry blocks at the top of the raw region where
// the image lists point) and in the layout record's lists, bad-block list
// among them; then the open of the flash layout, every backup and an OS
// update of one window. Patches as in nand_module_fuzzing.h.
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
  g_fuzzing->module().Reset();
  g_fuzzing->Patch({data, size});
  UpdateLibHandle lib = UpdateLib_Open();
  if (lib == nullptr) return 0;
  nimbrel::fuzzing::NandModuleFuzzing::BackUpAndUpdate(lib);
  UpdateLib_Close(lib);
  return 0;
}
