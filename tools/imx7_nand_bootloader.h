// The i.MX7 boot ROM's reading of the bootloader copies on raw NAND, for
// the lab: a copy runs from the first good block of its region through the
// good blocks, in page order. The ROM loads what the image's own boot header
// declares (the IVT at byte 0x400 of the copy and the boot data it points
// to, whose length counts from the copy's first byte); an image without one
// runs to its last programmed page. The bootloader writer programs a copy's
// first good block last and leaves the good block after the copy erased, so
// a copy with an erased page inside it, or with a programmed page after its
// end within that block and the next, is torn. Nothing on the module
// changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/nand_pages.h"

namespace nimbrel::tools {

struct Imx7CopyReading {
  enum class Kind {
    kWhole,    // programmed without a gap to its end, every page decodes
    kUnsure,   // no boot header and its pages end inside its first good block:
               // a cut there cannot be told from a shorter image
    kBlank,    // its first good block's first page is erased
    kTorn,     // erased pages inside it, or data after its end
    kDamaged,  // a page that does not decode or read, boot data out of place
  };
  Kind kind = Kind::kBlank;
  std::vector<uint8_t> image;  // what the ROM loads (whole or unsure)
  uint32_t pages = 0;          // the pages it loads
  uint32_t bad_blocks = 0;     // of its region, passed over
  std::string why;             // what was found, in words
};

Imx7CopyReading ReadImx7BootloaderCopy(NandPages& nand, const NandPages::BootloaderCopy& copy);

// The copy the ROM starts: the first one that is whole or unsure, else
// none; `passed_over` says why each copy before it was not taken.
struct Imx7BootloaderChoice {
  int taken = -1;  // index into BootloaderCopies(), -1 for none
  Imx7CopyReading reading;  // of the copy taken
  std::string passed_over;  // "first copy (blocks 4-15) blank; ..."
  bool damaged = false;     // a copy passed over was torn or damaged
};

Imx7BootloaderChoice ChooseImx7BootloaderCopy(NandPages& nand);

}  // namespace nimbrel::tools
