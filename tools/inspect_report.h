// The lines nimbrel-sim inspect prints: a label and a text on a terminal,
// facts under a section in JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::tools {

inline std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

inline std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One fact of a line, for --json: its key and its value as JSON.
struct Fact {
  std::string key;
  std::string json;
};
inline Fact Text(std::string key, std::string_view value) { return {std::move(key), JsonString(value)}; }
inline Fact Number(std::string key, uint64_t value) { return {std::move(key), std::to_string(value)}; }
inline Fact Flag(std::string key, bool value) { return {std::move(key), value ? "true" : "false"}; }

// One line of the report: `label` and `text` on a terminal; `facts` (with
// the text as "summary") under `section` in JSON.
struct Line {
  std::string section;  // "board", "media", "regions", "partitions"
  std::string label;    // "spl:"
  std::string text;
  std::vector<Fact> facts;
};

}  // namespace nimbrel::tools
