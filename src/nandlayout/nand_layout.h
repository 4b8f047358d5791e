// Where the sections of an i.MX7 module lie on its raw NAND, and how they
// are written, over the NAND driver.
//
//   blocks 0-3    the driver's (bad-block table in 2 and 3)
//   blocks 4-15   bootloader, first copy
//   blocks 16-27  bootloader, second copy
//   blocks 28-32  config-block area: the first usable block holding the
//                 config block (marker "KAVOLINCONFIGBLK")
//   blocks 33-N   allocation area: OS image and splash blocks (listed in the
//                 layout record), registry blocks (RegistryMagic), taken from
//                 the top down
//
// Every sector written here carries a SectorInfo of 0xFF bytes.
#pragma once

#include "ce/types.h"
#include "src/common/nand_layout_record.h"

constexpr DWORD kNandFirstBootloaderBlock = 4;
constexpr DWORD kNandFirstBootloaderLastBlock = 15;
constexpr DWORD kNandSecondBootloaderBlock = 16;
constexpr DWORD kNandSecondBootloaderLastBlock = 27;
constexpr DWORD kNandBootloaderRegionBlocks = 12;
constexpr DWORD kNandConfigFirstBlock = 28;
constexpr DWORD kNandConfigLastBlock = 32;
constexpr DWORD kNandFirstAllocationBlock = 33;
// Block numbers the 16-bit lists can hold.
constexpr DWORD kNandLargestListedBlock = 0xFFFF;

// "KAVOLINREGISTRY1" as four little-endian words, each group of four
// characters with its first character in the most significant byte.
constexpr DWORD kRegistryMagic[4] = {0x4B41564F, 0x4C494E52, 0x45474953, 0x54525931};
constexpr char kNandConfigMarker[] = "KAVOLINCONFIGBLK";
constexpr DWORD kNandConfigMarkerBytes = 16;
constexpr DWORD kNandConfigDataBytes = 8192;
// The OS image is written in whole windows of this many bytes.
constexpr DWORD kNandOsWindowBytes = 5 * 1024 * 1024;

// Blocks that failed to erase or program during one operation. The driver
// may run without its bad-block table, and then a retired block still looks
// good: an operation never takes such a block again, and gives up once it
// has retired this many, so a failing chip ends an update instead of
// looping.
constexpr DWORD kNandMaxRetiredBlocks = 32;
struct NandRetiredBlocks {
  DWORD count;
  DWORD blocks[kNandMaxRetiredBlocks];
};
bool NandBlockRetired(const NandRetiredBlocks* retired, DWORD block);
// Marks `block` bad in the driver and remembers it. FALSE when the bound is
// reached (the operation must fail).
BOOL NandRetireBlock(NandRetiredBlocks* retired, DWORD block);

// TRUE unless a read in this run found the block uncorrectable (and it was
// not erased since): then what it holds, or whether the bad-block scan
// judged it rightly, is not known, and a write whose place it would decide
// is refused (FALSE, with the reason).
BOOL NandBlockKnown(DWORD block);

// The block count N of the flash the record covers (flashSizeMB over the
// driver's block size), computed without overflow and capped at the
// largest 32-bit value.
DWORD NandLayoutBlockCount(const NandLayout* layout);
// TRUE when one of the first `count` entries of `list`, before its first 0,
// equals `block` compared as 16 bits.
BOOL IsBlockListed(DWORD block, const WORD* list, DWORD count);
// The highest free block of the allocation area: not listed in the image or
// splash list, not bad, not retired in this operation, not a registry block
// (a first sector whose words match any word of RegistryMagic), never below
// block 33, past the chip's last block or above what a list can hold. A
// block whose first sector cannot be read counts as free, unless the read
// was uncorrectable (NandBlockKnown): then the search is refused, but for a
// first sector that stays undecodable and whose raw page settles its words
// (a program cut short), which are then judged raw. 0 when none is left or
// the search is refused. The block is not erased here.
DWORD FindFreeBlock(const NandLayout* layout, const NandRetiredBlocks* retired);
// The highest block at or below `from` that a new image may take while the
// old one (`kept`, `keptCount` entries) stays whole: in the allocation area,
// named by no list of the record (the extra blocks included) nor by `kept`,
// not bad, not retired, its first sector erased. 0 when none is left.
DWORD FindErasedBlock(const NandLayout* layout, const WORD* kept, DWORD keptCount, const NandRetiredBlocks* retired,
                      DWORD from);

