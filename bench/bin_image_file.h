// BIN image files for the benchmarks: records without gaps whose sizes vary
// as a linker's sections do, over image bytes that repeat every 64 KiB, so
// that a baseline can write the same flat bytes from one prepared piece.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nimbrel::bench {

constexpr uint32_t kBinImageStart = 0x80200000;
constexpr uint32_t kImagePeriodBytes = 64 * 1024;

inline uint8_t ImageByte(uint32_t offset) {
  const uint32_t inPeriod = offset % kImagePeriodBytes;
  return static_cast<uint8_t>(inPeriod * 131 + (inPeriod >> 12));
}

namespace detail {

inline void Le32(std::vector<char>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace detail

// Writes a BIN file of `imageBytes` bytes of records, streamed so that the
// bench itself holds no image.
inline bool WriteBinFile(const std::string& path, uint32_t imageBytes) {
  constexpr uint32_t kRecordSizes[] = {4096, 65536, 12288, 200000, 512, 131072, 30000};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> header = {'B', '0', '0', '0', 'F', 'F', '\n'};
  detail::Le32(&header, kBinImageStart);
  detail::Le32(&header, imageBytes);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::vector<char> record;
  size_t next = 0;
  for (uint32_t offset = 0; offset < imageBytes;) {
    uint32_t length = kRecordSizes[next++ % std::size(kRecordSizes)];
    if (length > imageBytes - offset) length = imageBytes - offset;
    record.clear();
    detail::Le32(&record, kBinImageStart + offset);
    detail::Le32(&record, length);
    detail::Le32(&record, 0x1234);
    for (uint32_t i = 0; i < length; ++i) record.push_back(static_cast<char>(ImageByte(offset + i)));
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
    offset += length;
  }
  const char end[12] = {};
  out.write(end, sizeof(end));
  return out.good();
}

// The same image as flat bytes, what a plain copy writes.
inline bool WriteFlatFile(const std::string& path, uint32_t imageBytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> period(kImagePeriodBytes);
  for (uint32_t i = 0; i < kImagePeriodBytes; ++i) period[i] = static_cast<char>(ImageByte(i));
  for (uint32_t done = 0; done < imageBytes;) {
    const uint32_t n = imageBytes - done < kImagePeriodBytes ? imageBytes - done : kImagePeriodBytes;
    out.write(period.data(), n);
    done += n;
  }
  return out.good();
}

}  // namespace nimbrel::bench
