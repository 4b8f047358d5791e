/*
 * Turns page payloads into coded NAND pages and back, and keeps the register state a driver sees
 * while doing so. EncodePage() and DecodePage() both pass Usable() first, which refuses to run in
 * reset, with the clock gated or with a layout that does not match the transfer, and hands back
 * the decoded layout that places every later copy. Encoding gathers the messages in the raw page
 * and then adds parity in place. Decoding corrects each requested code word in the raw page before
 * its data goes to memory, and publishes STATUS0 and the completion flag last.
 */
#include "sim/nand/bch_engine.h"

#include <bit>
#include <cstring>
#include <string>

#include "sim/nand/bch_code.h"
#include "sim/physical_memory.h"

namespace nimbrel::sim {
namespace {

constexpr const char* kModel = "bch";
constexpr uint32_t kAll = 0xFFFFFFFF;

constexpr RegisterSpec kRegisters[] = {
    {"CTRL", BchEngine::kCtrl, BchEngine::kCtrlSoftReset | BchEngine::kCtrlClockGate, ~BchEngine::kCtrlComplete,
     BchEngine::kCtrlComplete, true},
    {"STATUS0", BchEngine::kStatus0, 0, 0, 0},
    {"MODE", BchEngine::kMode, 0, BchEngine::kModeEraseThreshold, 0},
    {"LAYOUTSELECT", BchEngine::kLayoutSelect, 0, kAll, 0},
    {"FLASH0LAYOUT0", BchEngine::kFlash0Layout0, 0, kAll, 0},
    {"FLASH0LAYOUT1", BchEngine::kFlash0Layout1, 0, kAll, 0},
};

// Counts 8 bytes a step; memcpy lets the pointer be unaligned, and byte order does not matter to a
// bit count.
int ZeroBits(const uint8_t* bytes, size_t length) {
  int bits = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t x;
    std::memcpy(&x, bytes + i, sizeof x);
    bits += std::popcount(~x);
  }
  // The cast drops the upper bits that integer promotion sets: ~0xFE is 0xFFFFFF01 as an int, and
  // only the low byte 0x01 may count, giving one zero bit.
  for (; i < length; ++i) bits += std::popcount(static_cast<uint8_t>(~bytes[i]));
  return bits;
}

// Number of bits in which the two buffers differ: 0x0F against 0x0D gives 1. Both must hold
// `length` bytes.
int BitDistance(const uint8_t* a, const uint8_t* b, size_t length) {
  int bits = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    bits += std::popcount(x ^ y);
  }
  for (; i < length; ++i) bits += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return bits;
}

}  // namespace

// Memory, faults and log are held by reference and must outlive the engine; a fault switched on
// later affects the next decode.
BchEngine::BchEngine(PhysicalMemory& memory, const NandFaults& faults, GuestErrorLog& log)
    : memory_(memory), faults_(faults), log_(log), bank_(kModel, kRegisters, log) {}

void BchEngine::Reset() { bank_.Reset(); }

void BchEngine::Write(uint32_t offset, uint32_t value) {
  const RegisterBank::WriteResult result = bank_.Write(offset, value);
  // A soft reset takes the whole bank back, so layout and erase threshold must be programmed again
  // before the next page.
  if (result.spec != nullptr && result.spec->offset == kCtrl && (result.Raised() & kCtrlSoftReset)) {
    bank_.Reset();  // comes out of it in reset with the clock gated, the handshake done
  }
}

// Fills `layout` and returns true only when a page can run; otherwise it has reported a guest
// error, so callers just return.
bool BchEngine::Usable(uint32_t raw_bytes, BchLayout* layout) {
  if (bank_.Get(kCtrl) & (kCtrlSoftReset | kCtrlClockGate)) {
    log_.Report(kModel, "ECC transfer while the engine is in reset or its clock is gated");
    return false;
  }
  // The low two bits are the choice for chip select 0.
  if ((bank_.Get(kLayoutSelect) & 3) != 0) {
    log_.Reportf(kModel, "CE0 uses layout %u; only layout 0 is modelled", bank_.Get(kLayoutSelect) & 3);
    return false;
  }
  std::string why;
  if (!BchLayout::Decode(bank_.Get(kFlash0Layout0), bank_.Get(kFlash0Layout1), layout, &why)) {
    log_.Report(kModel, why);
    return false;
  }
  // The caller's buffer is raw_bytes long while every offset comes from the layout, so a mismatch
  // would put copies or the 0xFF fill outside the buffer.
  if (layout->page_bytes != raw_bytes) {
    log_.Reportf(kModel, "the layout's page is %u bytes; the transfer moves %u", layout->page_bytes, raw_bytes);
    return false;
  }
  return true;
}

