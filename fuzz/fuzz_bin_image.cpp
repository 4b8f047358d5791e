// BIN images: any bytes. The reader runs with a small window over a sink
// that checks every window lies inside the area, once after the check (as
// the writers run it) and once without it, from the first record (the loop
// must guard its buffer and the area on its own).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "imx6_image_fuzzing.h"
#include "src/update_imx6/imx6_bin_reader.h"

namespace {

constexpr DWORD kWindow = 512;
constexpr DWORD kArea = 64 * kWindow;

std::unique_ptr<nimbrel::fuzzing::Imx6ImageFuzzing> g_fuzzing;

BOOL CheckedSink(void*, const BYTE*, DWORD imageOffset) {
  if (imageOffset % kWindow != 0 || imageOffset + kWindow > kArea) std::abort();
  return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fuzzing = std::make_unique<nimbrel::fuzzing::Imx6ImageFuzzing>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BinWindowWriter writer = {kWindow, 32 * kWindow, kArea, 0xFF, CheckedSink, nullptr, nullptr, false};
  std::vector<BYTE> window(kWindow);
  HANDLE file = g_fuzzing->Open(data, size);
  BinImageHeader header = {};
  if (BinCheckImage(file, writer, &header) && !BinWriteWindows(file, writer, header, window.data())) {
    std::abort();  // a file the check accepted must be written whole
  }
  if (size >= kBinHeaderBytes && SetFilePointer(file, kBinHeaderBytes, nullptr, FILE_BEGIN) == kBinHeaderBytes) {
    header.imageStart = LoadLe32(data + 7);
    header.imageLength = LoadLe32(data + 11);
    BinWriteWindows(file, writer, header, window.data());
  }
  CloseHandle(file);
  return 0;
}
