// Random bytes in the NAND pages a fresh i.MX7 NAND module reads when the
// library opens on it (the bad-block table in blocks 0-3, the bootloader
// copies, the config-block area, the kernel's registry blocks, the top of
// the allocation area where the image lists point) and in the layout
// record's lists; then the bring-up (FMD_Init), every backup and an OS
// update of one window. Patches as in nand_module_fuzzing.h.
#include <cstdint>
#include <memory>

#include "nand_module_fuzzing.h"

namespace {
std::unique_ptr<nimbrel::fuzzing::NandModuleFuzzing> g_fuzzing;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fuzzing = std::make_unique<nimbrel::fuzzing::NandModuleFuzzing>(
      nimbrel::sim::SocKind::kImx7,
      std::vector<nimbrel::fuzzing::BlockRange>{{0, 4}, {4, 24}, {28, 5}, {33, 8}, {4088, 8}});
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
