// The OS image area (B + 0xA000, 0x40000 sectors on both layouts) from a
// BIN image or a compressed image.
//
// Image descriptor, the last sector of the area (B + 0x49FFF), written by
// the BIN writer after the image:
//
//   offset 0    500 bytes  0xFF
//   offset 500  8 bytes    "06732754" (no terminator): a stored BIN image
//   offset 508  4 bytes    image length from the BIN header, little-endian
//
// The BIN writer sets the descriptor to 0xFF before the first window and
// writes it last, so a failed update never leaves a valid signature over a
// half-written image. A record that reaches the descriptor sector is
// refused, and the last window is cut short before it, so no record can
// forge a descriptor.
//
// Compressed image file (little-endian 32-bit fields):
//
//   offset 0   marker: "HORW" (0x57524F48), on the i.MX6 also "IORW"
//              (0x57524F49); the layout lists them
//   offset 4   not interpreted
//   offset 8   image length L
//   offset 12  splash length S
//   offset 16  L bytes of image data, then S bytes of splash screen data
//
// The header and image data (16 + L bytes) go to the OS image area from its
// first sector, are read back and compared, and then the splash data go to
// the splash screen area. The file's size must be exactly 16 + L + S; 16 + L
// must fit the OS image area before the descriptor sector and S the splash
// screen area. The bytes of a last, partial sector beyond the data are
// written as zeros.
//
// Order, so that a cut never leaves a header over data that is not all
// there: the BIN descriptor is made invalid and the header sector zeroed
// first; then the rest of the image, its read-back, the splash data (their
// own first sector last); the header sector last of all, read back too. A
// successful update so leaves the BIN descriptor invalid.
#include <cstring>

#include "ce/windows.h"
#include "src/common/byte_order.h"
#include "src/common/emmc_disk.h"
#include "src/common/failure_reason.h"
#include "src/common/file_io.h"
#include "src/update_imx6/emmc_handlers.h"
#include "src/update_imx6/imx6_bin_reader.h"

