// The schema of a module: one table of keys, from which the text form
// (module.conf), the options of `nimbrel-sim create`, `info` and the help
// are all made. A key belongs to the boards that have its features
// (board.h); a board's module.conf holds exactly its keys, and every key but
// `soc` may be left out and then takes the value of the board's preset.
//
// Adding a knob is one row of kKeys in module_schema.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.h"
#include "sim/module_config.h"

namespace nimbrel::sim {

// Where a key appears in the help, in this order.
enum class SchemaGroup { kBoard, kCpu, kDataArea, kRam, kEmmc, kNand, kFaults };

struct InfoLine {
  std::string label;  // "soc:"
  std::string value;
};

// What `info` shows a key from: the config and the first 16 bytes of the
// data area as it holds them now (MAC at 0, product information at 8).
struct InfoSource {
  const ModuleConfig& config;
  const uint8_t* data_area_head;
};

struct ConfigKey {
  const char* key;         // module.conf key; null for a create option that only shapes other keys
  const char* option;      // create option; null when create has none
  const char* value_form;  // the option's value as the help shows it; null for a switch
  const char* help;        // one line, for the help and the module.conf header
  SchemaGroup group;
  uint32_t needs;  // board features the key belongs to (0: every board)
  // The module.conf value (and the option's, unless `apply` is set); false
  // with *problem on a bad value.
  bool (*parse)(std::string_view value, ModuleConfig* config, std::string* problem);
  // Null for an older form of another key: it loads, and is never written.
  std::string (*format)(const ModuleConfig& config);
  // The create option's effect where it is not `parse` (a switch, a
  // repeatable code, another value form).
  bool (*apply)(std::string_view value, ModuleConfig* config, std::string* problem);
  // The lines the key adds to `info`.
  void (*info)(const InfoSource& source, std::vector<InfoLine>* lines);
  // A fault knob's text in `info` ("registry flush fails"); empty when unset.
  std::string (*fault)(const ModuleConfig& config);
};

std::span<const ConfigKey> ConfigSchema();
bool BoardHasKey(const Board& board, const ConfigKey& key);

// The create option `flag` ("--midr"); null when there is none.
const ConfigKey* FindCreateOption(std::string_view flag);
// The create options by group, for `nimbrel-sim create --help`.
std::string CreateOptionsHelp();
// The lines of `info` the keys of the config's board give, in table order.
std::vector<InfoLine> DescribeConfig(const InfoSource& source);

}  // namespace nimbrel::sim
