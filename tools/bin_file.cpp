// The walk over a BIN file's records from its header to the end record.
#include "tools/bin_file.h"

#include "tools/lab_bytes.h"

namespace nimbrel::tools {
namespace {

// Steps through a BIN file by the lengths its records declare and keeps each record's fields and
// data position. Record checksums are stored, not verified. Each return leaves either ended or
// problem set, and the records read before a failure are kept.
constexpr size_t kHeaderBytes = 15;
constexpr size_t kRecordHeaderBytes = 12;

}  // namespace

BinFile ParseBinFile(const std::vector<uint8_t>& file) {
  BinFile bin;
  if (file.size() < kHeaderBytes) {
    bin.problem = "the file ends inside the 15-byte header";
    return bin;
  }
  bin.start = Le32(&file[7]);
  bin.length = Le32(&file[11]);
  size_t at = kHeaderBytes;
  while (at + kRecordHeaderBytes <= file.size()) {
    const uint32_t address = Le32(&file[at]), length = Le32(&file[at + 4]), checksum = Le32(&file[at + 8]);
    // Address 0 alone does not end the walk, because a record at address 0 with a nonzero checksum
    // is still data.
    if (address == 0 && checksum == 0) {
      bin.ended = true;
      bin.end_offset = at;
      bin.entry = length;
      return bin;
    }
    // The loop condition keeps this subtraction from wrapping.
    if (length > file.size() - at - kRecordHeaderBytes) {
      bin.problem = "record " + std::to_string(bin.records.size() + 1) + " declares " + std::to_string(length) +
                    " bytes but the file ends first";
      return bin;
    }
    bin.records.push_back({address, length, checksum, at + kRecordHeaderBytes});
    at += kRecordHeaderBytes + size_t{length};
  }
  bin.problem = "no end record: the file ends after " + std::to_string(bin.records.size()) + " records";
  return bin;
}

}  // namespace nimbrel::tools
