#include <bit>
#include <cstdint>
#include <cstring>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/common/file_io.h"
#include "src/imx7/cspnand.h"
#include "src/imx7/fmd.h"
#include "src/nandlayout/nand_layout.h"
#include "src/nandlayout/nand_sector.h"

namespace {

// An erased page read raw may carry this many flipped bits and still count
// as erased.
constexpr DWORD kErasedZeroBitsAllowed = 24;

enum class Search { kReader, kWriter };

// The config block of blocks 28-32: the first block that holds the marker
// or (writer only) is erased. 0 when none qualifies or a read fails on a
// block that is not erased; the writer also stops at a block this run read
// uncorrectable.
DWORD FindNandConfigBlock(Search variant) {
  NandSectorBuffer sector;
  if (!sector.ok()) return 0;
  for (DWORD b = kNandConfigFirstBlock; b <= kNandConfigLastBlock; ++b) {
    if (variant == Search::kWriter && !NandBlockKnown(b)) return 0;
    if (FMD_GetBlockStatus(b) == BLOCK_STATUS_BAD) {
      NKDbgPrintfW(u"Block %d is marked as bad, skipping it.\r\n", b);
      continue;
    }
    const DWORD first = b * g_detectedNandPart.sectorsPerBlock;
    SectorInfo info;
    if (!FMD_ReadSector(first, sector.data(), &info, 1)) {
      // The failed read may have left the buffer as it was: judge the page
      // by what the flash holds.
      if (NandSectorLooksErased(first)) return b;
      NKDbgPrintfW(u"Error reading block %d.\r\n", b);
      if (variant == Search::kWriter) NandBlockKnown(b);  // the reason, when the read was uncorrectable
      return 0;
    }
    if (std::memcmp(sector.data(), kNandConfigMarker, kNandConfigMarkerBytes) == 0) return b;
    if (variant == Search::kWriter && FMD_IsSectorErased(first)) {
      NKDbgPrintfW(u"Found Empty Block %d.\r\n", b);
      return b;
    }
  }
  return 0;
}

// Data size + 16, or 0 (with the line) when it is longer than a record may be.
DWORD RecordLength(DWORD dataSize) {
  const ULONGLONG length = ULONGLONG{dataSize} + kNandConfigMarkerBytes;
  const ULONGLONG limit = 3ull * g_detectedNandPart.sectorsPerBlock * g_detectedNandPart.bytesPerSector;
  if (length > limit) {
    NKDbgPrintfW(u"Data is too big for the selected flash partition\r\n");
    return SetFailureReason(ERROR_BAD_FORMAT, u"config block record of %u bytes above %u", static_cast<DWORD>(length),
                            static_cast<DWORD>(limit));
  }
  return static_cast<DWORD>(length);
}

}  // namespace

BOOL NandSectorLooksErased(DWORD sector) {
  NandSectorBuffer raw;
  if (!raw.ok() || !CSPNAND_ReadSector(0, sector, raw.data(), nullptr, TRUE)) return FALSE;
  // Eight bytes at a time, and only words that are not all ones counted:
  // the allocation searches test an erased sector per candidate block.
  const BYTE* bytes = raw.data();
  const DWORD count = g_detectedNandPart.bytesPerSector;
  DWORD zeroBits = 0;
  DWORD i = 0;
  for (; i + sizeof(uint64_t) <= count; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if (word != ~uint64_t{0}) zeroBits += static_cast<DWORD>(std::popcount(~word));
    if (zeroBits > kErasedZeroBitsAllowed) return FALSE;
  }
  for (; i < count; ++i) zeroBits += static_cast<DWORD>(std::popcount(static_cast<BYTE>(~bytes[i])));
  return zeroBits <= kErasedZeroBitsAllowed;
}

