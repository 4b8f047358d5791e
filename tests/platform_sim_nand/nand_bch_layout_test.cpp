/*
 * Checks how two layout words become the byte map of a NAND page, and how the simulated BCH engine
 * reacts when a read cannot use its layout. The first tests call the decoder directly and need no
 * hardware; the engine test goes through the fixture's registers and reads the guest errors
 * collected in lines_. Both paths must give the same reason text for an unusable layout.
 */
#include "sim/nand/bch_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "nand_fixture.h"

namespace nimbrel::sim {
namespace {

TEST(NandBchLayoutTest, TheDriversLayoutIsThePagesCodeWordTable) {
  BchLayout layout{};
  std::string why;
  // The fields can be seen in the hex: 0x0A is the 10 metadata bytes, 0x0870 is the 2160-byte
  // page, and the top byte 0x03 is one less than the four chunks.
  ASSERT_TRUE(BchLayout::Decode(0x030A2080, 0x08702080, &layout, &why)) << why;
  EXPECT_EQ(layout.metadata_bytes, 10u);
  EXPECT_EQ(layout.chunk0_bytes, 512u);
  EXPECT_EQ(layout.chunkn_bytes, 512u);
  EXPECT_EQ(layout.chunks, 4u);
  EXPECT_EQ(layout.page_bytes, 2160u);
  // The byte positions of the page table: parity after each chunk.
  const uint32_t starts[] = {0, 535, 1060, 1585};
  for (uint32_t k = 0; k < 4; ++k) {
    // Each start is the previous start plus message plus 13 parity bytes: 0 + 522 + 13 = 535, then
    // 535 + 512 + 13 = 1060, then 1585.
    EXPECT_EQ(layout.CodeWordStart(k), starts[k]);
    // The first message is longer because the metadata shares its code word: 10 + 512 = 522.
    EXPECT_EQ(layout.CodeWordStart(k) + layout.MessageBytes(k), (k == 0 ? 522u : starts[k] + 512));
    EXPECT_EQ(layout.PayloadOffset(k), 512 * k);
  }
  // 10 metadata + 4 * 512 payload + 4 * 13 parity = 2110, which leaves 50 bytes of the page
  // outside the code words.
  EXPECT_EQ(layout.CodedBytes(), 2110u);
  EXPECT_EQ(layout.PayloadBytes(), 2048u);
  // Raw byte 2048, the factory marker, lies on payload byte 1999.
  EXPECT_EQ(layout.PayloadOffset(3) + (2048 - layout.CodeWordStart(3)), 1999u);
}

TEST(NandBchLayoutTest, LayoutsTheModelCannotRunAreRefusedWithAReason) {
  struct Case {
    uint32_t layout0, layout1;
    const char* why;
  };
  // The first six pairs each change one word of the accepted pair. A page of 0x0800 = 2048 bytes
  // is too small for the 2110 coded bytes.
  const Case cases[] = {
      {0x030A1880, 0x08702080, "layout 0x030a1880/0x08702080 asks for a code other than 8 bits over GF(2^13)"},
      {0x030A2480, 0x08702080, "layout 0x030a2480/0x08702080 asks for a code other than 8 bits over GF(2^13)"},
      {0x030A2080, 0x08702480, "layout 0x030a2080/0x08702480 asks for a code other than 8 bits over GF(2^13)"},
      {0x030A2080, 0x08002080, "layout 0x030a2080/0x08002080 does not fit its 2048-byte page"},
      {0x030A2000, 0x08702080, "layout 0x030a2000/0x08702080 does not fit its 2160-byte page"},
      {0xFF0A2080, 0x08702080, "layout 0xff0a2080/0x08702080 does not fit its 2160-byte page"},
      {0x000000000, 0x00000000, "layout 0x00000000/0x00000000 asks for a code other than 8 bits over GF(2^13)"},
  };
  for (const Case& c : cases) {
    BchLayout layout{};
    std::string why;
    EXPECT_FALSE(BchLayout::Decode(c.layout0, c.layout1, &layout, &why));
    // The whole text is compared, so both words must appear in it with all eight hex digits.
    EXPECT_EQ(why, c.why);
  }
}

class NandBchEngineTest : public NandHardwareTest {};

TEST_F(NandBchEngineTest, AnEccReadWithoutTheLayoutIsAGuestErrorAndNoVerdict) {
  BringUp();
  // Zeroed after BringUp, so the read meets an empty layout whatever the bring-up left there.
  Bch(0x080, 0);  // layout never programmed
  Bch(0x090, 0);
  ReadPage(300, true);
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "guest error: bch: layout 0x00000000/0x00000000 asks for a code other than 8 bits over GF(2^13)"});
  // Bit 0 must stay clear, or the guest would take the refused read for a finished one.
  EXPECT_EQ(Bch(0x000) & 1, 0u);
  // The comparisons are of the whole list, so earlier lines have to go before the next step.
  lines_.clear();
  Bch(0x080, 0x030A2080);
  Bch(0x090, 0x08702080);
  // The layout is valid again here, which leaves the layout selection as the sole reason for the
  // next refusal.
  Bch(0x070, 1);
  ReadPage(300, true);
  EXPECT_EQ(lines_, std::vector<std::string>{"guest error: bch: CE0 uses layout 1; only layout 0 is modelled"});
  lines_.clear();
  Bch(0x070, 0);
  Bch(0x004, 0x80000000);  // soft reset: back in reset, gated, layout gone
  EXPECT_EQ(Bch(0x000), 0xC0000000u);
  EXPECT_EQ(Bch(0x080), 0u);
}

}  // namespace
}  // namespace nimbrel::sim
