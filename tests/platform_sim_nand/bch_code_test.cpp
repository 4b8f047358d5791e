/*
 * Checks an encoder and decoder that correct up to eight bits against fixture vectors and a
 * separate reference, then checks how the engine tells erased chunks from programmed ones. Most
 * tests follow one path: message bytes are encoded into a word of data then parity, chosen bits
 * are flipped, and the word is decoded in place. Because decoding overwrites its input, a test
 * copies the word first and compares the result with what was sent or what was received. A refusal
 * must return -1 and leave the bytes as received. Random inputs come from fixed seeds, so a
 * failing round repeats on the next run.
 */
#include "sim/nand/bch_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <bitset>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bch_reference.h"
#include "sim/nand/bch_engine.h"

namespace nimbrel::sim {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kParity = Bch8Code::kParityBytes;

// Takes two digits at a time, so an odd last character is dropped and an empty string gives no
// bytes. A pair that does not start like a hex number makes std::stoi throw.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct Vector {
  std::string title;
  Bytes message;
  Bytes parity;
};

// The vectors file: records of a comment line, the message in hex and the
// parity in hex; other comment lines and blank lines between them.
std::vector<Vector> ReadVectors() {
  // The file is looked up beside this source, by the path the compiler was given. If it cannot be
  // opened the loop reads nothing and the result is empty, which the callers assert against.
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "bch8_vectors.txt");
  std::vector<Vector> vectors;
  std::string line;
  std::string title;
  std::vector<std::string> hex;
  while (std::getline(in, line)) {
    // An empty message cannot be recorded: its blank hex line would be skipped here and the parity
    // line taken for the message.
    if (line.empty()) continue;
    if (line[0] == '#') {
      // The latest comment line before the pair is complete becomes its title, so with several in
      // a row the last one counts. The engine test finds its vector by this text.
      title = line;
      continue;
    }
    hex.push_back(line);
    if (hex.size() == 2) {
      vectors.push_back({title, FromHex(hex[0]), FromHex(hex[1])});
      hex.clear();
    }
  }
  return vectors;
}

