// Builds BIN image files from records, for the tests of the BIN reader and
// its writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::testing {

struct BinRecordInput {
  uint32_t address;
  std::vector<uint8_t> data;
  uint32_t checksum = 0x5A5A5A5A;  // read and never verified
};

inline void AppendLe32(std::vector<uint8_t>* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// "B000FF\n", start, length, the records, and the end record (address 0,
// checksum 0, entry point `entry`) unless `endRecord` is false.
inline std::vector<uint8_t> BuildBinImage(uint32_t imageStart, uint32_t imageLength,
                                          const std::vector<BinRecordInput>& records, bool endRecord = true,
                                          uint32_t entry = 0x80001000) {
  std::vector<uint8_t> bytes = {'B', '0', '0', '0', 'F', 'F', '\n'};
  AppendLe32(&bytes, imageStart);
  AppendLe32(&bytes, imageLength);
  for (const BinRecordInput& record : records) {
    AppendLe32(&bytes, record.address);
    AppendLe32(&bytes, static_cast<uint32_t>(record.data.size()));
    AppendLe32(&bytes, record.checksum);
    bytes.insert(bytes.end(), record.data.begin(), record.data.end());
  }
  if (endRecord) {
    AppendLe32(&bytes, 0);
    AppendLe32(&bytes, entry);
    AppendLe32(&bytes, 0);
  }
  return bytes;
}

}  // namespace nimbrel::testing