namespace {

constexpr DWORD kSectorBytes = 512;
constexpr DWORD kChunkBytes = 64 * 1024;

// BIN: the image leaves the descriptor sector free.
constexpr DWORD kBinImageLengthLimit = 0x7FFFE00;
constexpr DWORD kDescriptorSignatureOffset = 500;
constexpr char kDescriptorSignature[8] = {'0', '6', '7', '3', '2', '7', '5', '4'};
constexpr DWORD kDescriptorLengthOffset = 508;

constexpr DWORD kCompressedHeaderBytes = 16;

BYTE* AllocBuffer(EmmcHandlerContext* context, DWORD bytes) {
  ULONG physical = 0;
  return static_cast<BYTE*>(Phys_Alloc(context->platform, bytes, PAGE_READWRITE, 0, 0, &physical));
}

// The OS image area's bytes before the descriptor sector.
DWORD OsImageBytes(const EmmcLayout& layout) { return (layout.osSectors - 1) * kSectorBytes; }

// The sink of the BIN writer: one window per request.
struct BinOsSink {
  HANDLE disk;
  DWORD areaSector;
  DWORD windowSectors;
  DWORD imageSectors;  // the area's sectors before the descriptor
};

BOOL WriteBinWindow(void* sinkContext, const BYTE* window, DWORD imageOffset) {
  const BinOsSink* sink = static_cast<const BinOsSink*>(sinkContext);
  const DWORD first = imageOffset / kSectorBytes;
  const DWORD left = sink->imageSectors - first;
  const DWORD sectors = left < sink->windowSectors ? left : sink->windowSectors;
  return EmmcWriteSectors(sink->disk, sink->areaSector + first, sectors, window, sectors * kSectorBytes);
}

// The descriptor of a stored image of `imageLength` bytes or, with `stored`
// false, a sector of 0xFF that no bootloader takes for one.
BOOL WriteDescriptor(HANDLE disk, DWORD sector, BYTE* buffer, bool stored, DWORD imageLength) {
  std::memset(buffer, 0xFF, kSectorBytes);
  if (stored) {
    std::memcpy(buffer + kDescriptorSignatureOffset, kDescriptorSignature, sizeof(kDescriptorSignature));
    StoreLe32(buffer + kDescriptorLengthOffset, imageLength);
  }
  return EmmcWriteSectors(disk, sector, 1, buffer, kSectorBytes);
}

// Writes `bytes` bytes of the file, from its current position, in chunks of
// up to 64 KiB at `firstSector` on, except the run's first sector, which is
// kept in `header` for the caller to write last. Progress after each chunk:
// (base + bytes written before it, total).
BOOL CopyFileToSectors(EmmcHandlerContext* context, HANDLE file, HANDLE disk, BYTE* chunk, DWORD firstSector, DWORD bytes,
                       DWORD progressBase, DWORD progressTotal, BYTE (&header)[kSectorBytes]) {
  for (DWORD done = 0; done < bytes;) {
    const DWORD n = bytes - done < kChunkBytes ? bytes - done : kChunkBytes;
    if (!ReadFileExactly(file, chunk, n)) return FALSE;
    const DWORD sectors = EmmcSectorsFor(n);
    std::memset(chunk + n, 0, sectors * kSectorBytes - n);
    const DWORD held = done == 0 ? 1 : 0;
    if (held != 0) std::memcpy(header, chunk, kSectorBytes);
    if (sectors > held && !EmmcWriteSectors(disk, firstSector + done / kSectorBytes + held, sectors - held,
                                            chunk + held * kSectorBytes, kChunkBytes - held * kSectorBytes)) {
      return FALSE;
    }
    ReportProgress(context, progressBase + done, progressTotal);
    done += n;
  }
  return TRUE;
}

// Reads `bytes` bytes of the file and the same bytes of the medium from
// `firstSector` on and compares them, all but the first `skipped` bytes.
BOOL VerifySectors(EmmcHandlerContext* context, HANDLE file, HANDLE disk, BYTE* chunk, BYTE* fileChunk, DWORD firstSector,
                   DWORD bytes, DWORD skipped, DWORD progressBase, DWORD progressTotal) {
  for (DWORD done = 0; done < bytes;) {
    const DWORD n = bytes - done < kChunkBytes ? bytes - done : kChunkBytes;
    if (!ReadFileExactly(file, fileChunk, n)) return FALSE;
    if (!EmmcReadSectors(disk, firstSector + done / kSectorBytes, EmmcSectorsFor(n), chunk, kChunkBytes)) {
      return FALSE;
    }
    const DWORD from = done < skipped ? (skipped - done < n ? skipped - done : n) : 0;
    if (std::memcmp(chunk + from, fileChunk + from, n - from) != 0) {
      return SetFailureReason(ERROR_WRITE_FAULT, u"the eMMC read back other bytes than were written");
    }
    ReportProgress(context, progressBase + done, progressTotal);
    done += n;
  }
  return TRUE;
}

// Makes the header in `sector` invalid before the data behind it change.
BOOL ZeroSector(HANDLE disk, DWORD sector) {
  const BYTE zeros[kSectorBytes] = {};
  return EmmcWriteSectors(disk, sector, 1, zeros, sizeof(zeros));
}

// Writes the held first sector of a run and reads it back.
BOOL WriteHeaderSector(HANDLE disk, DWORD sector, const BYTE (&header)[kSectorBytes], BYTE* chunk) {
  return EmmcWriteSectors(disk, sector, 1, header, kSectorBytes) &&
         EmmcReadSectors(disk, sector, 1, chunk, kSectorBytes) && std::memcmp(chunk, header, kSectorBytes) == 0;
}

struct CompressedHeader {
  DWORD imageLength;   // L
  DWORD splashLength;  // S
};

bool CompressedMarkerAccepted(const EmmcLayout& layout, DWORD marker) {
  for (DWORD accepted : layout.compressedMarkers) {
    if (accepted != 0 && marker == accepted) return true;
  }
  return false;
}

BOOL ReadCompressedHeader(const EmmcLayout& layout, HANDLE file, CompressedHeader* header) {
  BYTE bytes[kCompressedHeaderBytes];
  if (!ReadFileExactly(file, bytes, sizeof(bytes))) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"not a compressed image (shorter than its %u-byte header)",
                            kCompressedHeaderBytes);
  }
  if (!CompressedMarkerAccepted(layout, LoadLe32(bytes))) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"not a compressed image (marker 0x%08X)", LoadLe32(bytes));
  }
  header->imageLength = LoadLe32(bytes + 8);
  header->splashLength = LoadLe32(bytes + 12);
  // The header and image must fit the area, which also keeps L within its
  // limit of 0x8000000.
  if (ULONGLONG{kCompressedHeaderBytes} + header->imageLength > OsImageBytes(layout)) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"compressed image length %u above %u, the most the OS area takes",
                            header->imageLength, static_cast<unsigned>(OsImageBytes(layout) - kCompressedHeaderBytes));
  }
  if (header->splashLength > layout.splashSectors * kSectorBytes) {
    return SetFailureReason(ERROR_BAD_FORMAT, u"compressed splash length %u above %u, the most the splash area takes",
                            header->splashLength, layout.splashSectors * kSectorBytes);
  }
  ULONGLONG fileSize = 0;
  if (!FileSize64(file, &fileSize)) return FALSE;
  if (fileSize != ULONGLONG{kCompressedHeaderBytes} + header->imageLength + header->splashLength) {
    return SetFailureReason(
        ERROR_BAD_FORMAT, u"compressed image file of %u bytes, where its header gives %u",
        static_cast<unsigned>(fileSize),
        static_cast<unsigned>(kCompressedHeaderBytes + ULONGLONG{header->imageLength} + header->splashLength));
  }
  return SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0;
}

}  // namespace