// Draws once for each byte, so changing a length shifts the random values that later rounds of the
// same test see.
Bytes RandomBytes(std::mt19937_64& random, size_t length) {
  Bytes bytes(length);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// A chunk with its parity, flipped and decoded as one word of data then parity.
struct Word {
  Bytes data;
  Bytes parity;

  size_t bits() const { return 8 * (data.size() + parity.size()); }
  // Bit 0 is the top bit of the first data byte, and numbering runs on into the parity. With 522
  // data bytes, bit 4176 gives 4176 / 8 - 522 = 0 and mask 0x80, the top bit of the first parity
  // byte. The bit must be below bits(), and flipping it twice restores the word.
  void Flip(size_t bit) {
    uint8_t& byte = bit < 8 * data.size() ? data[bit / 8] : parity[bit / 8 - data.size()];
    byte ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  // Corrects data and parity in place; the tests expect the number of bits corrected, or -1 for a
  // refusal.
  int Decode(const Bch8Code& code) { return code.Decode(data.data(), data.size(), parity.data()); }
  bool operator==(const Word&) const = default;
};

// The parity gets its full size before the call, since Encode writes through a bare pointer and
// cannot grow it.
Word EncodedWord(const Bch8Code& code, Bytes data) {
  Word word{std::move(data), Bytes(kParity)};
  code.Encode(word.data.data(), word.data.size(), word.parity.data());
  return word;
}

// Uses only the first word's data length, so both words must have data of the same size.
int Distance(const Word& a, const Word& b) {
  return testing::BitDistance(a.data.data(), b.data.data(), a.data.size()) +
         testing::BitDistance(a.parity.data(), b.parity.data(), kParity);
}

// Built on first use and then shared by the tests, so the reference is set up once per process.
const testing::BchReference& Reference() {
  static const testing::BchReference reference;
  return reference;
}

TEST(BchReferenceTest, GeneratorIsTheCodesPublishedGenerator) {
  ASSERT_TRUE(Reference().generator_is_binary());
  // 0x115f914e07b0c138741c5c4fb23, bit k = coefficient of x^k.
  const Bytes published = FromHex("0115f914e07b0c138741c5c4fb23");
  // A polynomial of degree 104 has 105 coefficients. The string's leading zero pads its 27 digits
  // to 14 whole bytes; without it FromHex would pair the digits wrongly and drop the last.
  std::bitset<105> expected;
  for (size_t i = 0; i < published.size(); ++i) {
    for (int b = 0; b < 8; ++b) {
      // The last byte holds the coefficients of x^0 to x^7. The first, 0x01, starts at 8 * 13 =
      // 104, so its bit 0 is the leading term and its other bits would fall outside the bitset,
      // which the test on k prevents.
      const size_t k = 8 * (published.size() - 1 - i) + b;
      if (k <= 104 && ((published[i] >> b) & 1)) expected[k] = true;
    }
  }
  EXPECT_EQ(Reference().generator(), expected);
}

// These strings end up in the parameterised test names, where gtest needs them to be distinct and
// free of punctuation.
const char* DividerName(Bch8Code::Divider divider) {
  switch (divider) {
    case Bch8Code::Divider::kTable:
      return "Table";
    case Bch8Code::Divider::kCarryless:
      return "Carryless";
    case Bch8Code::Divider::kCarrylessWide:
      return "CarrylessWide";
  }
  return "?";
}

// Every test of the code runs with each divider; one this CPU lacks is
// skipped with a note.
class BchCodeTest : public ::testing::TestWithParam<Bch8Code::Divider> {
 protected:
  void SetUp() override {
    code_ = Bch8Code::WithDivider(GetParam());
    // Skipping in SetUp keeps the test body from running, so code() is not reached with a null
    // pointer.
    if (code_ == nullptr) GTEST_SKIP() << "no such carry-less multiplication on this CPU";
  }
  const Bch8Code& code() const { return *code_; }

 private:
  const Bch8Code* code_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(EachDivider, BchCodeTest,
                         ::testing::Values(Bch8Code::Divider::kTable, Bch8Code::Divider::kCarryless,
                                           Bch8Code::Divider::kCarrylessWide),
                         [](const auto& info) { return std::string(DividerName(info.param)); });

TEST(BchDividerTest, InstanceTakesTheWidestCarrylessMultiplicationTheCpuHas) {
  const Bch8Code* table = Bch8Code::WithDivider(Bch8Code::Divider::kTable);
  const Bch8Code* carryless = Bch8Code::WithDivider(Bch8Code::Divider::kCarryless);
  const Bch8Code* wide = Bch8Code::WithDivider(Bch8Code::Divider::kCarrylessWide);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->divider(), Bch8Code::Divider::kTable);
  // Compares addresses, not just divider kinds: WithDivider has to hand out the same object that
  // Instance does.
  EXPECT_EQ(&Bch8Code::Instance(), wide != nullptr ? wide : carryless != nullptr ? carryless : table);
#if defined(__x86_64__)
  // Every x86-64 build has both; only a CPU without the instructions goes without.
  const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  EXPECT_EQ(carryless != nullptr, pclmul);
  EXPECT_EQ(wide != nullptr, pclmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq"));
#else
  EXPECT_EQ(wide, nullptr);
#endif
}

TEST_P(BchCodeTest, EncodesTheFixtureVectors) {
  const auto vectors = ReadVectors();
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.title);
    ASSERT_EQ(v.parity.size(), kParity);
    Bytes parity(kParity);
    code().Encode(v.message.data(), v.message.size(), parity.data());
    EXPECT_EQ(parity, v.parity);
    // Ties the reference to the outside vectors too, so the later comparisons with it do not rest
    // on two implementations merely agreeing.
    EXPECT_EQ(Reference().Parity(v.message.data(), v.message.size()), v.parity);

    Word word{v.message, v.parity};
    EXPECT_EQ(word.Decode(code()), 0);
    EXPECT_EQ(word, (Word{v.message, v.parity}));
  }
}

TEST_P(BchCodeTest, EncodesAsTheReferenceForEveryLength) {
  std::mt19937_64 random(11);
  // The short lengths sit just below, at and just above 8, 16 and 32 bytes, where code that works
  // on whole blocks changes how it treats the remainder.
  std::vector<size_t> lengths = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 512, 522, 1008, 1009, Bch8Code::kMaxDataBytes};
  for (int i = 0; i < 40; ++i) lengths.push_back(random() % (Bch8Code::kMaxDataBytes + 1));
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    const Bytes data = RandomBytes(random, length);
    Bytes parity(kParity);
    code().Encode(data.data(), length, parity.data());
    EXPECT_EQ(parity, Reference().Parity(data.data(), length));
  }
}

