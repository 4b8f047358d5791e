#include <bit>
#include <bitset>
#include <cstring>

#include "ce/windows.h"
#include "src/common/failure_reason.h"
#include "src/imx7/cspnand.h"
#include "src/imx7/fmd.h"
#include "src/nandlayout/nand_layout.h"
#include "src/nandlayout/nand_sector.h"

bool NandBlockRetired(const NandRetiredBlocks* retired, DWORD block) {
  if (retired == nullptr) return false;
  for (DWORD i = 0; i < retired->count; ++i) {
    if (retired->blocks[i] == block) return true;
  }
  return false;
}

BOOL NandRetireBlock(NandRetiredBlocks* retired, DWORD block) {
  FMD_SetBlockStatus(block, BLOCK_STATUS_BAD);
  if (NandBlockRetired(retired, block)) return TRUE;
  if (retired->count == kNandMaxRetiredBlocks) {
    return SetFailureReason(ERROR_WRITE_FAULT, u"more than %u NAND blocks failed in one write", kNandMaxRetiredBlocks);
  }
  retired->blocks[retired->count++] = block;
  return TRUE;
}

BOOL NandBlockKnown(DWORD block) {
  if (!FMD_ReadUncorrectable(block)) return TRUE;
  return SetFailureReason(ERROR_READ_FAULT,
                          u"NAND block %u read uncorrectable in this run: what it holds and whether it is bad are not known",
                          block);
}

DWORD NandLayoutBlockCount(const NandLayout* layout) {
  const ULONGLONG blockBytes = ULONGLONG{g_detectedNandPart.sectorsPerBlock} * g_detectedNandPart.bytesPerSector;
  if (blockBytes == 0) return 0;
  const ULONGLONG blocks = ULONGLONG{layout->flashSizeMB} * 1048576u / blockBytes;
  return blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(blocks);
}

BOOL IsBlockListed(DWORD block, const WORD* list, DWORD count) {
  for (DWORD i = 0; i < count && list[i] != 0; ++i) {
    if (list[i] == static_cast<WORD>(block)) return TRUE;
  }
  return FALSE;
}

// The first block to look at: N, brought below the chip's end and into
// what a 16-bit list can name.
DWORD NandTopCandidate(const NandLayout* layout) {
  DWORD top = NandLayoutBlockCount(layout);
  if (g_detectedNandPart.numBlocks == 0) return 0;
  if (top >= g_detectedNandPart.numBlocks) top = g_detectedNandPart.numBlocks - 1;
  if (top > kNandLargestListedBlock) top = kNandLargestListedBlock;
  return top;
}

namespace {

// Raw words this close to RegistryMagic may be the magic with bits flipped:
// they settle nothing.
constexpr DWORD kMagicDoubtBits = 16;

// The first four data words of `sector` as the chip holds them, when its raw
// page reads the same twice (read faults flip other bits at every read; a
// program cut short or worn cells read the same each time) and the words are
// RegistryMagic exactly or plainly something else.
bool SettledRawWords(DWORD sector, DWORD words[4]) {
  NandSectorBuffer first;
  NandSectorBuffer second;
  if (!first.ok() || !second.ok() || !CSPNAND_ReadSector(0, sector, first.data(), nullptr, TRUE) ||
      !CSPNAND_ReadSector(0, sector, second.data(), nullptr, TRUE) ||
      std::memcmp(first.data(), second.data(), g_detectedNandPart.bytesPerSector) != 0) {
    return false;
  }
  // Data byte 0 lies behind the metadata in the raw page.
  std::memcpy(words, first.data() + kNandMetadataBytes, 4 * sizeof(DWORD));
  DWORD differing = 0;
  for (int i = 0; i < 4; ++i) differing += static_cast<DWORD>(std::popcount(words[i] ^ kRegistryMagic[i]));
  return differing == 0 || differing > kMagicDoubtBits;
}

// The blocks a list names, as IsBlockListed sees them (up to its first 0).
void MarkListed(std::bitset<kNandLargestListedBlock + 1>& marks, const WORD* list, DWORD count) {
  for (DWORD i = 0; i < count && list[i] != 0; ++i) marks.set(list[i]);
}

}  // namespace

