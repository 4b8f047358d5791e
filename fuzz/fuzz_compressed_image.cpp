// Compressed OS images: any bytes, through the writer onto the module's eMMC.
#include <cstdint>
#include <memory>

#include "imx6_image_fuzzing.h"

namespace {
std::unique_ptr<nimbrel::fuzzing::Imx6ImageFuzzing> g_fuzzing;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fuzzing = std::make_unique<nimbrel::fuzzing::Imx6ImageFuzzing>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HANDLE file = g_fuzzing->Open(data, size);
  g_fuzzing->context()->format = kImx6FormatCompressed;
  Imx6WriteCompressedOsImage(g_fuzzing->context(), file);
  CloseHandle(file);
  return 0;
}
