// Small readers and formatters the lab commands share: little- and
// big-endian words, hex numbers, the IEEE CRC-32, JSON strings.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::tools {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// CRC-32 (IEEE, reflected 0xEDB88320), as legacy boot images and the
// persisted registry hold it.
inline uint32_t Crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

inline bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

inline std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The arguments of a lab command without `flag`; *given says whether it
// was there.
inline std::vector<std::string> WithoutFlag(const std::vector<std::string>& args, const char* flag, bool* given) {
  std::vector<std::string> plain;
  *given = false;
  for (const std::string& arg : args) {
    if (arg == flag) {
      *given = true;
    } else {
      plain.push_back(arg);
    }
  }
  return plain;
}

// Without its --json flag, which goes to *json.
inline std::vector<std::string> WithoutJsonFlag(const std::vector<std::string>& args, bool* json) {
  return WithoutFlag(args, "--json", json);
}

// The lab's reading option: the read faults left out (the stored bytes).
constexpr char kNoFaultsFlag[] = "--no-faults";

}  // namespace nimbrel::tools
