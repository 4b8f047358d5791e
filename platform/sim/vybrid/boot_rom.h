// What a Vybrid module takes from its NAND after a reset: the bootloader as
// its boot ROM loads it, and the config block as that bootloader finds it.
// The lab's boot walk reports these; tests judge the writers by them.
//
// Bootloader: the ROM reads the good blocks from block 1 on, in order (bad
// ones passed over), at most four; a block whose first page carries the
// config-block marker ends them, for the bootloader never reaches it. The
// image runs from the first page of the first good block to its end: the
// length its boot header declares (the image vector table at byte 0x400,
// whose boot data give the image's start and length), or without one its
// last programmed page. It is taken when every page up to there decodes. A
// page erased before the end is a write that stopped short (torn); an
// erased first page with pages programmed after it is the same, since the
// writer programs the first good block last.
//
// Config block: the first good block of 5-9 whose first page starts with
// the marker, the search ending at a first page that does not decode; it is
// taken when all the pages of its record (the marker and 8192 bytes)
// decode, else it is torn: its pages are programmed in order, so a cut
// leaves the first ones.
//
// Pages are read as a read of the part senses them (VybridFlashDriver::
// ReadRaw: the factory marks, the fixed and the random flips), so a page
// reads here as it would to the module's ROM; over a driver built without
// read faults they are the stored bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/vybrid/flash_driver.h"

namespace nimbrel::sim {

enum class FlashPageState { kData, kErased, kUncorrectable, kUnreadable };

// The page read and decoded: its data bytes when it decodes; otherwise
// *data is unspecified. Erased: its parity words read all 0xFF.
FlashPageState DecodeFlashPage(VybridFlashDriver& driver, uint32_t page, std::vector<uint8_t>* data);

// kUnsure: taken, but a bootloader without a boot header that ends inside
// its first good block: a write cut there cannot be told from a shorter one.
enum class BootFind { kTaken, kUnsure, kMissing, kTorn, kDamaged };

struct VybridBootloaderFind {
  BootFind state = BootFind::kMissing;
  std::string detail;
  std::vector<uint32_t> blocks;  // the good blocks the ROM reads
  uint32_t pages = 0;            // pages up to the end
  std::vector<uint8_t> image;    // kTaken, kUnsure: the bytes that run
};
VybridBootloaderFind FindVybridBootloader(VybridFlashDriver& driver);

struct VybridConfigFind {
  BootFind state = BootFind::kMissing;
  uint32_t block = 0;  // the block with the marker; 0 when none
  std::string detail;
  std::vector<uint8_t> record;  // kTaken: the marker and the data
};
VybridConfigFind FindVybridConfigBlock(VybridFlashDriver& driver);

}  // namespace nimbrel::sim
