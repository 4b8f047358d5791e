/*
 * Models the flash driver over a medium that stores each bit inverted. Requests enter through
 * IoControl and are checked in Answer, while the simulated kernel may call the page methods
 * directly. Programs and erases pass Operate, which counts them and may cut the power, and then
 * change a block held in memory by Hold. Reads take that held block before the medium, add the
 * configured faults and, for corrected reads, decode. The medium is current only after Flush or
 * Release, so code that looks at it directly must call one of them first.
 */
#include "sim/vybrid/flash_driver.h"

#include <algorithm>
#include <cstring>

#include "ce/base_api.h"
#include "sim/nand/bch_code.h"
#include "src/common/disk_codes.h"
#include "src/flashlayout/flash_layout.h"

namespace nimbrel::sim {
namespace {

constexpr DWORD kAnswerDone = 1;
constexpr DWORD kAnswerFailed = 0;

// Copies the record out, so the caller's buffer needs no particular alignment. A larger input is
// accepted and its extra bytes ignored.
template <typename Record>
bool Take(void* in, DWORD inSize, Record* record) {
  if (in == nullptr || inSize < sizeof(Record)) return false;
  std::memcpy(record, in, sizeof(Record));
  return true;
}

}  // namespace

// The order of the members matters: the generator is seeded from faults_, as the parameter has
// been moved from by then, and own_writes_ must exist before writes_ can refer to the counter
// placed in it.
VybridFlashDriver::VybridFlashDriver(Medium& nand, FlashGeometry geometry, FlashDriverFaults faults,
                                     DeviceWrites* writes)
    : nand_(nand),
      geometry_(geometry),
      faults_(std::move(faults)),
      random_(faults_.nand.random_seed),
      writes_(writes != nullptr ? *writes : own_writes_.emplace()) {}

VybridFlashDriver::~VybridFlashDriver() { Flush(); }

bool VybridFlashDriver::Flush() {
  if (held_block_ == kNoBlock || !held_dirty_) return true;
  // On failure the block stays dirty, so a later Flush tries again and the changes are not lost.
  if (!nand_.Write(held_block_ * BlockBytes(), held_.data(), held_.size())) return false;
  held_dirty_ = false;
  return true;
}

bool VybridFlashDriver::Release() {
  if (!Flush()) return false;
  held_block_ = kNoBlock;
  return true;
}

// Only one block is held at a time, so moving to another writes the current one back first. If
// that fails, the old block stays held and the request fails.
bool VybridFlashDriver::Hold(uint32_t block, bool erase) {
  if (held_block_ != block) {
    if (!Flush()) return false;
    held_.resize(static_cast<size_t>(BlockBytes()));
    // Cleared before the read: should it fail, the buffer may be half filled and must not pass for
    // any block.
    held_block_ = kNoBlock;
    if (!erase && !nand_.Read(block * BlockBytes(), held_.data(), held_.size())) return false;
    held_block_ = block;
  }
  if (erase) {
    // Stored bytes are inverted, so zeros here read back as 0xFF, the erased state.
    std::fill(held_.begin(), held_.end(), 0);
    held_dirty_ = true;
  }
  return true;
}

bool VybridFlashDriver::Listed(const std::vector<uint32_t>& list, uint32_t value) const {
  return std::find(list.begin(), list.end(), value) != list.end();
}

uint32_t VybridFlashDriver::ParityOffset() const {
  // The parity sits at the very end of the spare bytes: 2048 + 64 - 4 * 13 = 2060, which leaves
  // spare bytes 4 to 11 to the caller.
  return geometry_.data_bytes + geometry_.spare_bytes - (geometry_.data_bytes / kChunkBytes) * kParityBytes;
}

bool VybridFlashDriver::LoadStored(uint32_t page, uint8_t* raw) {
  if (page >= geometry_.blocks * geometry_.pages_per_block) return false;
  const uint32_t bytes = geometry_.page_bytes();
  // The held copy may be newer than the medium, so it must win.
  if (page / geometry_.pages_per_block == held_block_) {
    std::memcpy(raw, held_.data() + size_t{page % geometry_.pages_per_block} * bytes, bytes);
  } else if (!nand_.Read(uint64_t{page} * bytes, raw, bytes)) {
    return false;
  }
  for (uint32_t i = 0; i < bytes; ++i) raw[i] = static_cast<uint8_t>(~raw[i]);
  return true;
}

void VybridFlashDriver::ApplyFixedFaults(uint32_t page, uint8_t* raw) const {
  if (page % geometry_.pages_per_block == 0 && Listed(faults_.nand.bad_blocks, page / geometry_.pages_per_block)) {
    // Set before the flips, so a flip configured on the mark byte acts on the marked value. Each
    // flip is an exclusive or; listing the same bit twice cancels it.
    raw[geometry_.data_bytes] = 0;
  }
  for (const NandBitFlip& flip : faults_.nand.flips) {
    if (flip.page == page && flip.byte < geometry_.page_bytes()) {
      raw[flip.byte] ^= static_cast<uint8_t>(1u << (flip.bit & 7));
    }
  }
}

bool VybridFlashDriver::LoadPage(uint32_t page, uint8_t* raw) {
  if (!LoadStored(page, raw)) return false;
  ApplyFixedFaults(page, raw);
  return true;
}

bool VybridFlashDriver::ReadRaw(uint32_t page, uint8_t* raw) {
  if (!LoadStored(page, raw)) return false;
  // Decided on the stored bytes, before the fixed faults: a bad-block mark or fixed flip on an
  // erased page must not make it count as programmed.
  const bool flipped =
      faults_.nand.random_flips_per_chunk != 0 && RandomFlips::Programmed(raw, geometry_.page_bytes());
  ApplyFixedFaults(page, raw);
  if (!flipped) return true;
  // A code word is a chunk's data bytes and then its parity word.
  constexpr uint32_t kDataBits = kChunkBytes * 8;
  for (uint32_t c = 0; c < chunks(); ++c) {
    // Bits 0 to 4095 fall in the chunk's data and 4096 to 4199 in its parity, counted from the
    // high bit of each byte. Bit 4100 lands in parity byte 0 with mask 0x08.
    for (uint32_t bit : random_.Choose(kDataBits + kParityBytes * 8, faults_.nand.random_flips_per_chunk)) {
      uint8_t& byte = bit < kDataBits ? raw[c * kChunkBytes + bit / 8]
                                      : raw[ParityOffset() + c * kParityBytes + (bit - kDataBits) / 8];
      byte ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
  }
  return true;
}

bool VybridFlashDriver::EraseBlock(uint32_t block) {
  // The range is tested first, so a block outside the part does not use up a device write.
  if (block >= geometry_.blocks || !Operate(Listed(faults_.nand.erase_fails, block))) return false;
  return EraseRaw(block);
}

bool VybridFlashDriver::ProgramPage(uint32_t page, const uint8_t* buffer) {
  if (page >= geometry_.blocks * geometry_.pages_per_block ||
      !Operate(Listed(faults_.nand.program_fails, page / geometry_.pages_per_block))) {
    return false;
  }
  std::vector<uint8_t> raw(geometry_.page_bytes());
  EncodePage(buffer, raw.data());
  return ProgramRaw(page, 0, raw.data(), geometry_.page_bytes());
}

bool VybridFlashDriver::ReadPage(uint32_t page, uint8_t* buffer) {
  std::vector<uint8_t> raw(geometry_.page_bytes());
  // The caller's buffer is written only after the whole page decodes; on failure it keeps its old
  // content.
  if (!ReadRaw(page, raw.data()) || !DecodePage(raw.data())) return false;
  std::memcpy(buffer, raw.data(), raw.size());
  return true;
}

bool VybridFlashDriver::MarkedBad(uint32_t block) {
  std::vector<uint8_t> raw(geometry_.page_bytes());
  // LoadPage leaves out the random flips, so asking about a block neither draws from the generator
  // nor lets a random flip pass for a mark. A page that cannot be loaded counts as bad.
  return !LoadPage(block * geometry_.pages_per_block, raw.data()) || raw[geometry_.data_bytes] != 0xFF;
}

bool VybridFlashDriver::ProgramRaw(uint32_t page, uint32_t offset, const uint8_t* bytes, uint32_t count) {
  const uint32_t page_bytes = geometry_.page_bytes();
  // Offset is tested before the subtraction, which would wrap otherwise.
  if (page >= geometry_.blocks * geometry_.pages_per_block || offset > page_bytes || count > page_bytes - offset) {
    return false;
  }
  if (!Hold(page / geometry_.pages_per_block, false)) return false;
  uint8_t* stored = held_.data() + size_t{page % geometry_.pages_per_block} * page_bytes + offset;
  // Stored inverted: a program clears bits of the array, so it sets them here.
  for (uint32_t i = 0; i < count; ++i) stored[i] |= static_cast<uint8_t>(~bytes[i]);
  held_dirty_ = true;
  return true;
}

bool VybridFlashDriver::EraseRaw(uint32_t block) {
  if (block >= geometry_.blocks) return false;
  return Hold(block, true);
}

void VybridFlashDriver::EncodePage(const uint8_t* buffer, uint8_t* raw) const {
  // The input must be a full page. Its mark bytes are then forced to 0xFF and its last spare bytes
  // replaced by parity, so only the spare bytes between them survive.
  std::memcpy(raw, buffer, geometry_.page_bytes());
  std::memset(raw + geometry_.data_bytes, 0xFF, kMarkBytes);
  const Bch8Code& code = Bch8Code::Instance();
  uint8_t* parity = raw + ParityOffset();
  for (uint32_t c = 0; c < geometry_.data_bytes / kChunkBytes; ++c) {
    code.Encode(raw + c * kChunkBytes, kChunkBytes, parity + c * kParityBytes);
  }
}

bool VybridFlashDriver::DecodePage(uint8_t* raw) const {
  uint8_t* parity = raw + ParityOffset();
  const uint32_t parity_bytes = (geometry_.data_bytes / kChunkBytes) * kParityBytes;
  // Tested first, so that an erased page is refused instead of being handed to the decoder as a
  // code word.
  if (std::all_of(parity, parity + parity_bytes, [](uint8_t b) { return b == 0xFF; })) return false;
  const Bch8Code& code = Bch8Code::Instance();
  for (uint32_t c = 0; c < geometry_.data_bytes / kChunkBytes; ++c) {
    // Chunks are corrected in place one after another, so a failure leaves the earlier ones
    // corrected and the rest raw.
    if (code.Decode(raw + c * kChunkBytes, kChunkBytes, parity + c * kParityBytes) < 0) return false;
  }
  return true;
}

// Every program or erase that comes as a request asks here before touching data. The write is
// counted even when the block is set to fail, and the power cut takes precedence over that
// failure.
bool VybridFlashDriver::Operate(bool fails) {
  switch (writes_.Next()) {
    case DeviceWrites::Fate::kCarriedOut:
      return !fails;
    case DeviceWrites::Fate::kCutShort:
      // Must come before PowerGone, whose handler may end the process and take the held block with
      // it.
      Flush();
      writes_.PowerGone();
      return false;
    case DeviceWrites::Fate::kRefused:
    case DeviceWrites::Fate::kPowerOff:
      return false;
  }
  return false;
}

BOOL VybridFlashDriver::IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                                  DWORD* error) {
  *returned = 0;
  // Refused codes stop here, before anything is carried out or counted.
  if (Listed(faults_.refused_codes, code)) {
    *error = ERROR_GEN_FAILURE;
    return FALSE;
  }
  if (code == IOCTL_DISK_GETINFO) {
    *error = disk_sectors_ ? AnswerDiskInfo(disk_sectors_(), out, outSize, returned) : ERROR_NOT_SUPPORTED;
    return *error == ERROR_SUCCESS ? TRUE : FALSE;
  }
  bool ok = true;
  const DWORD answer = Answer(code, in, inSize, out, outSize, returned, &ok);
  if (!ok) {
    *error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // These codes have no answer word; the info request has already filled its own output and count.
  if (code == IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS || code == IOCTL_DISK_END_EXCLUSIVE_ACCESS ||
      code == IOCTL_FLASH_GET_INFO) {
    return TRUE;
  }
  if (out == nullptr || outSize < sizeof(DWORD)) {
    *error = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  // A failing code has still been carried out by now; only its answer is replaced.
  const DWORD word = Listed(faults_.failing_codes, code) ? kFlashRequestFailed : answer;
  std::memcpy(out, &word, sizeof word);
  *returned = sizeof word;
  return TRUE;
}

DWORD VybridFlashDriver::CountVolumeWrite(uint64_t sectors, uint64_t* allowed) {
  *allowed = exclusive_ ? 0 : sectors;
  return exclusive_ ? ERROR_BUSY : ERROR_SUCCESS;
}

// Two kinds of failure are kept apart: ok turns false for a malformed or unknown request, which
// IoControl reports as an error, while a well-formed one that fails on the flash returns its
// answer word with ok still true.
DWORD VybridFlashDriver::Answer(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                                bool* ok) {
  const uint32_t page_bytes = geometry_.page_bytes();
  const uint32_t pages = geometry_.blocks * geometry_.pages_per_block;
  switch (code) {
    case IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS:
      exclusive_ = true;
      return kAnswerDone;
    case IOCTL_DISK_END_EXCLUSIVE_ACCESS:
      exclusive_ = false;
      return kAnswerDone;
    case IOCTL_FLASH_GET_INFO: {
      if (out == nullptr || outSize < sizeof(FlashInfo)) return *ok = false, 0;
      FlashInfo info = {};
      info.dataBytesPerPage = geometry_.data_bytes;
      info.spareBytesPerPage = geometry_.spare_bytes;
      info.pagesPerBlock = geometry_.pages_per_block;
      info.blockCount = geometry_.blocks;
      std::memcpy(out, &info, sizeof info);
      *returned = sizeof info;
      return kAnswerDone;
    }
    case IOCTL_FLASH_ERASE_BLOCK: {
      FlashBlockRequest request;
      if (!Take(in, inSize, &request) || request.block >= geometry_.blocks) return *ok = false, 0;
      return EraseBlock(request.block) ? kAnswerDone : kAnswerFailed;
    }
    case IOCTL_FLASH_READ_BYTES: {
      FlashBytesRequest request;
      if (!Take(in, inSize, &request) || request.buffer == nullptr || request.page >= pages ||
          request.offset > page_bytes || request.count > page_bytes - request.offset) {
        return *ok = false, 0;
      }
      std::vector<uint8_t> raw(page_bytes);
      if (!ReadRaw(request.page, raw.data())) return 1;  // a read error answers non-zero
      std::memcpy(request.buffer, raw.data() + request.offset, request.count);
      return 0;
    }
    case IOCTL_FLASH_WRITE_BYTES: {
      FlashBytesRequest request;
      if (!Take(in, inSize, &request) || request.buffer == nullptr || request.page >= pages ||
          request.offset > page_bytes || request.count > page_bytes - request.offset) {
        return *ok = false, 0;
      }
      // Counted before any byte changes, so a refused write or a power cut leaves the page as it
      // was.
      if (!Operate(false)) return kAnswerFailed;
      return ProgramRaw(request.page, request.offset, request.buffer, request.count) ? kAnswerDone : kAnswerFailed;
    }
    case IOCTL_FLASH_READ_PAGE: {
      FlashPageReadRequest request;
      // Page requests must cover data and spare bytes exactly, 2112 on a 2048 + 64 part, because
      // the page methods copy a full page whatever the count.
      if (!Take(in, inSize, &request) || request.buffer == nullptr || request.page >= pages ||
          request.count != page_bytes) {
        return *ok = false, 0;
      }
      return ReadPage(request.page, request.buffer) ? kAnswerDone : kAnswerFailed;
    }
    case IOCTL_FLASH_WRITE_PAGE: {
      FlashPageWriteRequest request;
      if (!Take(in, inSize, &request) || request.buffer == nullptr || request.page >= pages ||
          request.count != page_bytes) {
        return *ok = false, 0;
      }
      return ProgramPage(request.page, request.buffer) ? kAnswerDone : kAnswerFailed;
    }
    case IOCTL_FLASH_QUERY_BAD_BLOCK: {
      FlashBadBlockQuery query;
      if (!Take(in, inSize, &query) || query.block >= geometry_.blocks) return *ok = false, 0;
      query.bad = MarkedBad(query.block) ? 1 : 0;
      // The verdict goes back through the input record, whose size Take has checked; the answer
      // word only says that the query was served.
      std::memcpy(in, &query, sizeof query);
      return kAnswerDone;
    }
    default:
      return *ok = false, 0;
  }
}

}  // namespace nimbrel::sim