// On false, `raw` may be partly filled and has no parity, so the caller must not program it.
bool BchEngine::EncodePage(uint32_t payload, uint32_t auxiliary, uint8_t* raw, uint32_t raw_bytes) {
  BchLayout layout{};
  if (!Usable(raw_bytes, &layout)) return false;
  // The message bytes go from memory straight to their code words.
  bool in_ram = memory_.ReadPhys(auxiliary, raw, layout.metadata_bytes);
  // Stops at the first chunk that cannot be read, so the parity step never sees a partial page.
  for (uint32_t k = 0; k < layout.chunks && in_ram; ++k) {
    in_ram = memory_.ReadPhys(payload + layout.PayloadOffset(k), raw + layout.DataStart(k), layout.DataBytes(k));
  }
  if (!in_ram) {
    log_.Reportf(kModel, "payload 0x%08x or auxiliary buffer 0x%08x lies outside RAM", payload, auxiliary);
    return false;
  }
  AddParity(layout, raw);
  return true;
}

// Each parity is written right behind its message, so all metadata and data must already be in
// `raw`.
void BchEngine::AddParity(const BchLayout& layout, uint8_t* raw) {
  for (uint32_t k = 0; k < layout.chunks; ++k) {
    uint8_t* word = raw + layout.CodeWordStart(k);
    Bch8Code::Instance().Encode(word, layout.MessageBytes(k), word + layout.MessageBytes(k));
  }
  // CodedBytes() must not exceed page_bytes, or this length would wrap; BchLayout::Decode()
  // refuses such layouts. In the default layout it fills 2160 - 2110 = 50 bytes.
  std::memset(raw + layout.CodedBytes(), 0xFF, layout.page_bytes - layout.CodedBytes());
}

// Needs no registers or guest memory, so it works whatever state an engine is in. `raw` must hold
// layout.page_bytes.
void BchEngine::EncodeCodeWords(const BchLayout& layout, const uint8_t* data, const uint8_t* metadata, uint8_t* raw) {
  std::memcpy(raw, metadata, layout.metadata_bytes);
  for (uint32_t k = 0; k < layout.chunks; ++k) {
    std::memcpy(raw + layout.DataStart(k), data + layout.PayloadOffset(k), layout.DataBytes(k));
  }
  AddParity(layout, raw);
}

uint8_t BchEngine::DecodeCodeWord(uint8_t* message, uint32_t message_bytes, uint8_t* parity,
                                  uint32_t erase_threshold) {
  const int zeros = ZeroBits(message, message_bytes) + ZeroBits(parity, BchLayout::kParityBytes);
  // Tested before decoding so that an erased word keeps its bytes. With threshold 0 only a word of
  // all ones passes; with 4, up to four zero bits in message and parity together do.
  if (zeros <= static_cast<int>(erase_threshold)) return kChunkErased;
  // Keeps the copy below within its array of kMaxDataBytes, (8191 - 104) / 8 = 1010 bytes. A
  // layout can ask for longer messages.
  if (message_bytes > Bch8Code::kMaxDataBytes) return kChunkUncorrectable;
  uint8_t read[Bch8Code::kMaxDataBytes];
  uint8_t read_parity[BchLayout::kParityBytes];
  // The decoder works in place, so the bytes as read are kept for the distance check and for
  // undoing a rejected correction.
  std::memcpy(read, message, message_bytes);
  std::memcpy(read_parity, parity, sizeof read_parity);
  const int corrected = Bch8Code::Instance().Decode(message, message_bytes, parity);
  if (corrected < 0) return kChunkUncorrectable;
  if (corrected == 0) return kChunkClean;  // read as a code word: nothing to check again
  // The re-check: what the decoder left must be a code word within 8 bits
  // of what was read.
  uint8_t expected[BchLayout::kParityBytes];
  Bch8Code::Instance().Encode(message, message_bytes, expected);
  const int distance =
      BitDistance(message, read, message_bytes) + BitDistance(expected, read_parity, sizeof expected);
  if (std::memcmp(expected, parity, sizeof expected) != 0 || distance > Bch8Code::kMaxCorrectable) {
    // A rejected correction is undone, so an uncorrectable word leaves with the bytes it came
    // with.
    std::memcpy(message, read, message_bytes);
    std::memcpy(parity, read_parity, sizeof read_parity);
    return kChunkUncorrectable;
  }
  // Here the distance is at most 8, so it cannot collide with the 0xFE and 0xFF status codes.
  return static_cast<uint8_t>(distance);
}

