// Little- and big-endian fields in file, sector and register bytes. Every
// on-flash and file format of the system is little-endian; the legacy boot
// image header is the one big-endian exception. The loads take volatile
// bytes too (mapped blocks the BSP fills).
#pragma once

#include "ce/types.h"

template <typename Byte>
constexpr WORD LoadLe16(const Byte* p) {
  return static_cast<WORD>(p[0] | p[1] << 8);
}
template <typename Byte>
constexpr DWORD LoadLe32(const Byte* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
template <typename Byte>
constexpr DWORD LoadBe32(const Byte* p) {
  return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) | (static_cast<DWORD>(p[2]) << 8) |
         static_cast<DWORD>(p[3]);
}
inline void StoreLe32(BYTE* p, DWORD value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
}
