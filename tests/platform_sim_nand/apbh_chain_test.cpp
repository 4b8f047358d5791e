// Descriptor chains, laid out by the test as the driver lays them, run
// through the APBH, GPMI, BCH and chip models by register writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bch_reference.h"
#include "nand_fixture.h"

namespace nimbrel::sim {
namespace {

using Bytes = std::vector<uint8_t>;

class ApbhChainTest : public NandHardwareTest {
 protected:
  void SetUp() override {
    NandHardwareTest::SetUp();
    BringUp();
    ASSERT_TRUE(lines_.empty()) << lines_[0];
  }
  // A user page (2048 bytes) and its 10 metadata bytes in the buffers.
  void FillBuffers(uint8_t seed) {
    data_.resize(2048);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 13 + seed);
    meta_ = {0x5A, 0xFF, 1, 2, 3, 4, 0xFE, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(memory_->WritePhys(kDataPhys, data_.data(), data_.size()));
    ASSERT_TRUE(memory_->WritePhys(kAuxPhys, meta_.data(), meta_.size()));
  }
  void ClearBuffers() {
    const Bytes junk(2560, 0xA5);
    ASSERT_TRUE(memory_->WritePhys(kDataPhys, junk.data(), junk.size()));
  }
  Bytes data_, meta_;
};

TEST_F(ApbhChainTest, ReadIdChainDeliversTheIdAndCompletes) {
  Params({0x90, 0x00});
  EXPECT_TRUE(EndsInSuccess(ReadIdChain()));
  EXPECT_EQ(Fetch(kParamPhys + 16, 6), (Bytes{0xC2, 0xDC, 0x90, 0x95, 0x56, 0x00}));
  EXPECT_EQ(Apbh(0x010) & 0xFFFF, 1u);         // completion flag of channel 0
  EXPECT_EQ(Apbh(0x140) & 0x00FF0000, 0u);     // semaphore back to 0
  EXPECT_EQ(Apbh(0x030) & 0xFFFF0000, 0u);     // channel reset bit cleared itself
  EXPECT_EQ(Apbh(0x020), 0u);                  // no error
  Apbh(0x018, 1);
  EXPECT_EQ(Apbh(0x010) & 0xFFFF, 0u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ApbhChainTest, RawPagesRoundTripWithTheStatusOfTheProgram) {
  Bytes raw(kPageBytes);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i ^ (i >> 8));
  ASSERT_TRUE(memory_->WritePhys(kDataPhys, raw.data(), raw.size()));
  EXPECT_TRUE(ProgramPage(64, false));
  EXPECT_EQ(StatusByte(), 0xC0);
  ClearBuffers();
  EXPECT_TRUE(ReadPage(64, false));
  EXPECT_EQ(Fetch(kDataPhys, kPageBytes), raw);
  uint8_t stored[kPageBytes];
  ASSERT_TRUE(hw_->chip().LoadPage(64, stored));
  EXPECT_EQ(Bytes(stored, stored + kPageBytes), raw);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ApbhChainTest, EccProgramWritesThePageAnIndependentEncoderGives) {
  FillBuffers(7);
  EXPECT_TRUE(ProgramPage(300, true));
  uint8_t page[kPageBytes];
  ASSERT_TRUE(hw_->chip().LoadPage(300, page));
  // Code word 0: metadata + data 0-511, parity at 522; then 512 + 13 each.
  Bytes word0(meta_);
  word0.insert(word0.end(), data_.begin(), data_.begin() + 512);
  EXPECT_EQ(Bytes(page, page + 522), word0);
  const testing::BchReference reference;
  EXPECT_EQ(Bytes(page + 522, page + 535), reference.Parity(word0.data(), word0.size()));
  for (uint32_t k = 1; k < 4; ++k) {
    const uint32_t start = 535 + (k - 1) * 525;
    EXPECT_EQ(Bytes(page + start, page + start + 512), Bytes(data_.begin() + 512 * k, data_.begin() + 512 * (k + 1)));
    EXPECT_EQ(Bytes(page + start + 512, page + start + 525), reference.Parity(data_.data() + 512 * k, 512));
  }
  EXPECT_EQ(Bytes(page + 2110, page + kPageBytes), Bytes(50, 0xFF));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ApbhChainTest, EccReadCorrectsUpToEightBitsPerChunkAndReportsEachChunk) {
  FillBuffers(3);
  ASSERT_TRUE(ProgramPage(500, true));
  // Raw bit positions: first and last bit of a code word, metadata, data,
  // parity; n consecutive bits from there.
  struct Case {
    const char* where;
    uint32_t first_byte;
    uint32_t flips;
    uint8_t status[4];
  };
  const Case cases[] = {
      {"none", 0, 0, {0, 0, 0, 0}},
      {"metadata", 0, 1, {1, 0, 0, 0}},
      {"metadata", 2, 8, {8, 0, 0, 0}},
      {"metadata", 0, 9, {0xFE, 0, 0, 0}},
      {"data of chunk 1", 600, 1, {0, 1, 0, 0}},
      {"data of chunk 2", 1100, 8, {0, 0, 8, 0}},
      {"data of chunk 3", 1600, 9, {0, 0, 0, 0xFE}},
      {"parity of chunk 0", 522, 8, {8, 0, 0, 0}},
      {"parity of chunk 3", 2097, 9, {0, 0, 0, 0xFE}},
      {"first bit of chunk 1", 535, 1, {0, 1, 0, 0}},
      {"last byte of chunk 2", 1584, 1, {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.flips << " flips in " << c.where);
    hw_->faults().flips.clear();
    for (uint32_t i = 0; i < c.flips; ++i) {
      // Spread over bytes so each flip is one bit error: bit 7 of byte n.
      hw_->faults().flips.push_back({500, c.first_byte + i, static_cast<uint8_t>(7 - i % 8)});
    }
    ClearBuffers();
    EXPECT_TRUE(ReadPage(500, true));
    const Bytes aux = Fetch(kAuxPhys, 14);
    EXPECT_EQ(Bytes(aux.begin() + 10, aux.end()), Bytes(c.status, c.status + 4));
    bool uncorrectable = false, corrected = false;
    for (uint8_t s : c.status) {
      uncorrectable |= s == 0xFE;
      corrected |= s >= 1 && s <= 8;
    }
    const uint32_t status0 = Bch(0x010);
    EXPECT_EQ(status0 & 0x4, uncorrectable ? 0x4u : 0u);
    EXPECT_EQ(status0 & 0x8, corrected ? 0x8u : 0u);
    EXPECT_EQ((status0 >> 8) & 0xFF, c.status[0]);
    EXPECT_EQ(Bch(0x000) & 1, 1u);  // completion flag
    Bch(0x008, 1);
    const Bytes data = Fetch(kDataPhys, 2048);
    for (uint32_t k = 0; k < 4; ++k) {
      if (c.status[k] == 0xFE) continue;
      EXPECT_EQ(Bytes(data.begin() + 512 * k, data.begin() + 512 * (k + 1)),
                Bytes(data_.begin() + 512 * k, data_.begin() + 512 * (k + 1)))
          << "chunk " << k;
    }
    if (c.status[0] != 0xFE) {
      EXPECT_EQ(Bytes(aux.begin(), aux.begin() + 10), meta_);
    }
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ApbhChainTest, AnErasedPageReadsAsErasedWithoutAnError) {
  ClearBuffers();
  EXPECT_TRUE(ReadPage(777, true));
  EXPECT_EQ(Fetch(kDataPhys, 2048), Bytes(2048, 0xFF));
  EXPECT_EQ(Fetch(kAuxPhys, 14), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF}));
  EXPECT_EQ(Bch(0x010), 0x0000FF10u);  // all erased, chunk 0 erased, neither corrected nor uncorrectable
  // One flipped bit is no longer all ones: no threshold, so uncorrectable.
  hw_->faults().flips = {{777, 1000, 3}};
  EXPECT_TRUE(ReadPage(777, true));
  EXPECT_EQ(Fetch(kAuxPhys + 10, 4), (Bytes{0xFF, 0xFE, 0xFF, 0xFF}));  // byte 1000 lies in code word 1
  EXPECT_EQ(Bch(0x010) & 0x4, 0x4u);
}

// With the erase threshold in HW_BCH_MODE, a code word of an erased page
// holding at most that many zero bits (data, metadata and parity together)
// reports 0xFF and reaches memory as read; more is uncorrectable. Byte
// positions from the page table, not the model's layout.
TEST_F(ApbhChainTest, TheEraseThresholdTakesAFewZeroBitsForErasedAndLeavesThemInMemory) {
  Bch(0x020, 0xFFFFFF08);
  EXPECT_EQ(Bch(0x020), 8u);  // bits 7-0 only
  struct Case {
    const char* where;
    std::vector<std::pair<uint32_t, uint8_t>> bytes;  // raw byte, value read
    uint8_t status[4];
  };
  const Case cases[] = {
      {"one bit of data byte 90", {{100, 0xF7}}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"metadata byte 3 and the parity of chunk 0", {{3, 0xF0}, {530, 0xF0}}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"the factory marker", {{2048, 0x00}}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"nine bits in chunk 1", {{600, 0x00}, {1046, 0x7F}}, {0xFF, 0xFE, 0xFF, 0xFF}},
      {"eleven bits over data and parity of chunk 2", {{1100, 0xE0}, {1584, 0xC0}}, {0xFF, 0xFF, 0xFE, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    hw_->faults().flips.clear();
    for (const auto& [byte, value] : c.bytes) {
      for (uint8_t bit = 0; bit < 8; ++bit) {
        if (!(value & (1u << bit))) hw_->faults().flips.push_back({777, byte, bit});
      }
    }
    ClearBuffers();
    EXPECT_TRUE(ReadPage(777, true));
    EXPECT_EQ(Fetch(kAuxPhys + 10, 4), Bytes(c.status, c.status + 4));
    const bool uncorrectable = std::find(c.status, c.status + 4, 0xFE) != c.status + 4;
    EXPECT_EQ(Bch(0x010), uncorrectable ? 0x0000FF04u : 0x0000FF10u);
    Bch(0x008, 1);
    // What reached memory: the raw bytes of each chunk asked for, as read.
    Bytes expected(2048 + 10, 0xFF);
    for (const auto& [byte, value] : c.bytes) {
      if (byte < 10) expected[2048 + byte] = value;
      const uint32_t starts[] = {10, 535, 1060, 1585};
      for (uint32_t k = 0; k < 4; ++k) {
        if (byte >= starts[k] && byte < starts[k] + 512) expected[512 * k + byte - starts[k]] = value;
      }
    }
    Bytes got = Fetch(kDataPhys, 2048);
    const Bytes meta = Fetch(kAuxPhys, 10);
    got.insert(got.end(), meta.begin(), meta.end());
    EXPECT_EQ(got, expected);
  }
  hw_->faults().flips.clear();
  Bch(0x004, 0x80000000);  // a soft reset takes the threshold back to 0
  EXPECT_EQ(Bch(0x020), 0u);
  EXPECT_TRUE(lines_.empty()) << lines_[0];
}

// A descriptor that decrements the semaphore ends the walk there when the
// count reaches 0, chain bit or not: the descriptors after it do not run.
TEST_F(ApbhChainTest, TheSemaphoreStopsTheChainAtTheDescriptorThatEmptiesIt) {
  // D0 and D2 decrement, D1 and D2 raise the completion flag, D0 and D1 chain.
  const std::vector<Descriptor> chain = {{0x0044}, {0x000C}, {0x0048, 0, {}, true}};
  struct Case {
    uint32_t increment;
    size_t stop;  // CURCMDAR: the descriptor the walk ended on
    bool complete;
    uint32_t left;  // the count after the walk
  };
  const Case cases[] = {{1, 0, false, 0}, {2, 2, true, 0}, {3, 2, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.increment);
    const std::vector<uint32_t> at = Place(chain);
    Apbh(0x030, (Apbh(0x030) & 0xFFFF) | 1u << 16);  // channel reset: count back to 0
    Apbh(0x018, 1);
    Apbh(0x110, at[0]);
    Apbh(0x140, c.increment);
    EXPECT_EQ(Apbh(0x100), at[c.stop]);
    EXPECT_EQ((Apbh(0x010) & 1) != 0, c.complete);
    EXPECT_EQ((Apbh(0x140) >> 16) & 0xFF, c.left);
  }
  EXPECT_TRUE(lines_.empty()) << lines_[0];
}

TEST_F(ApbhChainTest, EraseChainErasesAndReadsTheStatus) {
  FillBuffers(1);
  ASSERT_TRUE(ProgramPage(5 * 64 + 2, true));
  EXPECT_TRUE(EraseBlock(5));
  EXPECT_EQ(Fetch(kParamPhys, 4), (Bytes{0x60, 0x40, 0x01, 0x00}));
  EXPECT_EQ(StatusByte(), 0xC0);
  uint8_t page[kPageBytes];
  ASSERT_TRUE(hw_->chip().LoadPage(5 * 64 + 2, page));
  EXPECT_EQ(Bytes(page, page + kPageBytes), Bytes(kPageBytes, 0xFF));
}

TEST_F(ApbhChainTest, EachFaultKnobShowsOnTheChain) {
  FillBuffers(2);
  // Status FAIL of a program and of an erase: the chain runs through; the
  // status byte tells.
  hw_->faults().program_fails = {4};
  hw_->faults().erase_fails = {6};
  EXPECT_TRUE(ProgramPage(4 * 64, true));
  EXPECT_EQ(StatusByte(), 0xC1);
  EXPECT_TRUE(EraseBlock(6));
  EXPECT_EQ(StatusByte(), 0xC1);

  // Never ready: the first wait times out and the sense branches to F,
  // which still completes the chain.
  hw_->faults().never_ready = true;
  const uint32_t debug = Gpmi(0x0C0);
  EXPECT_FALSE(ReadPage(10, true));
  EXPECT_EQ(Apbh(0x010) & 1, 1u);
  EXPECT_EQ(Apbh(0x100), Place(ReadChain(true)).back());  // CURCMDAR: F
  EXPECT_EQ((Gpmi(0x0C0) ^ debug) & 0x00010000, 0x00010000u);  // sense toggled
  EXPECT_EQ(Gpmi(0x0B0) & 0x01000000, 0u);                     // ready line low
  hw_->faults().never_ready = false;

  // DMA stall: nothing runs, nothing completes.
  hw_->faults().dma_stall = true;
  EXPECT_FALSE(ReadPage(10, true));
  EXPECT_EQ(Apbh(0x010) & 1, 0u);
  hw_->faults().dma_stall = false;

  // BCH no-complete: the chain completes, the engine's flag never comes.
  hw_->faults().bch_no_complete = true;
  Bch(0x008, 1);
  EXPECT_TRUE(ReadPage(10, true));
  EXPECT_EQ(Bch(0x000) & 1, 0u);
  hw_->faults().bch_no_complete = false;

  // Reset stuck: neither the APBH nor the GPMI gates its clock after a soft reset.
  hw_->faults().reset_stuck = true;
  Apbh(0x008, 0xC0000000);
  Apbh(0x004, 0x80000000);
  EXPECT_EQ(Apbh(0x000) & 0xC0000000, 0x80000000u);
  Gpmi(0x008, 0xC0000000);
  Gpmi(0x004, 0x80000000);
  EXPECT_EQ(Gpmi(0x000) & 0xC0000000, 0x80000000u);
  EXPECT_TRUE(lines_.empty()) << lines_[0];
}

TEST_F(ApbhChainTest, MalformedChainsEndInAGuestErrorWithoutCompletion) {
  struct Case {
    std::vector<Descriptor> chain;
    uint32_t first;
    const char* line;
  };
  const uint32_t outside = 0x10000000;
  const Case cases[] = {
      {{{0x0004, 0, {}, false}}, kChainPhys,  // chains back to itself (placed below)
       "guest error: apbh: channel 0: the chain from 0x80001000 does not end within 256 descriptors"},
      {{}, outside, "guest error: apbh: channel 0: descriptor at 0x10000000 is not a word of RAM"},
      {{}, kChainPhys + 2, "guest error: apbh: channel 0: descriptor at 0x80001002 is not a word of RAM"},
      {{{16 << 16 | 0x1185, outside, {0x01800010}}}, kChainPhys,
       "guest error: apbh: channel 0: 16 bytes to 0x10000000 leave RAM"},
      {{{16 << 16 | 0x0196, outside, {}}}, kChainPhys,
       "guest error: apbh: channel 0: 16 bytes from 0x10000000 leave RAM"},
      {{{0x0E48, 0, {}, true}}, kChainPhys,
       "guest error: apbh: channel 0: descriptor at 0x80001000: command 0x00000e48 sets reserved bits"},
      {{{0x7048, 0, {0, 0, 0, 0, 0, 0, 0}, true}}, kChainPhys,
       "guest error: apbh: channel 0: descriptor at 0x80001000 carries 7 PIO words; the GPMI takes 6"},
      {{{0x0004, 0, {}, false}, {0x0004, 0, {}, false}}, kChainPhys,  // runs off into unwritten RAM
       "guest error: apbh: channel 0: descriptor at 0xa5a5a5a5 is not a word of RAM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    lines_.clear();
    const Bytes fresh(0x1000, 0xA5);
    ASSERT_TRUE(memory_->WritePhys(kChainPhys, fresh.data(), fresh.size()));
    if (!c.chain.empty()) Place(c.chain);
    if (c.chain.size() == 1 && c.chain[0].command == 0x0004) {
      const uint32_t self = kChainPhys;
      ASSERT_TRUE(memory_->WritePhys(kChainPhys, &self, 4));
    }
    if (c.chain.size() == 2) {
      const uint32_t junk = 0xA5A5A5A5;
      ASSERT_TRUE(memory_->WritePhys(kChainPhys + 12, &junk, 4));
    }
    Apbh(0x028, 0xFFFF);
    EXPECT_FALSE(Run(c.first));
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    EXPECT_EQ(Apbh(0x020) & 1, 1u);  // the channel's error flag
  }
}

TEST_F(ApbhChainTest, ResetReturnsEveryModelToPowerOn) {
  FillBuffers(9);
  ASSERT_TRUE(ProgramPage(1000, true));
  hw_->faults().erase_fails = {20};
  ASSERT_TRUE(EraseBlock(20));
  ASSERT_TRUE(ReadPage(1000, true));
  hw_->Reset();
  EXPECT_EQ(Apbh(0x000), 0xC0000000u);
  EXPECT_EQ(Apbh(0x010), 0u);
  EXPECT_EQ(Apbh(0x110), 0u);  // NXTCMDAR
  EXPECT_EQ(Gpmi(0x000), 0xC0000000u);
  EXPECT_EQ(Gpmi(0x020), 0u);
  EXPECT_EQ(Bch(0x000), 0xC0000000u);
  EXPECT_EQ(Bch(0x010), 0u);
  EXPECT_EQ(Bch(0x080), 0u);
  hw_->chip().Command(0x70);
  uint8_t status = 0;
  hw_->chip().ReadData(&status, 1);
  EXPECT_EQ(status, 0xC0);  // the FAIL of the last erase is gone
  uint8_t page[kPageBytes];
  ASSERT_TRUE(hw_->chip().LoadPage(1000, page));
  EXPECT_EQ(page[10], data_[0]);  // the array keeps what was programmed
}

TEST_F(ApbhChainTest, AStartWithTheChannelClockGatedIsAGuestError) {
  Apbh(0x004, 1);
  Params({0x90, 0x00});
  Place(ReadIdChain());
  EXPECT_FALSE(Run());
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "guest error: apbh: channel 0 started while the block is in reset or the channel's clock is gated"});
}

}  // namespace
}  // namespace nimbrel::sim
