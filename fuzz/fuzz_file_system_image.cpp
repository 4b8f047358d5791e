// File-system image restore from any bytes: the image file lies outside the
// store (in \USB HD), the volumes are the preset module's. Both ways of
// restoring run on each input.
#include <cstdint>
#include <fstream>
#include <memory>

#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "src/common/file_system_image.h"

namespace {
std::unique_ptr<nimbrel::testing::ModuleFixture> g_module;
constexpr const char16_t* kImage = u"\\USB HD\\IMAGES\\fuzz.img";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_module = std::make_unique<nimbrel::testing::ModuleFixture>(nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (BOOL recreate : {FALSE, TRUE}) {
    HANDLE file = CreateFileW(kImage, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) __builtin_trap();
    DWORD written = 0;
    WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    RestoreFileSystem(file, u"DSK1:", recreate);
    CloseHandle(file);
  }
  // Nothing may land outside the store's volumes.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(u"\\Windows\\*", &found);
  if (search != INVALID_HANDLE_VALUE) __builtin_trap();
  return 0;
}
