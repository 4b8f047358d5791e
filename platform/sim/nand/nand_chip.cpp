#include "sim/nand/nand_chip.h"

#include <algorithm>
#include <cstring>

#include "sim/nand/bch_layout.h"

namespace nimbrel::sim {
namespace {

constexpr const char* kModel = "nand";
constexpr uint32_t kRowAddressBytes = 3;
constexpr uint32_t kPageAddressBytes = 5;

void Invert(uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

}  // namespace

NandChip::NandChip(Medium& medium, const NandFaults& faults, GuestErrorLog& log, DeviceWrites* writes)
    : medium_(medium),
      faults_(faults),
      log_(log),
      pages_(static_cast<uint32_t>(medium.size() / kPageBytes / kPagesPerBlock * kPagesPerBlock)),
      random_(faults.random_seed),
      writes_(writes != nullptr ? *writes : own_writes_.emplace()),
      highest_programmed_(pages_ / kPagesPerBlock, kUnknown) {
  Reset();
}

void NandChip::Reset() {
  random_.Reseed(faults_.random_seed);
  state_ = State::kIdle;
  output_ = Output::kNone;
  address_count_ = 0;
  status_ = 0;
  column_ = 0;
}

bool NandChip::BlockListed(const std::vector<uint32_t>& blocks, uint32_t block) const {
  return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

void NandChip::Begin(State state) {
  state_ = state;
  address_count_ = 0;
  output_ = Output::kNone;
}

// An erase sends the row alone, while reads and programs send two column bytes before it. The
// bytes 00 08 05 01 00 give column 0x800 and row 0x000105, which is page 261, or page 5 of block
// 4.
uint32_t NandChip::Row() const {
  const uint32_t first = address_count_ == kRowAddressBytes ? 0 : 2;
  return address_[first] | address_[first + 1] << 8 | address_[first + 2] << 16;
}

void NandChip::Command(uint8_t command) {
  const State state = state_;
  // Any command ends the sequence under way, so a second confirm needs the set-up and address
  // bytes again. The old state is kept for the checks below, and address_count_ stays because
  // Row() needs it.
  state_ = State::kIdle;
  switch (command) {
    case 0xFF:
      Reset();
      return;
    case 0x90:
      Begin(State::kReadIdAddress);
      return;
    case 0x00:
      Begin(State::kReadAddress);
      return;
    case 0x80:
      Begin(State::kProgramAddress);  // the page register is filled in at the confirm
      return;
    case 0x60:
      Begin(State::kEraseAddress);
      return;
    case 0x70:
      output_ = Output::kStatus;
      return;
    case 0x30:
      if (state != State::kReadAddress || address_count_ != kPageAddressBytes) break;
      ReadPage(Row());
      return;
    case 0x10:
      if (state != State::kProgramAddress || address_count_ != kPageAddressBytes) break;
      Program(Row());
      return;
    case 0xD0:
      if (state != State::kEraseAddress || address_count_ != kRowAddressBytes) break;
      Erase(Row());
      return;
    default:
      log_.Reportf(kModel, "unknown command 0x%02x", command);
      return;
  }
  log_.Reportf(kModel, "command 0x%02x without its set-up command and address bytes", command);
}

void NandChip::Address(uint8_t address) {
  const uint32_t limit = state_ == State::kReadIdAddress ? 1
                         : state_ == State::kEraseAddress ? kRowAddressBytes
                         : state_ == State::kIdle         ? 0
                                                          : kPageAddressBytes;
  if (address_count_ >= limit) {
    log_.Reportf(kModel, "address byte 0x%02x where the command takes no more", address);
    return;
  }
  address_[address_count_++] = address;
  if (state_ == State::kReadIdAddress) {
    output_ = Output::kId;
    column_ = 0;
  }
  if (state_ == State::kProgramAddress && address_count_ == kPageAddressBytes) column_ = Column();
}

void NandChip::WriteData(const uint8_t* bytes, size_t count) {
  if (state_ != State::kProgramAddress || address_count_ != kPageAddressBytes) {
    log_.Reportf(kModel, "data written outside a program (%zu byte%s)", count, count == 1 ? "" : "s");
    return;
  }
  // The guest can send a column as high as 0xFFFF, so it may already lie past the page. From
  // column 2150, a write of 20 bytes has room for 10; the other 10 are reported and dropped.
  const size_t room = column_ < kPageBytes ? kPageBytes - column_ : 0;
  if (count > room) log_.Reportf(kModel, "%zu data bytes written past the end of the page", count - room);
  const size_t taken = std::min(count, room);
  std::memcpy(page_ + column_, bytes, taken);
  column_ += static_cast<uint32_t>(taken);
}

void NandChip::ReadData(uint8_t* bytes, size_t count) {
  switch (output_) {
    case Output::kStatus:
      // Status does not move the column: a long read repeats the same byte. A ready chip gives
      // 0xC0 after a success and 0xC1 after a failure.
      std::memset(bytes, status_ | kStatusNotProtected | (Ready() ? kStatusReady : 0), count);
      return;
    case Output::kId: {
      // Both arms yield a temporary vector, kept alive by the reference until the case ends.
      const auto& id = faults_.id.empty() ? std::vector<uint8_t>(kDefaultId.begin(), kDefaultId.end()) : faults_.id;
      for (size_t i = 0; i < count; ++i, ++column_) bytes[i] = column_ < id.size() ? id[column_] : 0;
      return;
    }
    case Output::kPage: {
      const size_t room = column_ < kPageBytes ? kPageBytes - column_ : 0;
      if (count > room) log_.Reportf(kModel, "%zu data bytes read past the end of the page", count - room);
      const size_t taken = std::min(count, room);
      std::memcpy(bytes, page_ + column_, taken);
      std::memset(bytes + taken, 0xFF, count - taken);
      column_ += static_cast<uint32_t>(taken);
      return;
    }
    case Output::kNone:
      log_.Reportf(kModel, "data read with nothing to output (%zu byte%s)", count, count == 1 ? "" : "s");
      std::memset(bytes, 0xFF, count);
      return;
  }
}

bool NandChip::LoadPage(uint32_t page, uint8_t (&raw)[kPageBytes]) {
  if (page >= pages_ || !medium_.Read(uint64_t{page} * kPageBytes, raw, kPageBytes)) return false;
  Invert(raw, kPageBytes);
  return true;
}

// For a stored 0x0F (page byte 0xF0) and a new 0x3C, the OR with 0xC3 stores 0xCF, which reads
// back as 0x30, the AND of both.
bool NandChip::ProgramStored(uint32_t page, uint32_t bytes) {
  const uint64_t at = uint64_t{page} * kPageBytes;
  uint8_t stored[kPageBytes];
  if (!medium_.Read(at, stored, bytes)) return false;
  // Stored inverted: clearing a bit of the page sets it in the image.
  for (uint32_t i = 0; i < bytes; ++i) stored[i] |= static_cast<uint8_t>(~page_[i]);
  return medium_.Write(at, stored, bytes);
}

void NandChip::ReadPage(uint32_t page) {
  output_ = Output::kPage;
  column_ = Column();
  if (page >= pages_) {
    log_.Reportf(kModel, "read of row 0x%06x, beyond the last page", page);
    std::memset(page_, 0xFF, sizeof page_);
    return;
  }
  if (!SensePage(page, page_)) {
    log_.Reportf(kModel, "the image cannot be read at page 0x%06x", page);
    std::memset(page_, 0xFF, sizeof page_);
  }
}

bool NandChip::SensePage(uint32_t page, uint8_t (&raw)[kPageBytes]) {
  if (!LoadPage(page, raw)) return false;
  const bool programmed = RandomFlips::Programmed(raw, kPageBytes);
  if (page % kPagesPerBlock == 0 && BlockListed(faults_.bad_blocks, page / kPagesPerBlock)) raw[kMarkerByte] = 0;
  for (const NandBitFlip& flip : faults_.flips) {
    if (flip.page == page && flip.byte < kPageBytes) raw[flip.byte] ^= static_cast<uint8_t>(1u << (flip.bit & 7));
  }
  if (programmed && faults_.random_flips_per_chunk > 0) {
    const BchLayout layout = BchLayout::Default();
    for (uint32_t k = 0; k < layout.chunks; ++k) {
      const uint32_t bits = (layout.MessageBytes(k) + BchLayout::kParityBytes) * 8;
      for (uint32_t bit : random_.Choose(bits, faults_.random_flips_per_chunk)) {
        raw[layout.CodeWordStart(k) + bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
      }
    }
  }
  return true;
}

int NandChip::HighestProgrammedPage(uint32_t block) {
  int8_t& highest = highest_programmed_[block];
  if (highest != kUnknown) return highest;
  block_scan_.resize(kBlockBytes);
  if (!medium_.Read(block * kBlockBytes, block_scan_.data(), kBlockBytes)) return kUnknown;
  // Stored inverted: an erased page is all zeros.
  highest = -1;
  for (int p = kPagesPerBlock - 1; p >= 0 && highest < 0; --p) {
    const uint8_t* raw = block_scan_.data() + uint64_t(p) * kPageBytes;
    if (std::any_of(raw, raw + kPageBytes, [](uint8_t b) { return b != 0; })) highest = static_cast<int8_t>(p);
  }
  return highest;
}

void NandChip::CheckProgramOrder(uint32_t row) {
  const uint32_t block = row / kPagesPerBlock;
  const int page = static_cast<int>(row % kPagesPerBlock);
  const int highest = HighestProgrammedPage(block);
  // The mark: nothing sent but the bad-block byte (and the code words' parity).
  bool mark = page == 0 && page_[kDriverMarkByte] != 0xFF;
  const BchLayout layout = BchLayout::Default();
  for (uint32_t k = 0; k < layout.chunks && mark; ++k) {
    for (uint32_t i = layout.CodeWordStart(k); i < layout.CodeWordStart(k) + layout.MessageBytes(k); ++i) {
      mark = mark && (i == kDriverMarkByte || page_[i] == 0xFF);
    }
  }
  if (page < highest && !mark) {
    log_.Reportf(kModel, "program of page %d of block %u below its highest programmed page %d", page, block, highest);
  }
}

void NandChip::Program(uint32_t row) {
  status_ = 0;
  if (row >= pages_) {
    log_.Reportf(kModel, "program of row 0x%06x, beyond the last page", row);
    status_ = kStatusFail;
    return;
  }
  const DeviceWrites::Fate fate = CountOperation(BlockListed(faults_.program_fails, row / kPagesPerBlock));
  if (fate == DeviceWrites::Fate::kPowerOff) {
    status_ = kStatusFail;
    return;
  }
  // The bytes this program sent lie from its column on; the rest stay erased.
  const uint32_t sent_from = std::min<uint32_t>(Column(), kPageBytes);
  const uint32_t sent_to = std::max(sent_from, std::min<uint32_t>(column_, kPageBytes));
  std::memset(page_, 0xFF, sent_from);
  std::memset(page_ + sent_to, 0xFF, kPageBytes - sent_to);
  // The order is the program's own: a refused one is judged too.
  CheckProgramOrder(row);
  if (fate == DeviceWrites::Fate::kRefused) {
    status_ = kStatusFail;
    return;
  }
  const bool cut = fate == DeviceWrites::Fate::kCutShort;
  const uint32_t programmed = cut ? kPageBytes / 2 : kPageBytes;
  int8_t& highest = highest_programmed_[row / kPagesPerBlock];
  if (!ProgramStored(row, programmed)) {
    log_.Reportf(kModel, "the image cannot be changed at page 0x%06x", row);
    status_ = kStatusFail;
    highest = kUnknown;
  } else if (highest != kUnknown) {
    highest = std::max<int8_t>(highest, static_cast<int8_t>(row % kPagesPerBlock));
  }
  if (cut) CutPower();
}

DeviceWrites::Fate NandChip::CountOperation(bool fails) {
  const DeviceWrites::Fate fate = writes_.Next();
  return fate == DeviceWrites::Fate::kCarriedOut && fails ? DeviceWrites::Fate::kRefused : fate;
}

void NandChip::CutPower() {
  status_ = kStatusFail;
  writes_.PowerGone();
}

void NandChip::Erase(uint32_t row) {
  status_ = 0;
  const uint32_t block = row / kPagesPerBlock;
  if (block >= pages_ / kPagesPerBlock) {
    log_.Reportf(kModel, "erase of row 0x%06x, beyond the last block", row);
    status_ = kStatusFail;
    return;
  }
  const DeviceWrites::Fate fate = CountOperation(BlockListed(faults_.erase_fails, block));
  if (fate != DeviceWrites::Fate::kCarriedOut && fate != DeviceWrites::Fate::kCutShort) {
    status_ = kStatusFail;
    return;
  }
  // Erased bytes are 0xFF, stored inverted as zeros: a hole in the image.
  const bool cut = fate == DeviceWrites::Fate::kCutShort;
  const uint64_t erased = cut ? kBlockBytes / 2 : kBlockBytes;
  const bool whole = medium_.Zero(block * kBlockBytes, erased);
  if (!whole) {
    log_.Reportf(kModel, "the image cannot be written at block 0x%x", block);
    status_ = kStatusFail;
  }
  highest_programmed_[block] = whole && !cut ? -1 : kUnknown;
  if (cut) CutPower();
}

}  // namespace nimbrel::sim