struct FlipCase {
  const char* name;
  size_t length;
  // Bit offsets in the word; negative ones count from its end (-1 = last bit).
  std::vector<long> bits;
};

TEST_P(BchCodeTest, CorrectsUpToEightFlipsAnywhere) {
  const long kFirstParity522 = 8 * 522;
  // The offsets within a case must be distinct, because a repeated one would cancel itself and the
  // expected count is simply the list's size. In the 7-byte chunk, bits 55 and 56 are the last of
  // the data and the first of the parity.
  const std::vector<FlipCase> cases = {
      {"clean", 522, {}},
      {"first bit", 522, {0}},
      {"last data bit", 522, {kFirstParity522 - 1}},
      {"first parity bit", 522, {kFirstParity522}},
      {"last bit", 522, {-1}},
      {"first and last", 512, {0, -1}},
      {"eight spread", 522, {0, 1, 1000, 2047, 3000, kFirstParity522 - 1, kFirstParity522, -1}},
      {"eight adjacent", 512, {100, 101, 102, 103, 104, 105, 106, 107}},
      {"eight in parity", 522, {-104, -90, -77, -64, -50, -33, -9, -1}},
      {"eight in a short chunk", 7, {0, 5, 17, 30, 55, 56, 90, -1}},
      {"parity only word", 0, {0, 3, 40, 64, 100, 101, 102, 103}},
      {"eight in the longest chunk", Bch8Code::kMaxDataBytes, {0, 1, 4095, 4096, 8000, 8079, 8080, -1}},
  };
  std::mt19937_64 random(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Word original = EncodedWord(code(), RandomBytes(random, c.length));
    Word word = original;
    // A negative offset is converted to unsigned and the sum wraps to the right place: a 522-byte
    // chunk has 4280 bits, so -1 becomes 4279 and -104 becomes 4176, the first parity bit.
    for (long bit : c.bits) word.Flip(bit < 0 ? word.bits() + bit : bit);
    EXPECT_EQ(word.Decode(code()), static_cast<int>(c.bits.size()));
    EXPECT_EQ(word, original);
  }
}

TEST_P(BchCodeTest, MoreThanEightFlipsGiveUncorrectableOrANearCodeWord) {
  std::mt19937_64 random(9);
  int uncorrectable = 0;
  for (int round = 0; round < 300; ++round) {
    const size_t length = round % 3 == 0 ? 522 : 512;
    const Word original = EncodedWord(code(), RandomBytes(random, length));
    Word word = original;
    // Gives 9 to 20 flips. As 3 divides 12, the 522-byte rounds get 9, 12, 15 or 18 of them and
    // the 512-byte rounds the other counts.
    const int flips = 9 + round % 12;
    // A set keeps the positions distinct, so exactly the intended number of bits ends up flipped.
    std::set<size_t> bits;
    while (bits.size() < static_cast<size_t>(flips)) bits.insert(random() % word.bits());
    for (size_t bit : bits) word.Flip(bit);
    const Word received = word;
    const int result = word.Decode(code());
    if (result < 0) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(word, received);
      ++uncorrectable;
    } else {
      // Past eight flips another code word may be nearer than the one sent, so the result is not
      // compared with the original. It must instead be a true code word, reached by changing
      // exactly as many bits as reported.
      EXPECT_LE(result, Bch8Code::kMaxCorrectable);
      EXPECT_EQ(Distance(word, received), result);
      EXPECT_TRUE(Reference().IsCodeWord(word.data.data(), length, word.parity.data()));
    }
  }
  EXPECT_GT(uncorrectable, 0);
}

