// What the i.MX7 NAND sweeps share: the files they write (seeded byte
// patterns, splash bitmaps and the splash blobs their lists hold) and the
// update that writes one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ce/windows.h"
#include "src/updatelib/update_lib.h"

namespace nimbrel::testing {

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

inline std::vector<uint8_t> SplashBitmap(int32_t width, int32_t height, uint8_t seed) {
  std::vector<uint8_t> file(138, 0);
  file[0] = 'K';
  file[1] = 'V';
  auto put32 = [&file](size_t at, uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
  put32(10, 138);
  put32(14, 124);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  file[26] = 1;
  file[28] = 16;
  put32(30, 3);
  const std::vector<uint8_t> pixels = Pattern(size_t(width) * height * 2, seed);
  file.insert(file.end(), pixels.begin(), pixels.end());
  return file;
}

// What the splash list holds for SplashBitmap(width, height, seed).
inline std::vector<uint8_t> SplashBlob(int32_t width, int32_t height, uint8_t seed) {
  std::vector<uint8_t> blob = {'E', 'C', 'E', 'C'};
  for (int32_t v : {width, height}) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  const std::vector<uint8_t> pixels = Pattern(size_t(width) * height * 2, seed);
  blob.insert(blob.end(), pixels.begin(), pixels.end());
  return blob;
}

// Puts `file` on the module's flash disk and updates `section` from it
// through a library handle of its own; true when the update succeeded.
inline bool UpdateFromFile(LPCWSTR section, LPCWSTR format, const std::vector<uint8_t>& file) {
  HANDLE handle = CreateFileW(u"\\FlashDisk\\image", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(handle, file.data(), static_cast<DWORD>(file.size()), &written, nullptr));
  CloseHandle(handle);
  UpdateLibHandle lib = UpdateLib_Open();
  if (lib == nullptr) return false;
  UpdateLib_SetParamString(lib, u"sections", section);
  UpdateLib_SetParamString(lib, u"format", format);
  UpdateLib_SetParamString(lib, u"filename", u"\\FlashDisk\\image");
  const bool ok = UpdateLib_Update(lib) != FALSE;
  UpdateLib_Close(lib);
  return ok;
}

}  // namespace nimbrel::testing
