// File-system image restore from any bytes: the image file lies outside the
// store (in \USB HD), the volumes are the preset module's. An input whose
// first byte is odd is put behind the header and partition record of a real
// backup, so the entries are reached as well; both ways of restoring run on
// each input.
#include <cstdint>
#include <memory>
#include <string>

#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "src/common/file_system_image.h"

namespace {

std::unique_ptr<nimbrel::testing::ModuleFixture> g_module;
std::string g_prefix;  // header and first partition record of a real backup
constexpr const char16_t* kImage = u"\\USB HD\\IMAGES\\fuzz.img";
constexpr size_t kPrefixBytes = 344 + 296;

HANDLE OpenImage() { return CreateFileW(kImage, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_module = std::make_unique<nimbrel::testing::ModuleFixture>(nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6));
  HANDLE file = OpenImage();
  if (file == INVALID_HANDLE_VALUE || !BackupFileSystem(file, u"DSK1:", u"BootMMC")) __builtin_trap();
  g_prefix.resize(kPrefixBytes);
  DWORD got = 0;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  if (!ReadFile(file, g_prefix.data(), kPrefixBytes, &got, nullptr) || got != kPrefixBytes) __builtin_trap();
  CloseHandle(file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image;
  if (size > 0 && (data[0] & 1) != 0) {
    image = g_prefix + std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    image.assign(reinterpret_cast<const char*>(data), size);
  }
  for (BOOL recreate : {FALSE, TRUE}) {
    HANDLE file = CreateFileW(kImage, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) __builtin_trap();
    DWORD written = 0;
    WriteFile(file, image.data(), static_cast<DWORD>(image.size()), &written, nullptr);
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