void BchEngine::DecodePage(uint8_t* raw, uint32_t raw_bytes, uint32_t payload, uint32_t auxiliary,
                           uint32_t buffer_mask) {
  BchLayout layout{};
  if (!Usable(raw_bytes, &layout)) return;
  // The metadata (at most 255 bytes by its 8-bit size field), then one
  // status byte per chunk.
  uint8_t aux[255 + BchLayout::kMaxChunks];
  // Statuses follow the metadata directly, so both go to memory in one write.
  uint8_t* statuses = aux + layout.metadata_bytes;
  // Chunks not asked for keep the clean status.
  std::memset(statuses, kChunkClean, layout.chunks);
  bool uncorrectable = false, corrected = false, all_erased = true;
  for (uint32_t k = 0; k < layout.chunks; ++k) {
    // Metadata shares code word 0 with chunk 0, so asking for either decodes that word.
    const bool wanted = (buffer_mask & (1u << k)) || (k == 0 && (buffer_mask & kBufferMaskMetadata));
    if (!wanted) continue;
    uint8_t* word = raw + layout.CodeWordStart(k);
    statuses[k] = DecodeCodeWord(word, layout.MessageBytes(k), word + layout.MessageBytes(k),
                                 BF_BCH_MODE_ERASE_THRESHOLD.Get(bank_.Get(kMode)));
    uncorrectable |= statuses[k] == kChunkUncorrectable;
    corrected |= statuses[k] != kChunkUncorrectable && statuses[k] != kChunkErased && statuses[k] != kChunkClean;
    all_erased &= statuses[k] == kChunkErased;
    // A request for the metadata alone stops here: word 0 is corrected but chunk 0's data is not
    // written.
    if (!(buffer_mask & (1u << k))) continue;
    // Data is written whatever its status, uncorrectable chunks included; the status byte tells
    // the guest which to distrust.
    if (!memory_.WritePhys(payload + layout.PayloadOffset(k), raw + layout.DataStart(k), layout.DataBytes(k))) {
      log_.Reportf(kModel, "payload buffer 0x%08x lies outside RAM", payload);
      return;
    }
  }
  // Copied only after the loop, when word 0 has been corrected in `raw`.
  std::memcpy(aux, raw, layout.metadata_bytes);
  if ((buffer_mask & kBufferMaskMetadata) && !memory_.WritePhys(auxiliary, aux, layout.metadata_bytes + layout.chunks)) {
    log_.Reportf(kModel, "auxiliary buffer 0x%08x lies outside RAM", auxiliary);
    return;
  }
  // Reached only when the memory writes succeeded; a failed one returns with STATUS0 and the
  // completion flag as they were.
  bank_.Set(kStatus0, (uncorrectable ? kStatus0Uncorrectable : 0) | (corrected ? kStatus0Corrected : 0) |
                          (all_erased ? kStatus0AllErased : 0) | BF_BCH_STATUS0_STATUS_BLK0.Put(statuses[0]));
  if (!faults_.bch_no_complete) bank_.SetBits(kCtrl, kCtrlComplete);
}

}  // namespace nimbrel::sim
