// The BIN image reader: the one loop every BIN writer runs. It cuts the
// records of a BIN file into fixed-size windows of the image and hands each
// window to a writer-specific sink.
//
// BIN file (little-endian 32-bit integers):
//
//   offset 0   7 bytes   sync "B000FF\n"
//   offset 7   4 bytes   image start: address of the image's first byte
//   offset 11  4 bytes   image length in bytes
//   offset 15            records, one after the other:
//                          +0 address, +4 length, +8 checksum, +12 data
//                        the record with address 0 and checksum 0 ends the
//                        list; no data follows it
//
// An image offset is address - image start. The medium holds the image as
// one run from image offset 0, one window of W bytes after the other.
//
// A writer runs the reader in two steps:
//
//   1. BinCheckImage: the header and, in one pass over the record headers
//      (seeking over the data), every record, before the writer opens its
//      medium. So a malformed or truncated file fails before any of it is
//      written.
//   2. BinWriteWindows: the window loop. Every window from image offset 0 up
//      to the one that is current when the end record is read is passed to
//      the sink once, in increasing order, including windows that fall wholly
//      in a gap between records. A writer may drop that last window when no
//      record put a byte into it (the last record ended on a window's end):
//      the block-list writers do, so that an image of whole windows takes
//      only its own windows.
//
// All window and record arithmetic is done in 64 bits. Checksums are read
// and not verified. Memory: the caller's one window; the reader holds no
// other buffer.
#pragma once

#include "ce/types.h"
#include "src/common/byte_order.h"
#include "src/common/file_io.h"
#include "src/updatelib/update_lib.h"

constexpr DWORD kBinHeaderBytes = 15;
constexpr DWORD kBinRecordHeaderBytes = 12;

struct BinImageHeader {
  DWORD imageStart;
  DWORD imageLength;
  // Windows the loop passes to the sink (set by BinCheckImage).
  DWORD windows;
};

// What a writer asks of the reader.
struct BinWindowWriter {
  DWORD windowBytes;  // W, non-zero
  DWORD lengthLimit;  // the largest image length accepted
  // The writer's area on its medium, in bytes: every record ends inside it
  // and every window written starts inside it. A writer whose area is not a
  // whole number of windows cuts its last window short in its sink.
  DWORD areaBytes;
  // What the bytes of a window that no record covers hold.
  BYTE fillByte;
  // Writes the whole window (windowBytes) to the medium at `imageOffset`, a
  // multiple of windowBytes. Non-zero on success.
  BOOL (*sink)(void* sinkContext, const BYTE* window, DWORD imageOffset);
  void* sinkContext;
  // Called after each window with (bytes of the image area written so far,
  // image length); may be null. The last position may exceed the length.
  ProgressFunction progress;
  // The window current at the end record is not written when no record
  // byte lies in it.
  bool dropEmptyLastWindow;
};

// Checks a BIN file from its start: the sync bytes, an image length of 1 to
// writer.lengthLimit, and every record up to the end record. A record fails
// the check when it starts below the window the loop would then be filling,
// when its data run past the end of the file or past writer.areaBytes, or
// when the last window written does not start inside writer.areaBytes; a
// file without an end record fails. On success fills *header and leaves
// the file positioned at the first record; on failure the position is
// unspecified. Never writes anything.
BOOL BinCheckImage(HANDLE file, const BinWindowWriter& writer, BinImageHeader* header);

// Runs the window loop from the file's current position (the first record,
// as BinCheckImage left it) over `window`, a buffer of writer.windowBytes
// bytes. TRUE when every window reached the sink; FALSE at the first short
// read, sink failure or malformed record, with the windows before it
// written.
BOOL BinWriteWindows(HANDLE file, const BinWindowWriter& writer, const BinImageHeader& header, BYTE* window);
