// What the lab tests share: the built binaries run to their end, and a BIN
// image written here from its definition.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imx7_boot_image.h"
#include "run_process.h"
#include "test_files.h"

namespace nimbrel::testing {

inline bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline ProcessResult Shell(const std::string& command) { return RunProcess({"/bin/sh", "-c", command}); }

inline ProcessResult Sim(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {NIMBREL_SIM_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// nimbrel in text mode on `module` with `commands`.
inline ProcessResult Nimbrel(const std::string& module, const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {NIMBREL_BINARY, "--module", module, "--ui", "text"};
  argv.insert(argv.end(), commands.begin(), commands.end());
  return RunProcess(argv);
}

// Sets `key = value` in the module's module.conf, a line it already has.
inline bool SetModuleKnob(const std::string& module, const std::string& key, const std::string& value) {
  const std::filesystem::path conf_file = std::filesystem::path(module) / "module.conf";
  std::string conf = ReadHostFile(conf_file);
  const size_t at = conf.find("\n" + key + " = ");
  if (at == std::string::npos) return false;
  const size_t end = conf.find('\n', at + 1);
  conf.replace(at + 1, end - at - 1, key + " = " + value);
  WriteHostFile(conf_file, conf);
  return true;
}

// The last line of a text, without its newline.
inline std::string LastLine(const std::string& text) {
  const size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t newline = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const size_t start = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(start, end - start);
}

// A 32-bit value as its four little-endian bytes.
inline std::string Le32Bytes(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

struct BinTestRecord {
  uint32_t address;
  std::string data;
};

// "B000FF\n", start, length, the records (checksum 0), the end record.
inline std::string BinImage(uint32_t start, uint32_t length, const std::vector<BinTestRecord>& records) {
  std::string bin = "B000FF\n";
  auto word = [&bin](uint32_t v) { bin += Le32Bytes(v); };
  word(start);
  word(length);
  for (const BinTestRecord& r : records) {
    word(r.address);
    word(static_cast<uint32_t>(r.data.size()));
    word(0);
    bin += r.data;
  }
  word(0);
  word(start);
  word(0);
  return bin;
}

// A bootloader file of 300,000 bytes of a pattern (byte i is i * 7 + i /
// 256): 147 pages of 2048 bytes, three blocks.
inline std::string PatternBootloader() {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 + i / 256);
  return bytes;
}

// Two records with a gap between them.
inline std::string TwoRecordBin() { return BinImage(0x80000000, 0x200, {{0x80000000, "abcd"}, {0x80000100, "efghijkl"}}); }

}  // namespace nimbrel::testing
