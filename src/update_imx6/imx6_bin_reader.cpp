#include "src/update_imx6/imx6_bin_reader.h"

#include <cstring>

#include "ce/windows.h"
#include "src/common/failure_reason.h"

namespace {

constexpr BYTE kBinSync[7] = {'B', '0', '0', '0', 'F', 'F', '\n'};

// One record header; 64-bit so that address + length never wraps.
struct BinRecord {
  ULONGLONG address;
  ULONGLONG length;
  DWORD checksum;
};

void ParseRecordHeader(const BYTE* bytes, BinRecord* record) {
  record->address = LoadLe32(bytes);
  record->length = LoadLe32(bytes + 4);
  record->checksum = LoadLe32(bytes + 8);
}

BOOL ReadRecordHeader(HANDLE file, BinRecord* record) {
  BYTE bytes[kBinRecordHeaderBytes];
  if (!ReadFileExactly(file, bytes, sizeof(bytes))) return FALSE;
  ParseRecordHeader(bytes, record);
  return TRUE;
}

bool IsEndRecord(const BinRecord& record) { return record.address == 0 && record.checksum == 0; }

// The loop cannot place a record before the window it is filling: the bytes
// would land before the buffer.
bool StartsBelowWindow(const BinRecord& record, ULONGLONG windowStart) { return record.address < windowStart; }

// A window at image offset `windowOffset` starts inside the writer's area.
bool WindowInsideArea(const BinWindowWriter& writer, ULONGLONG windowOffset) {
  return windowOffset < writer.areaBytes;
}

BOOL RefuseOutsideArea(const BinWindowWriter& writer) {
  return SetFailureReason(ERROR_BAD_FORMAT, u"BIN record outside the OS area (it ends past its %u bytes)",
                          static_cast<unsigned>(writer.areaBytes));
}

BOOL SeekTo(HANDLE file, ULONGLONG position) {
  LONG high = static_cast<LONG>(position >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(position)), &high, FILE_BEGIN);
  return low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS;
}

BOOL ReadImageHeader(HANDLE file, const BinWindowWriter& writer, BinImageHeader* header) {
  BYTE bytes[kBinHeaderBytes];
  if (!ReadFileExactly(file, bytes, sizeof(bytes))) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"not a BIN image (shorter than its %u-byte header)", kBinHeaderBytes);
  }
  if (std::memcmp(bytes, kBinSync, sizeof(kBinSync)) != 0) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"not a BIN image (it does not start with \"B000FF\")");
  }
  header->imageStart = LoadLe32(bytes + 7);
  header->imageLength = LoadLe32(bytes + 11);
  if (header->imageLength == 0) return SetFailureReason(ERROR_BAD_FORMAT, u"BIN image length 0");
  if (header->imageLength > writer.lengthLimit) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"BIN image length %u above %u, the most the OS area takes",
                            header->imageLength, writer.lengthLimit);
  }
  return TRUE;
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
  // Whether a record byte lies in the window at windowStart.
  bool windowHasData = false;
  for (;;) {
    BinRecord record;
    if (fileSize - position < kBinRecordHeaderBytes || !SeekTo(file, position) || !ReadRecordHeader(file, &record)) {
      return SetFailureReason(ERROR_BAD_FORMAT, u"BIN image without an end record");
    }
    position += kBinRecordHeaderBytes;
    if (IsEndRecord(record)) break;
    if (StartsBelowWindow(record, windowStart)) {
      return SetFailureReason(ERROR_BAD_FORMAT, u"BIN record at 0x%08X outside the OS area (below 0x%08X)",
                              static_cast<unsigned>(record.address), static_cast<unsigned>(windowStart));
    }
    if (record.length > fileSize - position) {
      return SetFailureReason(ERROR_BAD_FORMAT, u"BIN record at 0x%08X runs past the end of the file",
                              static_cast<unsigned>(record.address));
    }
    position += record.length;
    const ULONGLONG endOffset = record.address + record.length - header->imageStart;
    // The sink of a writer whose area ends inside a window would drop the
    // bytes past it.
    if (endOffset > writer.areaBytes) return RefuseOutsideArea(writer);
    const ULONGLONG endWindowStart = header->imageStart + endOffset / writer.windowBytes * writer.windowBytes;
    if (endWindowStart != windowStart) windowHasData = false;
    if (record.length != 0 && endOffset % writer.windowBytes != 0) windowHasData = true;
    windowStart = endWindowStart;
  }
  // The windows written run from offset 0 to the one current at the end
  // record, or the one before it when that one is dropped.
  ULONGLONG windows = (windowStart - header->imageStart) / writer.windowBytes + 1;
  if (writer.dropEmptyLastWindow && !windowHasData) --windows;
  if (windows != 0 && !WindowInsideArea(writer, (windows - 1) * writer.windowBytes)) return RefuseOutsideArea(writer);
  header->windows = static_cast<DWORD>(windows);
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
  // The next record header came in with the last record's data.
  bool haveNextHeader = false;
  bool windowHasData = false;
  do {
    bool flush = false;
    if (needRecord) {
      if (!haveNextHeader && !ReadRecordHeader(file, &record)) return FALSE;
      haveNextHeader = false;
      if (!IsEndRecord(record) && StartsBelowWindow(record, windowStart)) return FALSE;
    }
    if (IsEndRecord(record)) {
      flush = true;
    } else if (record.address < windowStart + w) {
      const ULONGLONG at = record.address - windowStart;
      const ULONGLONG n = record.length < w - at ? record.length : w - at;
      if (at > filled) std::memset(window + filled, writer.fillByte, static_cast<size_t>(at - filled));
      const bool endsInWindow = record.address + record.length < windowStart + w;
      // A record that ends inside the window, with nothing stored behind it
      // and room for a header, brings the next header along in the same
      // read: those bytes are overwritten by later data or the fill.
      haveNextHeader = endsInWindow && at + n >= filled && w - (at + n) >= kBinRecordHeaderBytes;
      const ULONGLONG readBytes = n + (haveNextHeader ? kBinRecordHeaderBytes : 0);
      if (!ReadFileExactly(file, window + at, static_cast<DWORD>(readBytes))) return FALSE;
      if (at + n > filled) filled = at + n;
      if (n != 0) windowHasData = true;
      if (endsInWindow) {
        needRecord = true;
      } else {
        flush = true;
        needRecord = false;
      }
      record.length -= n;
      record.address += n;
      if (haveNextHeader) ParseRecordHeader(window + at + n, &record);
    } else {
      flush = true;
      needRecord = false;
    }
    if (flush && writer.dropEmptyLastWindow && !windowHasData && IsEndRecord(record) && !haveNextHeader) break;
    if (flush) {
      const ULONGLONG offset = windowStart - header.imageStart;
      if (!WindowInsideArea(writer, offset)) return FALSE;
      std::memset(window + filled, writer.fillByte, static_cast<size_t>(w - filled));
      if (!writer.sink(writer.sinkContext, window, static_cast<DWORD>(offset))) return FALSE;
      windowStart += w;
      filled = 0;
      windowHasData = false;
      ReportProgress(writer.progress, static_cast<DWORD>(offset + w), header.imageLength);
    }
  } while (!IsEndRecord(record) || haveNextHeader);
  return TRUE;
}
