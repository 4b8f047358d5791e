// Any bytes as a chunk read from NAND, into the chunk decoder. The first
// byte chooses how the word is made: odd, the rest is the data with its true
// parity and the second byte says how many of the bits that follow it (pairs
// of bytes, each a bit offset) are flipped; even, the first 13 bytes after it
// are the parity as read and the rest is the data. Either way the decoder
// must refuse and leave the word as it was, or return a code word that many
// bits away from the word it was given, and at most 8; a code word with at
// most 8 flips must come back as it was.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bch_reference.h"
#include "sim/nand/bch_code.h"

namespace {

using nimbrel::sim::Bch8Code;

int Distance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return nimbrel::testing::BitDistance(a.data(), b.data(), a.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const Bch8Code& code = Bch8Code::Instance();
  const bool encoded = input[0] & 1;
  ++input;
  --size;
  // The word is the data followed by its parity.
  std::vector<uint8_t> word;
  std::vector<uint8_t> sent;  // the code word before its flips
  size_t length = 0;
  if (encoded) {
    if (size < 1) return 0;
    const size_t flips = input[0];
    const size_t flip_bytes = 2 * flips < size - 1 ? 2 * flips : size - 1;
    const uint8_t* positions = input + 1;
    length = size - 1 - flip_bytes;
    if (length > Bch8Code::kMaxDataBytes) length = Bch8Code::kMaxDataBytes;
    word.assign(positions + flip_bytes, positions + flip_bytes + length);
    word.resize(length + Bch8Code::kParityBytes);
    code.Encode(word.data(), length, word.data() + length);
    sent = word;
    for (size_t i = 0; i + 1 < flip_bytes; i += 2) {
      const size_t bit = (size_t{positions[i]} << 8 | positions[i + 1]) % (8 * word.size());
      word[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  } else {
    if (size < Bch8Code::kParityBytes) return 0;
    length = size - Bch8Code::kParityBytes;
    word.assign(input + Bch8Code::kParityBytes, input + size);
    word.insert(word.end(), input, input + Bch8Code::kParityBytes);
  }

  const std::vector<uint8_t> received = word;
  const int result = code.Decode(word.data(), length, word.data() + length);
  if (!sent.empty() && Distance(sent, received) <= Bch8Code::kMaxCorrectable &&
      (result != Distance(sent, received) || word != sent)) {
    std::abort();
  }
  if (result < 0) {
    if (result != -1 || word != received) std::abort();
    return 0;
  }
  if (result > Bch8Code::kMaxCorrectable || Distance(word, received) != result) std::abort();
  static const nimbrel::testing::BchReference reference;
  if (!reference.IsCodeWord(word.data(), length, word.data() + length)) std::abort();
  return 0;
}
