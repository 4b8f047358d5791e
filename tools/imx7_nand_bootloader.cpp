/*
 * Judges the bootloader copies of an i.MX7 NAND by reading them page by page. ReadCopy looks at
 * the first page of a copy and picks one of two ways: LoadDeclared when the page holds a boot
 * header, which leads to the length, or LoadToLastPage when it does not. CopyPages hides bad
 * blocks from both by numbering only the pages of good blocks. ChooseImx7BootloaderCopy takes the
 * copies in order and stops at the first one that is whole or unsure.
 */
#include "tools/imx7_nand_bootloader.h"

#include <algorithm>

#include "tools/image_formats.h"
#include "tools/lab_bytes.h"

namespace nimbrel::tools {
namespace {

using Kind = Imx7CopyReading::Kind;

// Where the ROM looks for the IVT in a boot image on NAND, and the words of
// the IVT and boot data it reads.
constexpr uint32_t kIvtOffset = 0x400;
constexpr uint32_t kIvtBytes = 32;
constexpr uint32_t kIvtBootDataWord = 16;
constexpr uint32_t kIvtSelfWord = 20;
constexpr uint32_t kBootDataLengthWord = 4;

// The pages of one copy in the order the ROM reads them.
class CopyPages {
 public:
  CopyPages(NandPages& nand, const NandPages::BootloaderCopy& copy)
      : nand_(nand), blocks_(nand.GoodBlocks(copy.first, copy.last)) {}

  const std::vector<uint32_t>& blocks() const { return blocks_; }
  uint64_t count() const { return blocks_.size() * uint64_t{nand_.pages_per_block()}; }
  // With 64 pages a block and good blocks 4 and 6, index 70 is page 6 of block 6: 6 * 64 + 6 =
  // 390. The index must be below count().
  uint32_t Page(uint64_t i) const {
    return blocks_[i / nand_.pages_per_block()] * nand_.pages_per_block() + static_cast<uint32_t>(i % nand_.pages_per_block());
  }
  PageState Read(uint64_t i, std::vector<uint8_t>* data) { return nand_.Read(Page(i), data); }
  std::string Name(uint64_t i) const {
    return "page " + Hex(Page(i)) + " (block " + std::to_string(blocks_[i / nand_.pages_per_block()]) + ")";
  }

