#include "src/update_imx6/imx6_bin_reader.h"

#include <cstring>

#include "ce/windows.h"

namespace {

constexpr BYTE kBinSync[7] = {'B', '0', '0', '0', 'F', 'F', '\n'};

// One record header; 64-bit so that address + length never wraps.
struct BinRecord {
  ULONGLONG address;
  ULONGLONG length;
  DWORD checksum;
};

BOOL ReadRecordHeader(HANDLE file, BinRecord* record) {
  BYTE bytes[kBinRecordHeaderBytes];
  if (!ReadFileExactly(file, bytes, sizeof(bytes))) return FALSE;
  record->address = LoadLe32(bytes);
  record->length = LoadLe32(bytes + 4);
  record->checksum = LoadLe32(bytes + 8);
  return TRUE;
}

bool IsEndRecord(const BinRecord& record) { return record.address == 0 && record.checksum == 0; }

// The loop cannot place a record before the window it is filling: the bytes
// would land before the buffer.
bool StartsBelowWindow(const BinRecord& record, ULONGLONG windowStart) { return record.address < windowStart; }

// A window at image offset `windowOffset` lies wholly inside the writer's area.
bool WindowInsideArea(const BinWindowWriter& writer, ULONGLONG windowOffset) {
  return windowOffset + writer.windowBytes <= writer.areaBytes;
}

BOOL SeekTo(HANDLE file, ULONGLONG position) {
  LONG high = static_cast<LONG>(position >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(position)), &high, FILE_BEGIN);
  return low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS;
}

BOOL ReadImageHeader(HANDLE file, const BinWindowWriter& writer, BinImageHeader* header) {
  BYTE bytes[kBinHeaderBytes];
  if (!ReadFileExactly(file, bytes, sizeof(bytes))) return FALSE;
  if (std::memcmp(bytes, kBinSync, sizeof(kBinSync)) != 0) return FALSE;
  header->imageStart = LoadLe32(bytes + 7);
  header->imageLength = LoadLe32(bytes + 11);
  return header->imageLength != 0 && header->imageLength <= writer.lengthLimit;
}

}  // namespace

BOOL BinCheckImage(HANDLE file, const BinWindowWriter& writer, BinImageHeader* header) {
  if (writer.windowBytes == 0 || !ReadImageHeader(file, writer, header)) return FALSE;
  ULONGLONG fileSize = 0;
  if (!FileSize64(file, &fileSize)) return FALSE;
  // Walk the record headers, seeking over the data, and follow the window the
  // loop would be filling: after a record it is the window that holds the
  // record's end.
  ULONGLONG position = kBinHeaderBytes;
  ULONGLONG windowStart = header->imageStart;
  for (;;) {
    BinRecord record;
    if (fileSize - position < kBinRecordHeaderBytes || !SeekTo(file, position) || !ReadRecordHeader(file, &record)) {
      return FALSE;
    }
    position += kBinRecordHeaderBytes;
    if (IsEndRecord(record)) break;
    if (StartsBelowWindow(record, windowStart) || record.length > fileSize - position) return FALSE;
    position += record.length;
    const ULONGLONG endOffset = record.address + record.length - header->imageStart;
    windowStart = header->imageStart + endOffset / writer.windowBytes * writer.windowBytes;
  }
  // The windows written run from offset 0 to the one current at the end record.
  if (!WindowInsideArea(writer, windowStart - header->imageStart)) return FALSE;
  return SeekTo(file, kBinHeaderBytes);
}

BOOL BinWriteWindows(HANDLE file, const BinWindowWriter& writer, const BinImageHeader& header, BYTE* window) {
  const ULONGLONG w = writer.windowBytes;
  ULONGLONG windowStart = header.imageStart;
  // The buffer holds this window's bytes up to here; the rest is filled just
  // before the window goes out, so each byte is stored once.
  ULONGLONG filled = 0;
  BinRecord record = {};
  bool needRecord = true;
  do {
    bool flush = false;
    if (needRecord) {
      if (!ReadRecordHeader(file, &record)) return FALSE;
      if (!IsEndRecord(record) && StartsBelowWindow(record, windowStart)) return FALSE;
    }
    if (IsEndRecord(record)) {
      flush = true;
    } else if (record.address < windowStart + w) {
      const ULONGLONG at = record.address - windowStart;
      const ULONGLONG n = record.length < w - at ? record.length : w - at;
      if (at > filled) std::memset(window + filled, writer.fillByte, static_cast<size_t>(at - filled));
      if (!ReadFileExactly(file, window + at, static_cast<DWORD>(n))) return FALSE;
      if (at + n > filled) filled = at + n;
      if (record.address + record.length >= windowStart + w) {
        flush = true;
        needRecord = false;
      } else {
        needRecord = true;
      }
      record.length -= n;
      record.address += n;
    } else {
      flush = true;
      needRecord = false;
    }
    if (flush) {
      const ULONGLONG offset = windowStart - header.imageStart;
      if (!WindowInsideArea(writer, offset)) return FALSE;
      std::memset(window + filled, writer.fillByte, static_cast<size_t>(w - filled));
      if (!writer.sink(writer.sinkContext, window, static_cast<DWORD>(offset))) return FALSE;
      windowStart += w;
      filled = 0;
      ReportProgress(writer.progress, static_cast<DWORD>(offset + w), header.imageLength);
    }
  } while (record.address != 0 || record.checksum != 0);
  return TRUE;
}
