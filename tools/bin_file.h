// The records of a BIN image file, for the lab commands that describe or
// compare one (the writers' own reader is src/update_imx6/imx6_bin_reader.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::tools {

struct BinRecord {
  uint32_t address;
  uint32_t length;
  uint32_t checksum;
  size_t data_offset;  // in the file
};

struct BinFile {
  uint32_t start = 0;
  uint32_t length = 0;
  std::vector<BinRecord> records;
  bool ended = false;      // the end record was found
  size_t end_offset = 0;   // where it is in the file
  uint32_t entry = 0;      // its length field
  std::string problem;     // why the walk stopped short; empty when it did not
};

// Walks the file from its header to the end record. The caller has seen
// the sync bytes.
BinFile ParseBinFile(const std::vector<uint8_t>& file);

}  // namespace nimbrel::tools