// A word whose syndromes are those of errors at the given exponents of the
// full-length code (exponent 0 = last parity bit): zero data and the parity
// e(x) mod g, computed by the reference from a message of the longest length.
Word WordWithSyndromesOf(size_t length, const std::vector<int>& exponents) {
  // The longest message gives a place to exponents that lie beyond the shorter word under test.
  const size_t message_bytes = Bch8Code::kMaxDataBytes;
  Bytes message(message_bytes, 0);
  Bytes low_parity(kParity, 0);  // exponents below 104 are parity bits themselves
  for (int e : exponents) {
    if (e < testing::BchReference::kParityBits) {
      // Exponent 103 maps to the top bit of the first parity byte, and exponent 0 to byte 12 with
      // mask 0x01.
      low_parity[(103 - e) / 8] ^= static_cast<uint8_t>(0x80 >> ((103 - e) % 8));
    } else {
      // Exponent 104 is the last message bit and higher ones move towards the front. An exponent
      // past the longest word would wrap this subtraction and index outside the message.
      const size_t bit = 8 * message_bytes - 1 - static_cast<size_t>(e - testing::BchReference::kParityBits);
      message[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  }
  Word word{Bytes(length, 0), Reference().Parity(message.data(), message_bytes)};
  // Terms below x^104 are their own remainder, so they are added by XOR to the remainder of the
  // higher terms.
  for (size_t i = 0; i < kParity; ++i) word.parity[i] ^= low_parity[i];
  return word;
}

TEST_P(BchCodeTest, RefusesErrorsThatLieBeyondTheWord) {
  // A chunk of 512 bytes has 4200 bits, exponents 0..4199; one of 7 bytes 160.
  struct Case {
    size_t length;
    std::vector<int> exponents;
    bool inside;
  };
  // The two 522-byte cases differ by one exponent at the edge: the word has 8 * 522 + 104 = 4280
  // bits, so 4279 is its first bit and 4280 lies just outside. One location outside is enough to
  // refuse the whole word, even when the others could be corrected.
  const std::vector<Case> cases = {
      {512, {4199, 0}, true},
      {512, {4199, 4200}, false},
      {512, {3, 8183}, false},
      {7, {159, 100, 5}, true},
      {7, {5000, 6000}, false},
      {7, {1, 2, 3, 4, 5, 6, 7, 160}, false},
      {522, {4279, 4000, 3000, 2000, 1000, 500, 200, 7}, true},
      {522, {4280, 4000, 3000, 2000, 1000, 500, 200, 7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes, first exponent " << c.exponents[0]);
    Word word = WordWithSyndromesOf(c.length, c.exponents);
    const Word received = word;
    const int result = word.Decode(code());
    if (!c.inside) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(word, received);
      continue;
    }
    // The errors named are exactly the bits that make it a code word.
    Word expected = received;
    // Exponents count from the end and Flip counts from the start: in a 512-byte chunk, 4199
    // becomes 4200 - 1 - 4199 = 0.
    for (int e : c.exponents) expected.Flip(expected.bits() - 1 - static_cast<size_t>(e));
    EXPECT_EQ(result, static_cast<int>(c.exponents.size()));
    EXPECT_EQ(word, expected);
    EXPECT_TRUE(Reference().IsCodeWord(word.data.data(), c.length, word.parity.data()));
  }
}

TEST_P(BchCodeTest, RefusesAWordLongerThanTheCode) {
  // The encoder still divides a longer chunk (by the tables) as the bit-serial one does.
  Word word = EncodedWord(code(), Bytes(Bch8Code::kMaxDataBytes + 1, 0x5A));
  EXPECT_EQ(word.parity, Reference().Parity(word.data.data(), word.data.size()));
  // One flip would be correctable in a word of allowed length, so the refusal below can only come
  // from the length.
  word.Flip(3);
  const Word received = word;
  EXPECT_EQ(word.Decode(code()), -1);
  EXPECT_EQ(word, received);
}

TEST_P(BchCodeTest, RandomParityIsUncorrectableOrACodeWord) {
  // Arbitrary bytes as a received word: most are far from every code word.
  std::mt19937_64 random(3);
  int uncorrectable = 0;
  for (int round = 0; round < 200; ++round) {
    Word word{RandomBytes(random, 512), RandomBytes(random, kParity)};
    const Word received = word;
    const int result = word.Decode(code());
    if (result < 0) {
      EXPECT_EQ(word, received);
      ++uncorrectable;
    } else {
      EXPECT_EQ(Distance(word, received), result);
      EXPECT_TRUE(Reference().IsCodeWord(word.data.data(), 512, word.parity.data()));
    }
  }
  // The patterns of eight flips in 4200 bits number about 2.4e24 against 2^104, or 2e31, parities,
  // so a random word is decodable about once in ten million. The bound of 190 out of 200 leaves
  // ample room.
  EXPECT_GT(uncorrectable, 190);
}

TEST_P(BchCodeTest, DecodesAsTheTextbookDecoder) {
  // 0..8 flips come back as sent; 9 are refused (for these seeds no code
  // word lies within 8 bits); each as Berlekamp-Massey and a Chien search
  // over every bit decide.
  std::mt19937_64 random(17);
  for (int flips = 0; flips <= 9; ++flips) {
    for (size_t length : {size_t{512}, size_t{522}, size_t{37}}) {
      SCOPED_TRACE(::testing::Message() << flips << " flips, " << length << " bytes");
      const Word original = EncodedWord(code(), RandomBytes(random, length));
      Word word = original;
      std::set<size_t> bits;
      while (bits.size() < static_cast<size_t>(flips)) bits.insert(random() % word.bits());
      for (size_t bit : bits) word.Flip(bit);
      // Both decoders correct in place, so each needs its own copy of the received word.
      Word textbook = word;
      const Word received = word;
      const int result = word.Decode(code());
      EXPECT_EQ(result, Reference().Decode(textbook.data.data(), length, textbook.parity.data()));
      EXPECT_EQ(word, textbook);
      EXPECT_EQ(result, flips <= Bch8Code::kMaxCorrectable ? flips : -1);
      EXPECT_EQ(word, flips <= Bch8Code::kMaxCorrectable ? original : received);
    }
  }
}

TEST_P(BchCodeTest, DecodesEveryWordAsTheTableDivider) {
  if (GetParam() == Bch8Code::Divider::kTable) GTEST_SKIP() << "the table divider is the one compared with";
  // Dereferenced without a check because the table divider needs no special instructions;
  // BchDividerTest asserts that it exists.
  const Bch8Code& table = *Bch8Code::WithDivider(Bch8Code::Divider::kTable);
  std::mt19937_64 random(23);
  for (int round = 0; round < 3000; ++round) {
    // Of each four rounds, one uses 522 bytes, one 512 and two a random length that may be zero.
    // Even an empty chunk has 104 parity bits, enough for the 12 distinct flips drawn at most.
    const size_t length = round % 4 == 0 ? 522 : round % 4 == 1 ? 512 : random() % (Bch8Code::kMaxDataBytes + 1);
    Word by_table = EncodedWord(table, RandomBytes(random, length));
    const int flips = static_cast<int>(random() % 13);
    std::set<size_t> bits;
    while (bits.size() < static_cast<size_t>(flips)) bits.insert(random() % by_table.bits());
    for (size_t bit : bits) by_table.Flip(bit);
    Word by_this = by_table;
    ASSERT_EQ(by_table.Decode(table), by_this.Decode(code())) << "round " << round;
    ASSERT_EQ(by_table, by_this) << "round " << round;
  }
}

}  // namespace
}  // namespace nimbrel::sim

namespace nimbrel::sim {
namespace {

int ZeroBits(const Bytes& bytes) {
  int zeros = 0;
  for (uint8_t b : bytes) zeros += 8 - std::popcount(static_cast<unsigned>(b));
  return zeros;
}

// The engine's verdict on one code word with an erase threshold: message
// and parity together holding at most that many zero bits read as erased,
// left as read. An all-0xFF chunk that was programmed is a code word (its
// parity from the outside vectors holds more zero bits) and stays data.
TEST(BchEngineCodeWordTest, TheEraseThresholdCountsTheZeroBitsOfMessageAndParity) {
  const auto vectors = ReadVectors();
  const auto ones = std::find_if(vectors.begin(), vectors.end(),
                                 [](const Vector& v) { return v.title == "# 512 bytes 0xFF"; });
  // Stops here if the fixture's comment line no longer matches the title, before the end iterator
  // is dereferenced.
  ASSERT_NE(ones, vectors.end());
  // With eight or fewer zero bits in the parity, the threshold of 8 used below would make this
  // programmed word read as erased.
  ASSERT_GT(ZeroBits(ones->parity), 8);
  Word programmed{ones->message, ones->parity};
  EXPECT_EQ(BchEngine::DecodeCodeWord(programmed.data.data(), 512, programmed.parity.data(), 8),
            BchEngine::kChunkClean);
  EXPECT_EQ(programmed, (Word{ones->message, ones->parity}));
  // The flips land on message bits 0, 61, up to 427. They turn ones into zeros, so the count only
  // moves further above the threshold and the word is corrected, not taken as erased.
  for (size_t bit = 0; bit < 8; ++bit) programmed.Flip(bit * 61);
  EXPECT_EQ(BchEngine::DecodeCodeWord(programmed.data.data(), 512, programmed.parity.data(), 8), 8);
  EXPECT_EQ(programmed, (Word{ones->message, ones->parity}));

  struct Case {
    size_t data_zeros;    // bits 0, 97, 194, ... of the message
    size_t parity_zeros;  // bits of the parity, from its first
    uint32_t threshold;
    uint8_t status;
  };
  // The limit applies to the sum: 4 + 4 zeros pass a threshold of 8, while 5 + 4 fail although
  // neither part exceeds it. One zero with threshold 0 is uncorrectable because all-ones data with
  // all-ones parity is not itself a code word. The last case shows that the threshold may exceed
  // the eight correctable bits.
  const Case cases[] = {
      {0, 0, 0, BchEngine::kChunkErased}, {1, 0, 0, BchEngine::kChunkUncorrectable},
      {1, 0, 8, BchEngine::kChunkErased}, {8, 0, 8, BchEngine::kChunkErased},
      {0, 8, 8, BchEngine::kChunkErased}, {4, 4, 8, BchEngine::kChunkErased},
      {9, 0, 8, BchEngine::kChunkUncorrectable}, {5, 4, 8, BchEngine::kChunkUncorrectable},
      {20, 0, 20, BchEngine::kChunkErased},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.data_zeros << " + " << c.parity_zeros << " zero bits, threshold "
                                      << c.threshold);
    Word erased{Bytes(512, 0xFF), Bytes(kParity, 0xFF)};
    // Twenty zeros at most reach bit 19 * 97 = 1843, well inside the 4096 message bits, so the two
    // counts stay separate.
    for (size_t i = 0; i < c.data_zeros; ++i) erased.Flip(i * 97);
    for (size_t i = 0; i < c.parity_zeros; ++i) erased.Flip(8 * 512 + i);
    const Word read = erased;
    EXPECT_EQ(BchEngine::DecodeCodeWord(erased.data.data(), 512, erased.parity.data(), c.threshold), c.status);
    EXPECT_EQ(erased, read);  // left as read, erased or not
  }
}

}  // namespace
}  // namespace nimbrel::sim
