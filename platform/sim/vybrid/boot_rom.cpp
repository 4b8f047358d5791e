/*
 * Reads a module's NAND as its boot stages would and judges whether what lies there can run. Both
 * searches rest on DecodeFlashPage, which sorts a page into one of four states. The bootloader
 * search gathers candidate blocks, decodes all their pages, fixes where the image ends and then
 * requires every page up to that end to decode. The config search walks its own range of blocks
 * until one settles the answer. Neither programs or erases anything; the outcome comes back as a
 * state with a text that explains it.
 */
#include "sim/vybrid/boot_rom.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "src/flashlayout/flash_layout.h"
#include "src/nandlayout/nand_layout.h"

namespace nimbrel::sim {
namespace {

// The image vector table of an i.MX-family boot image: at this offset of
// the image on NAND, its header tag 0xD1, length 0x0020 (big-endian) and a
// version 0x4x; word 4 points to the boot data, word 5 is its own address.
// The boot data give the image's start address and length.
constexpr uint32_t kIvtOffset = 0x400;
constexpr uint32_t kIvtBytes = 0x20;
constexpr uint32_t kBootDataBytes = 12;

// The top byte is cast before its shift, since a value of 0x80 or more shifted by 24 would not fit
// an int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Only the high half of the version byte is compared, so 0x40 to 0x4F all pass.
bool IsIvtHeader(const uint8_t* p) { return p[0] == 0xD1 && p[1] == 0x00 && p[2] == 0x20 && (p[3] & 0xF0) == 0x40; }

// The length may be used only when present is true and problem is empty. With present false, the
// caller takes the last programmed page as the end.
struct BootHeader {
  bool present = false;
  uint32_t length = 0;
  std::string problem;  // a header that gives no length the ROM can use
};

// The boot header of the image whose first page is `first` (data bytes).
BootHeader ReadBootHeader(const std::vector<uint8_t>& first) {
  BootHeader header;
  if (first.size() < kIvtOffset + kIvtBytes || !IsIvtHeader(first.data() + kIvtOffset)) return header;
  header.present = true;
  const uint32_t boot_data = Le32(first.data() + kIvtOffset + 16);
  const uint32_t self = Le32(first.data() + kIvtOffset + 20);
  const uint32_t base = self - kIvtOffset;  // the address of byte 0 of the image
  // The first test rejects a self address so low that base has wrapped. The sum is done in 64 bits
  // so that a huge pointer cannot wrap back into range. With self 0x3F000400 and boot data at
  // 0x3F000420, base is 0x3F000000 and the boot data end at 0x420 + 12 = 1068, inside a 2048-byte
  // page.
  if (self < kIvtOffset || boot_data < base || uint64_t{boot_data} - base + kBootDataBytes > first.size()) {
    header.problem = "its boot data pointer " + std::to_string(boot_data) + " lies outside the first page";
    return header;
  }
  const uint8_t* data = first.data() + (boot_data - base);
  // Two independent fields must agree on the load address: the table's own address less 0x400, and
  // the start in the boot data.
  if (Le32(data) != base) {
    header.problem = "its boot data start " + std::to_string(Le32(data)) + " is not the image's address " +
                     std::to_string(base);
    return header;
  }
  header.length = Le32(data + 4);
  if (header.length < kIvtOffset + kIvtBytes) {
    header.problem = "its boot data length " + std::to_string(header.length) + " ends before the vector table";
  }
  return header;
}

std::string PageName(uint32_t page, uint32_t per_block) {
  return "block " + std::to_string(page / per_block) + " page " + std::to_string(page % per_block);
}

std::string Blocks(const std::vector<uint32_t>& blocks) {
  std::string text = blocks.size() == 1 ? "block " : "blocks ";
  for (size_t i = 0; i < blocks.size(); ++i) text += (i == 0 ? "" : " ") + std::to_string(blocks[i]);
  return text;
}

bool StartsWithMarker(const std::vector<uint8_t>& data) {
  return data.size() >= kNandConfigMarkerBytes && std::memcmp(data.data(), kNandConfigMarker, kNandConfigMarkerBytes) == 0;
}

}  // namespace

// The page number counts through the whole part, not within a block. With random flips configured,
// each call draws new ones, so two calls on the same page may differ in outcome.
FlashPageState DecodeFlashPage(VybridFlashDriver& driver, uint32_t page, std::vector<uint8_t>* data) {
  const FlashGeometry& g = driver.geometry();
  data->assign(g.page_bytes(), 0);
  if (!driver.ReadRaw(page, data->data())) return FlashPageState::kUnreadable;
  // Taken before DecodePage, which corrects the buffer in place and answers false both for an
  // erased page and for one beyond correction. This flag tells the two apart afterwards.
  const bool parity_erased =
      std::all_of(data->begin() + driver.ParityOffset(), data->end(), [](uint8_t b) { return b == 0xFF; });
  const bool decodes = driver.DecodePage(data->data());
  // Drops the spare bytes, so callers can join the data of successive pages directly.
  data->resize(g.data_bytes);
  return decodes ? FlashPageState::kData : parity_erased ? FlashPageState::kErased : FlashPageState::kUncorrectable;
}

VybridBootloaderFind FindVybridBootloader(VybridFlashDriver& driver) {
  const FlashGeometry& g = driver.geometry();
  const uint32_t per_block = g.pages_per_block;
  VybridBootloaderFind find;
  const std::string area = "blocks " + std::to_string(kVybridFirstBootloaderBlock) + "-" +
                           std::to_string(kVybridLastBootloaderBlock);
  uint32_t bad = 0;
  uint32_t config_block = 0;
  std::vector<uint8_t> data;
  // Collects up to kVybridBootloaderBlocks good blocks. Bad ones don't use up a place, so the
  // blocks found need not be adjacent.
  for (uint32_t b = kVybridFirstBootloaderBlock;
       b <= kVybridLastBootloaderBlock && b < g.blocks && find.blocks.size() < kVybridBootloaderBlocks; ++b) {
    if (driver.MarkedBad(b)) {
      ++bad;
      continue;
    }
    // A first page that does not decode doesn't end the list: the block is kept, and the page
    // checks further down decide whether it matters.
    if (DecodeFlashPage(driver, b * per_block, &data) == FlashPageState::kData && StartsWithMarker(data)) {
      config_block = b;
      break;
    }
    find.blocks.push_back(b);
  }
  const std::string skipped = bad == 0 ? "" : ", " + std::to_string(bad) + " bad blocks skipped";
  if (find.blocks.empty()) {
    // Zero stands for no config block seen, which works because the search begins above block 0.
    find.state = config_block != 0 ? BootFind::kMissing : BootFind::kDamaged;
    find.detail = config_block != 0 ? area + ": the first good block, " + std::to_string(config_block) +
                                          ", holds the config block"
                                    : area + ": no good block";
    return find;
  }

  // Every page of the blocks the ROM may read, in its order.
  std::vector<uint32_t> pages;
  for (uint32_t b : find.blocks) {
    for (uint32_t p = 0; p < per_block; ++p) pages.push_back(b * per_block + p);
  }
  // states[i] and the data_bytes bytes at i * data_bytes in bytes both belong to pages[i]; the
  // code below relies on the three staying in step.
  std::vector<FlashPageState> states;
  std::vector<uint8_t> bytes;
  for (uint32_t page : pages) {
    states.push_back(DecodeFlashPage(driver, page, &data));
    // A page without usable data still adds a full page of filler, or all later pages would shift
    // forward.
    if (states.back() != FlashPageState::kData) data.assign(g.data_bytes, 0xFF);
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  // Searches from the back for the last page that is not erased. Unreadable and uncorrectable
  // pages count as programmed here, so damage at the tail is not mistaken for blank space.
  const auto last = std::find_if(states.rbegin(), states.rend(),
                                 [](FlashPageState s) { return s != FlashPageState::kErased; });
  // The substr drops the seven characters of "blocks ", leaving just the range.
  const std::string where = Blocks(find.blocks) + " of " + area.substr(7);
  if (last == states.rend()) {
    find.detail = area + ": the first good block is blank";
    return find;
  }
  // Turns the reverse iterator into a forward index: with 256 pages and page 40 the last
  // programmed, rend - last is 41, which gives 40.
  const size_t last_programmed = static_cast<size_t>(states.rend() - last) - 1;
  if (states[0] == FlashPageState::kErased) {
    find.state = BootFind::kTorn;
    find.detail = "torn: " + PageName(pages[0], per_block) + " erased, " + PageName(pages[last_programmed], per_block) +
                  " programmed (a write that stopped before its first block)";
    return find;
  }
  // One past the image's last page. This is the answer without a boot header; a header replaces it
  // below.
  size_t end = last_programmed + 1;
  std::string end_text;
  bool unsure = false;
  // If the first page is damaged no header can be read; the page loop below then reports it at
  // index 0.
  if (states[0] == FlashPageState::kData) {
    const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + g.data_bytes);
    const BootHeader header = ReadBootHeader(first);
    if (!header.problem.empty()) {
      find.state = BootFind::kDamaged;
      find.detail = PageName(pages[0], per_block) + ": a boot header, but " + header.problem;
      return find;
    }
    if (header.present) {
      // Rounds up to whole pages: 98304 bytes in 2048-byte pages give 48, and one byte more gives
      // 49.
      end = (uint64_t{header.length} + g.data_bytes - 1) / g.data_bytes;
      if (end > pages.size()) {
        find.state = BootFind::kDamaged;
        find.detail = "the boot header declares " + std::to_string(header.length) + " bytes, more than " +
                      where + (config_block != 0 ? " below the config block in block " + std::to_string(config_block)
                                                 : std::string()) +
                      " hold";
        return find;
      }
      // Cuts the filler and padding after the declared end. The check above ensures that the
      // length fits in what was read, so this never grows the buffer.
      bytes.resize(header.length);
      end_text = " (boot header: " + std::to_string(header.length) + " bytes)";
    } else {
      bytes.resize(end * g.data_bytes);
      // Cut inside its only block, a shorter image looks the same.
      if (end <= per_block) {
        unsure = true;
        end_text = " (no boot header: a write cut inside block " + std::to_string(find.blocks[0]) +
                   " would look the same)";
      }
    }
  }
  // The first page that is not data decides the result: erased means torn, anything else means
  // damaged. Pages past the end are not looked at, so leftovers there do no harm.
  for (size_t i = 0; i < end; ++i) {
    if (states[i] == FlashPageState::kData) continue;
    find.state = states[i] == FlashPageState::kErased ? BootFind::kTorn : BootFind::kDamaged;
    find.detail = (states[i] == FlashPageState::kErased ? "torn: " : "") + PageName(pages[i], per_block) +
                  (states[i] == FlashPageState::kErased ? " erased, the image runs to " +
                                                              PageName(pages[end - 1], per_block) + " (a write cut short)"
                   : states[i] == FlashPageState::kUnreadable ? " is unreadable"
                                                              : " does not decode");
    return find;
  }
  // Keeps only the blocks the image reaches, rounded up: 48 pages at 64 a block leave one block,
  // 65 pages leave two.
  find.blocks.resize((end + per_block - 1) / per_block);
  find.pages = static_cast<uint32_t>(end);
  find.state = unsure ? BootFind::kUnsure : BootFind::kTaken;
  find.image = std::move(bytes);
  find.detail = Blocks(find.blocks) + " of " + area.substr(7) + ": " + std::to_string(end) + " pages decode" + skipped +
                end_text;
  return find;
}

VybridConfigFind FindVybridConfigBlock(VybridFlashDriver& driver) {
  const FlashGeometry& g = driver.geometry();
  const uint32_t record_bytes = kNandConfigMarkerBytes + kNandConfigDataBytes;
  // Rounded up: 8192 data bytes alone fill four 2048-byte pages, so the marker pushes the record
  // into a fifth.
  const uint32_t record_pages = (record_bytes + g.data_bytes - 1) / g.data_bytes;
  VybridConfigFind find;
  std::vector<uint8_t> data;
  for (uint32_t b = kVybridConfigFirstBlock; b <= kVybridConfigLastBlock && b < g.blocks; ++b) {
    if (driver.MarkedBad(b)) continue;
    const FlashPageState state = DecodeFlashPage(driver, b * g.pages_per_block, &data);
    // Bad blocks are passed over, but a good block whose first page gives no data ends the search,
    // even if a later block holds the marker.
    if (state != FlashPageState::kData) {
      find.state = state == FlashPageState::kErased ? BootFind::kMissing : BootFind::kDamaged;
      find.detail = "block " + std::to_string(b) + ": first page " +
                    (state == FlashPageState::kErased ? "erased" : "does not decode") + ", the search ends there";
      return find;
    }
    if (!StartsWithMarker(data)) continue;
    find.block = b;
    uint32_t decoding = 0;
    // Goes on past a failed page so that the text can give the full count. The first page is read
    // again here, so it too can fail this time.
    for (uint32_t p = 0; p < record_pages; ++p) {
      if (DecodeFlashPage(driver, b * g.pages_per_block + p, &data) != FlashPageState::kData) continue;
      ++decoding;
      find.record.insert(find.record.end(), data.begin(), data.end());
    }
    find.detail = "block " + std::to_string(b) + ": marker KAVOLINCONFIGBLK";
    if (decoding != record_pages) {
      find.state = BootFind::kTorn;
      find.detail += ", torn: " + std::to_string(decoding) + " of the record's " + std::to_string(record_pages) +
                     " pages decode (a write cut short)";
      // A partial record would have pages missing from its middle or end, so none is handed out;
      // block stays set to show where the marker was.
      find.record.clear();
      return find;
    }
    find.state = BootFind::kTaken;
    // Cuts the rest of the last page, leaving exactly the marker and its data.
    find.record.resize(record_bytes);
    return find;
  }
  find.detail = "blocks " + std::to_string(kVybridConfigFirstBlock) + "-" + std::to_string(kVybridConfigLastBlock) +
                ": no block with the marker";
  return find;
}

}  // namespace nimbrel::sim