BOOL WriteNandConfigBlock(HANDLE file, DWORD dataSize) {
  const DWORD length = RecordLength(dataSize);
  if (length == 0) return FALSE;
  const DWORD blockBytes = DWORD{g_detectedNandPart.sectorsPerBlock} * g_detectedNandPart.bytesPerSector;
  // Only one block is erased for the record: a longer one would be written
  // into blocks nobody erased or looked at.
  if (length > blockBytes) {
    NKDbgPrintfW(u"Data is too big for the selected flash partition\r\n");
    return SetFailureReason(ERROR_BAD_FORMAT, u"config block record of %u bytes above one block of %u", length,
                            blockBytes);
  }
  // The whole record is read and its marker checked before the block is
  // erased, so a short or foreign file never costs the module its config block.
  auto* record = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, length));
  if (record == nullptr) return FALSE;
  DWORD read = 0;
  BOOL ok = (ReadFile(file, record, length, &read, nullptr) && read == length) ||
            SetFailureReason(ERROR_BAD_FORMAT, u"config block file of %u bytes, shorter than its %u-byte record", read,
                             length);
  if (ok && std::memcmp(record, kNandConfigMarker, kNandConfigMarkerBytes) != 0) {
    NKDbgPrintfW(u"The config block file does not start with KAVOLINCONFIGBLK.\r\n");
    ok = SetFailureReason(ERROR_BAD_FORMAT, u"config block file does not start with \"KAVOLINCONFIGBLK\"");
  }
  DWORD block = 0;
  if (ok) {
    NKDbgPrintfW(u"Finding configblock...\r\n");
    block = FindNandConfigBlock(Search::kWriter);
    if (block == 0) {
      NKDbgPrintfW(u"Can't find bootargs block or free block to store bootargs.\r\n");
      ok = SetFailureReason(ERROR_DISK_FULL, u"no config block and no free block in the config-block area");
    }
  }
  if (ok && !FMD_EraseBlock(block)) {
    NKDbgPrintfW(u"Error erasing block %d, marking it as bad.\r\n", block);
    FMD_SetBlockStatus(block, BLOCK_STATUS_BAD);
    ok = SetFailureReason(ERROR_WRITE_FAULT, u"erasing NAND block %u failed", block);
  }
  if (ok) {
    const DWORD sectorBytes = g_detectedNandPart.bytesPerSector;
    const DWORD sectors = length / sectorBytes + (length % sectorBytes != 0 ? 1 : 0);
    const DWORD first = block * g_detectedNandPart.sectorsPerBlock;
    NKDbgPrintfW(u"Writing %d sector(s) of bootargs data from sector %d.\r\n", sectors, first);
    NandSectorBuffer buffer;
    ok = buffer.ok();
    for (DWORD i = 0, offset = 0; ok && i < sectors; ++i, offset += sectorBytes) {
      const DWORD count = length - offset < sectorBytes ? length - offset : sectorBytes;
      if (!NandWritePartialSector(&buffer, first + i, record + offset, count)) {
        NKDbgPrintfW(u"Error writing sector %d\r\n", first + i);
        ok = SetFailureReason(ERROR_WRITE_FAULT, u"writing NAND sector %u failed", first + i);
      }
    }
  }
  LocalFree(record);
  return ok;
}

BOOL ReadNandConfigBlock(HANDLE file, DWORD dataSize) {
  const DWORD length = RecordLength(dataSize);
  if (length == 0) return FALSE;
  const DWORD block = FindNandConfigBlock(Search::kReader);
  if (block == 0) {
    NKDbgPrintfW(u"Can't find configblock block or free block to store configblock.\r\n");
    return SetFailureReason(ERROR_INVALID_DATA, u"the module holds no config block to back up");
  }
  NandSectorBuffer sector;
  if (!sector.ok()) return FALSE;
  const DWORD sectorBytes = g_detectedNandPart.bytesPerSector;
  for (DWORD s = block * g_detectedNandPart.sectorsPerBlock, left = length; left > 0; ++s) {
    SectorInfo info;
    if (!FMD_ReadSector(s, sector.data(), &info, 1)) {
      NKDbgPrintfW(u"Error reading sector %d\r\n", s);
      return SetFailureReason(ERROR_READ_FAULT, u"reading NAND sector %u failed", s);
    }
    const DWORD count = left < sectorBytes ? left : sectorBytes;
    if (!WriteFileExactly(file, sector.data(), count)) return FALSE;
    left -= count;
  }
  return TRUE;
}