DWORD EmmcWriteBinOsImage(EmmcHandlerContext* context, HANDLE file) {
  const EmmcLayout& layout = *context->layout;
  const DWORD base = EmmcRegionBase(layout);
  BinOsSink sink = {INVALID_HANDLE_VALUE, base + layout.osOffset, layout.binWindowBytes / kSectorBytes,
                    layout.osSectors - 1};
  // Records end before the descriptor sector; the sink cuts the last window
  // short before it.
  const BinWindowWriter writer = {layout.binWindowBytes, kBinImageLengthLimit, OsImageBytes(layout), 0x00,
                                  WriteBinWindow, &sink, context->callback, false};
  BinImageHeader header = {};
  if (!BinCheckImage(file, writer, &header)) return 0;
  const DWORD descriptorSector = base + EmmcOsDescriptorOffset(layout);
  DWORD result = 0;
  sink.disk = EmmcOpenDisk();
  if (sink.disk == INVALID_HANDLE_VALUE) return 0;
  BYTE* window = AllocBuffer(context, layout.binWindowBytes);
  if (window != nullptr && EmmcMakeSureOfUserArea(context, sink.disk) &&
      WriteDescriptor(sink.disk, descriptorSector, window, false, 0) && BinWriteWindows(file, writer, header, window) &&
      WriteDescriptor(sink.disk, descriptorSector, window, true, header.imageLength)) {
    result = header.imageLength;
  }
  if (window != nullptr) Phys_Free(window);
  CloseHandle(sink.disk);
  return result;
}

DWORD EmmcWriteCompressedOsImage(EmmcHandlerContext* context, HANDLE file) {
  const EmmcLayout& layout = *context->layout;
  CompressedHeader header = {};
  if (!ReadCompressedHeader(layout, file, &header)) return 0;
  const DWORD imageBytes = kCompressedHeaderBytes + header.imageLength;
  const DWORD total = 2 * imageBytes + header.splashLength;
  const DWORD base = EmmcRegionBase(layout);
  const DWORD osSector = base + layout.osOffset;
  const DWORD splashSector = base + layout.splashOffset;
  HANDLE disk = EmmcOpenDisk();
  if (disk == INVALID_HANDLE_VALUE) return 0;
  BYTE* chunk = AllocBuffer(context, kChunkBytes);
  BYTE* fileChunk = nullptr;
  BYTE osHeader[kSectorBytes];
  BYTE splashHeader[kSectorBytes];
  DWORD result = 0;
  if (chunk != nullptr && EmmcMakeSureOfUserArea(context, disk) &&
      WriteDescriptor(disk, base + EmmcOsDescriptorOffset(layout), chunk, false, 0) && ZeroSector(disk, osSector) &&
      CopyFileToSectors(context, file, disk, chunk, osSector, imageBytes, 0, total, osHeader) &&
      SetFilePointer(file, -static_cast<LONG>(imageBytes), nullptr, FILE_CURRENT) == 0 &&
      (fileChunk = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, kChunkBytes))) != nullptr &&
      VerifySectors(context, file, disk, chunk, fileChunk, osSector, imageBytes, kSectorBytes, imageBytes, total) &&
      (header.splashLength == 0 ||
       (ZeroSector(disk, splashSector) &&
        CopyFileToSectors(context, file, disk, chunk, splashSector, header.splashLength, 2 * imageBytes, total,
                          splashHeader) &&
        EmmcWriteSectors(disk, splashSector, 1, splashHeader, kSectorBytes))) &&
      WriteHeaderSector(disk, osSector, osHeader, chunk)) {
    result = imageBytes;
  }
  if (fileChunk != nullptr) LocalFree(fileChunk);
  if (chunk != nullptr) Phys_Free(chunk);
  CloseHandle(disk);
  return result;
}
