// The lines nimbrel-sim inspect prints: a label and a text on a terminal,
// facts under a section in JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lab_bytes.h"

namespace nimbrel::tools {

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