// Both bootloader copies; 1 when at least one was written. Refused before
// the first erase when a block that decides where a copy goes is not known
// (NandBlockKnown).
BOOL WriteBootloader(const BYTE* data, DWORD length);
// One copy into blocks first..last. It never leaves its region: when the
// good blocks there cannot take the data it fails before its first erase.
// The copy's blocks and the good block after them are erased first, then
// every block but the first is programmed and the first one last, each in
// page order: until the copy is whole its first good block reads erased
// (after a failure too: a first block retired takes the next good block's
// erase with it).
BOOL WriteBootloaderCopy(const BYTE* data, DWORD length, DWORD firstBlock, DWORD lastBlock);

// The writer of a block-list image, kept across calls while one image is
// written window by window.
//
// Where the chip has room for the whole new image, its blocks are taken only
// among blocks whose first sector reads erased and that no list names, the
// old image's included, so the kernel's record keeps naming an intact old
// image until NandBlockListFinish stores the new list in one go, and then
// erases the old image's blocks, so the room is there for the next image.
// Where the room is not there (at the start, or once failed blocks have used
// it up), blocks are taken as FindFreeBlock gives them, and the record is
// stored with the list emptied once, before the first erase of an old image
// block.
struct NandBlockListWriter {
  WORD* list;
  DWORD capacity;
  DWORD index;         // list position being filled
  DWORD currentBlock;  // 0 when no block is open
  DWORD page;          // next sector within the current block
  NandLayout* layout;
  BOOL verbose;        // the one-call form writes its progress and errors
  NandRetiredBlocks retired;
  WORD kept[kNandLayoutImageBlocks];  // the old image's list
  bool keepOld;         // blocks come from FindErasedBlock
  bool oldReleased;     // the record was stored with the list emptied
  DWORD nextCandidate;  // where FindErasedBlock goes on
};
// Keeps the old list, empties the list (its capacity, at most
// kNandLayoutImageBlocks) and readies the writer for an image of
// `blocksNeeded` blocks, choosing how its blocks are taken (above). Nothing
// is erased or stored here.
void NandBlockListStart(NandBlockListWriter* writer, WORD* list, DWORD capacity, NandLayout* layout, BOOL verbose,
                        DWORD blocksNeeded);
// Programs `length` bytes into the next sectors of the list's blocks (the
// rest of a last partial sector 0xFF). FALSE when no free block is left,
// the list is full, too many blocks failed, or the emptied record could not
// be stored.
BOOL NandBlockListWrite(NandBlockListWriter* writer, const BYTE* data, DWORD length);
// Hands the record back to the kernel: the new list when `written`, else the
// old list while none of its blocks was erased, else the empty list (never a
// part of the new image). TRUE when `written` and the kernel took it; then
// the blocks the old list named and no list names now are erased (one that
// fails is retired, with a debug line, and the update stands).
BOOL NandBlockListFinish(NandBlockListWriter* writer, BOOL written);
// The one-call form: checks the length, writes, hands the record back.
BOOL WriteBlockListImage(const BYTE* data, DWORD length, WORD* list, DWORD capacity, NandLayout* layout);

// Config block: data size + 16 bytes (the marker first) from the file's
// current position into the first block of 28-32 that holds the config
// block or is erased. The whole record is read and its marker checked
// before anything is erased; a record longer than one block is refused.
BOOL WriteNandConfigBlock(HANDLE file, DWORD dataSize);
// Appends data size + 16 bytes of the config block to the file.
BOOL ReadNandConfigBlock(HANDLE file, DWORD dataSize);
// TRUE when a raw read of `sector` gives 2048 bytes of 0xFF but for at most
// 24 zero bits (how an erased page with flipped bits reads).
BOOL NandSectorLooksErased(DWORD sector);

// Erases every block of the allocation area outside the three lists whose
// first sector starts with all four words of RegistryMagic. FALSE when a
// registry block would not erase (the others are still erased) or there
// was no buffer: the registry may then come back after a reboot. Refused
// before the first erase when a block outside the lists is not known
// (NandBlockKnown): it may hold the registry; a first sector that stays
// undecodable and whose raw page settles its words is judged raw.
BOOL ClearNandRegistry(const NandLayout* layout);
// The registry image the kernel keeps, into the file: 1 or 0.
BOOL ReadNandRegistry(HANDLE file);
// The same with a buffer of `bytes`: an image of 0 bytes or more than the
// buffer fails.
BOOL ReadKernelRegistry(HANDLE file, DWORD bytes);
// The whole file handed to the kernel as the new registry image: 1 or 0.
BOOL WriteNandRegistry(HANDLE file);