 private:
  NandPages& nand_;
  std::vector<uint32_t> blocks_;
};

Imx7CopyReading Reading(Kind kind, std::string why) {
  Imx7CopyReading r;
  r.kind = kind;
  r.why = std::move(why);
  return r;
}

// A page that stops the reading: it does not decode or cannot be read.
Imx7CopyReading Unusable(const CopyPages& pages, uint64_t i, PageState state) {
  return Reading(Kind::kDamaged,
                 "page " + Hex(pages.Page(i)) + (state == PageState::kUnreadable ? " is unreadable" : " does not decode"));
}

// Loads pages [0, needed) of the copy, every one programmed and decoding.
Imx7CopyReading LoadDeclared(CopyPages& pages, uint32_t data_bytes, uint32_t length) {
  // Rounds up to whole pages: 5000 bytes at 2048 a page need (5000 + 2047) / 2048 = 3 pages. The
  // sum is 64-bit, so a length near the 32-bit limit does not wrap.
  const uint64_t needed = (uint64_t{length} + data_bytes - 1) / data_bytes;
  Imx7CopyReading r;
  std::vector<uint8_t> data;
  for (uint64_t i = 0; i < needed; ++i) {
    const PageState state = pages.Read(i, &data);
    if (state == PageState::kErased) {
      return Reading(Kind::kTorn, "torn: " + pages.Name(i) + " erased, inside the " + std::to_string(length) +
                                      " bytes its boot data give");
    }
    if (state != PageState::kData) return Unusable(pages, i, state);
    r.image.insert(r.image.end(), data.begin(), data.end());
  }
  // Drops the rest of the last page, which the declared length does not cover.
  r.image.resize(length);
  r.kind = Kind::kWhole;
  r.pages = static_cast<uint32_t>(needed);
  r.why = std::to_string(needed) + " pages decode, the " + std::to_string(length) + " bytes its boot data give";
  return r;
}

// An image without a boot header: its programmed pages from the start. The
// writer leaves the rest of the image's last block and the good block after
// it erased; data there means the pages before were cut short.
Imx7CopyReading LoadToLastPage(CopyPages& pages, uint32_t pages_per_block, const std::vector<uint8_t>& first) {
  Imx7CopyReading r;
  r.image = first;
  std::vector<uint8_t> data;
  uint64_t end = 1;
  for (; end < pages.count(); ++end) {
    const PageState state = pages.Read(end, &data);
    if (state == PageState::kErased) break;
    if (state != PageState::kData) return Unusable(pages, end, state);
    r.image.insert(r.image.end(), data.begin(), data.end());
  }
  // The check runs from the page after the first erased one to the end of the next block. With 64
  // pages a block and `end` at 70, block_end is 128 and pages 71 to 191 must be erased, fewer if
  // the region ends sooner.
  const uint64_t block_end = (end + pages_per_block - 1) / pages_per_block * pages_per_block;
  const uint64_t checked = std::min<uint64_t>(pages.count(), block_end + pages_per_block);
  for (uint64_t i = end + 1; i < checked; ++i) {
    if (pages.Read(i, &data) != PageState::kErased) {
      return Reading(Kind::kTorn, "torn: " + pages.Name(end) + " erased, yet " + pages.Name(i) + " after it is not");
    }
  }
  r.pages = static_cast<uint32_t>(end);
  r.why = std::to_string(end) + " pages decode";
  r.kind = Kind::kWhole;
  // The first block is programmed last, so a filled one shows that the blocks after it were
  // written before. Pages that end inside it give no such proof.
  if (end < pages_per_block) {
    r.kind = Kind::kUnsure;
    r.why += ", no boot header: a cut inside block " + std::to_string(pages.blocks().front()) +
             " cannot be told from a shorter image";
  }
  return r;
}

// The copy as the ROM reads it, from its first good block.
Imx7CopyReading ReadCopy(NandPages& nand, CopyPages& pages) {
  if (pages.blocks().empty()) return Reading(Kind::kDamaged, "has no good block");
  std::vector<uint8_t> first;
  const PageState state = pages.Read(0, &first);
  // An erased first page settles the matter; the pages after it are not looked at.
  if (state == PageState::kErased) return Reading(Kind::kBlank, "blank");
  if (state != PageState::kData) return Unusable(pages, 0, state);
  if (first.size() < kIvtOffset + kIvtBytes || Le32(&first[kIvtOffset]) != kIvtHeader) {
    return LoadToLastPage(pages, nand.pages_per_block(), first);
  }
  // The boot data lie where the IVT says, counted from the IVT's own address.
  const uint32_t boot_data = Le32(&first[kIvtOffset + kIvtBootDataWord]);
  const uint32_t self = Le32(&first[kIvtOffset + kIvtSelfWord]);
  const uint64_t capacity = pages.count() * nand.data_bytes();
  // With self at 0x1400 and boot data at 0x1420 the offset is 0x400 + 0x20 = 0x420. Boot data
  // below self make this wrap, which the first test below turns away before the value is used.
  const uint64_t at = uint64_t{kIvtOffset} + boot_data - self;
  if (boot_data < self || at + kBootDataLengthWord + 4 > capacity) {
    return Reading(Kind::kDamaged, "the IVT's boot data " + Hex(boot_data) + " lie outside the copy's region");
  }
  std::vector<uint8_t> page;
  const uint64_t length_at = at + kBootDataLengthWord;
  uint8_t word[4];
  // The word is gathered byte by byte because it may straddle two pages. Page 0 comes from
  // `first`, which is already read.
  for (int k = 0; k < 4; ++k) {
    const uint64_t byte = length_at + k;
    const uint64_t i = byte / nand.data_bytes();
    const PageState s = i == 0 ? PageState::kData : pages.Read(i, &page);
    if (s == PageState::kErased) {
      return Reading(Kind::kTorn, "torn: " + pages.Name(i) + ", which holds the boot data, erased");
    }
    if (s != PageState::kData) return Unusable(pages, i, s);
    word[k] = (i == 0 ? first : page)[byte % nand.data_bytes()];
  }
  const uint32_t length = Le32(word);
  // The length counts from the copy's first byte, so it must at least reach the table's end at
  // 0x420; the upper limit keeps LoadDeclared inside the good blocks.
  if (length < kIvtOffset + kIvtBytes || length > capacity) {
    return Reading(Kind::kDamaged, "boot data length " + Hex(length) + " is no image length in the copy's " +
                                       std::to_string(pages.blocks().size()) + " good blocks");
  }
  return LoadDeclared(pages, nand.data_bytes(), length);
}

}  // namespace

Imx7CopyReading ReadImx7BootloaderCopy(NandPages& nand, const NandPages::BootloaderCopy& copy) {
  CopyPages pages(nand, copy);
  Imx7CopyReading reading = ReadCopy(nand, pages);
  // For blocks 4 to 15 with 11 good ones this is 15 - 4 + 1 - 11 = 1.
  reading.bad_blocks = copy.last - copy.first + 1 - static_cast<uint32_t>(pages.blocks().size());
  return reading;
}

Imx7BootloaderChoice ChooseImx7BootloaderCopy(NandPages& nand) {
  Imx7BootloaderChoice choice;
  const std::vector<NandPages::BootloaderCopy> copies = nand.BootloaderCopies();
  for (size_t c = 0; c < copies.size(); ++c) {
    Imx7CopyReading reading = ReadImx7BootloaderCopy(nand, copies[c]);
    if (reading.kind == Kind::kWhole || reading.kind == Kind::kUnsure) {
      choice.taken = static_cast<int>(c);
      choice.reading = std::move(reading);
      return choice;
    }
    // A blank copy is passed over without setting the flag.
    choice.damaged = choice.damaged || reading.kind != Kind::kBlank;
    choice.passed_over += std::string(copies[c].name) + " (" + BlockRange(copies[c].first, copies[c].last) + ") " +
                          reading.why + "; ";
  }
  return choice;
}

}  // namespace nimbrel::tools