DWORD FindFreeBlock(const NandLayout* layout, const NandRetiredBlocks* retired) {
  NandSectorBuffer sector;
  if (!sector.ok()) return 0;
  // Both lists marked once, not scanned for each candidate: an image taking
  // its blocks one call at a time would pay the cube of its length.
  std::bitset<kNandLargestListedBlock + 1> listed;
  MarkListed(listed, layout->imageBlocks, kNandLayoutImageBlocks);
  MarkListed(listed, layout->splashBlocks, kNandLayoutSplashBlocks);
  for (DWORD b = NandTopCandidate(layout); b >= kNandFirstAllocationBlock; --b) {
    if (listed[b]) continue;  // b is at most kNandLargestListedBlock
    const bool passedOver = NandBlockRetired(retired, b) || FMD_GetBlockStatus(b) == BLOCK_STATUS_BAD;
    // A block read uncorrectable in this run is passed over only once its
    // first sector settles what it is (its status included).
    if (passedOver && !FMD_ReadUncorrectable(b)) continue;
    DWORD words[4];
    const NandBlockStart start = ReadNandBlockStart(b, &sector, words);
    if (start == NandBlockStart::kUnknown) return 0;
    if (passedOver) continue;
    if (start == NandBlockStart::kUnreadable) return b;
    bool registry = false;
    for (int i = 0; i < 4; ++i) registry = registry || words[i] == kRegistryMagic[i];
    if (!registry) return b;
  }
  return 0;
}

DWORD FindErasedBlock(const NandLayout* layout, const WORD* kept, DWORD keptCount, const NandRetiredBlocks* retired,
                      DWORD from) {
  std::bitset<kNandLargestListedBlock + 1> listed;
  MarkListed(listed, layout->imageBlocks, kNandLayoutImageBlocks);
  MarkListed(listed, layout->splashBlocks, kNandLayoutSplashBlocks);
  MarkListed(listed, layout->extraBlocks, kNandLayoutExtraBlocks);
  MarkListed(listed, kept, keptCount);
  const DWORD top = NandTopCandidate(layout);
  for (DWORD b = from < top ? from : top; b >= kNandFirstAllocationBlock; --b) {
    if (listed[b]) continue;
    if (NandBlockRetired(retired, b) || FMD_GetBlockStatus(b) == BLOCK_STATUS_BAD) continue;
    if (NandSectorLooksErased(b * g_detectedNandPart.sectorsPerBlock)) return b;
  }
  return 0;
}

NandBlockStart ReadNandBlockStart(DWORD block, NandSectorBuffer* buffer, DWORD words[4]) {
  const DWORD first = block * g_detectedNandPart.sectorsPerBlock;
  SectorInfo info;
  const BOOL read = FMD_ReadSector(first, buffer->data(), &info, 1);
  if (!FMD_ReadUncorrectable(block)) {
    if (!read) return NandBlockStart::kUnreadable;
    std::memcpy(words, buffer->data(), 4 * sizeof(DWORD));
    return NandBlockStart::kWords;
  }
  // A first sector that decodes now after an uncorrectable read is read
  // faults at work: only a persistently undecodable one is judged raw.
  if (!read && SettledRawWords(first, words)) return NandBlockStart::kWords;
  NandBlockKnown(block);  // the reason
  return NandBlockStart::kUnknown;
}

BOOL NandWritePartialSector(NandSectorBuffer* buffer, DWORD sector, const BYTE* bytes, DWORD count) {
  SectorInfo info;
  std::memset(&info, 0xFF, sizeof(info));
  // A whole sector goes as it stands: only a short one needs its 0xFF tail.
  if (count == g_detectedNandPart.bytesPerSector) return FMD_WriteSector(sector, bytes, &info, 1);
  std::memcpy(buffer->data(), bytes, count);
  std::memset(buffer->data() + count, 0xFF, g_detectedNandPart.bytesPerSector - count);
  return FMD_WriteSector(sector, buffer->data(), &info, 1);
}
