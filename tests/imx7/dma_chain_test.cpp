/*
 * Checks the DMA descriptor chains the NAND driver builds, by reading them back from simulated
 * physical memory as the engine would see them. A test runs a driver call, or builds and starts a
 * chain itself, and then follows the links from the chain's physical address, comparing command
 * words, PIO words and buffer contents. This works after the call because the chains stay in
 * memory until they are built again. The later tests cover the DMA buffer table, address
 * translation, refused arguments, a stalled transfer and a failed bring-up.
 */
#include <gtest/gtest.h>

#include <regex>

#include "nand_driver_fixture.h"
#include "src/imx7/ddk_apbhdma.h"
#include "src/imx7/dma_chains.h"
#include "src/imx7/dma_memory.h"
#include "sim/physical_memory.h"

namespace nimbrel::testing {
namespace {

// One descriptor as the DMA engine finds it in physical memory.
struct Found {
  // Bits 12 to 15 hold the number of PIO words and the upper half the bytes to transfer:
  // 0x00063196 moves 6 bytes and has 3 PIO words.
  uint32_t command;
  uint32_t buffer;
  std::vector<uint32_t> pio;
};

// What a descriptor must hold. `bytes` are checked at its buffer address
// when given; a sense descriptor must branch to the chain's F terminator.
// `addressWords` PIO words after `pio` are buffer addresses, which the
// caller checks against what lies there.
struct Want {
  uint32_t command;
  std::vector<uint32_t> pio;
  std::vector<uint8_t> bytes = {};
  bool sense = false;
  size_t addressWords = 0;
};

class DmaChainTest : public NandDriverTest {
 protected:
  uint32_t Word(uint32_t phys) {
    uint32_t w = 0;
    EXPECT_TRUE(module_->session().memory().ReadPhys(phys, &w, sizeof w));
    return w;
  }
  std::vector<uint8_t> Bytes(uint32_t phys, size_t n) {
    std::vector<uint8_t> b(n);
    EXPECT_TRUE(module_->session().memory().ReadPhys(phys, b.data(), n));
    return b;
  }
  // The next link lies at +0, the command at +4, the buffer at +8 and the PIO words from +12 on,
  // as many as the command states.
  Found At(uint32_t phys) {
    Found d{Word(phys + 4), Word(phys + 8), {}};
    for (uint32_t i = 0; i < ((d.command >> 12) & 0xF); ++i) d.pio.push_back(Word(phys + 12 + 4 * i));
    return d;
  }
  // Follows the next links from `first` and checks every descriptor, then
  // the S terminator at the end and the F terminator the senses name.
  // Returns the descriptors found before S.
  std::vector<Found> ExpectChain(uint32_t first, const std::vector<Want>& wants) {
    std::vector<Found> found;
    CheckChain(first, wants, &found);
    return found;
  }
  // Kept apart from ExpectChain because the ASSERT macros need a function that returns void. After
  // a failed assertion `found` is short, so callers check its size before they index it.
  void CheckChain(uint32_t first, const std::vector<Want>& wants, std::vector<Found>* found) {
    uint32_t at = first;
    uint32_t failure = 0;
    for (size_t i = 0; i < wants.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_NE(at, 0u);
      const Found d = At(at);
      found->push_back(d);
      EXPECT_EQ(d.command, wants[i].command);
      ASSERT_EQ(d.pio.size(), wants[i].pio.size() + wants[i].addressWords);
      EXPECT_EQ(std::vector<uint32_t>(d.pio.begin(), d.pio.begin() + static_cast<long>(wants[i].pio.size())),
                wants[i].pio);
      if (!wants[i].bytes.empty()) {
        EXPECT_EQ(Bytes(d.buffer, wants[i].bytes.size()), wants[i].bytes);
      }
      if (wants[i].sense) {
        // The first sense descriptor fixes the address of F, and later ones must name the same.
        if (failure == 0) {
        failure = d.buffer;
      }
        EXPECT_EQ(d.buffer, failure);
      }
      at = Word(at);
    }
    // The link of the last wanted descriptor leads to S. S and F share the command 0x48, and the
    // buffer word tells them apart: 1 for S, 0 for F.
    ASSERT_NE(at, 0u);
    EXPECT_EQ(Word(at), 0u);  // S ends the chain
    EXPECT_EQ(At(at).command, 0x48u);
    EXPECT_EQ(At(at).buffer, 1u);
    // Still 0 if no sense descriptor was wanted, so a chain checked here needs at least one.
    ASSERT_NE(failure, 0u);
    EXPECT_EQ(Word(failure), 0u);
    EXPECT_EQ(At(failure).command, 0x48u);
    EXPECT_EQ(At(failure).buffer, 0u);
  }
  uint32_t Gpmi(uint32_t offset) { return hw_->ReadRegister(sim::NandHardware::kGpmiBase + offset); }
};

TEST_F(DmaChainTest, EccReadChainCarriesTheDescriptorWords) {
  InitOrDie();
  const Sector page = PatternSector(0x3E8);
  ASSERT_TRUE(FMD_WriteSector(0x3E8, page.data(), nullptr, 1));
  Sector back(kDataBytes);
  ASSERT_TRUE(FMD_ReadSector(0x3E8, back.data(), nullptr, 1));
  // Page 0x3E8 is sent as two zero column bytes and the row E8 03 00, low byte first; with the
  // command byte in front that makes 6 bytes. The data descriptor has a transfer count of 0 and
  // passes its two buffer addresses as PIO words instead. 0x870 in its first word is 2160, the
  // whole page.
  const std::vector<Found> found =
      ExpectChain(DMA_VirtToPhys(g_dmaChains.read),
                  {
                      {0x00063196, {0x08830006, 0, 0}, {0x00, 0x00, 0x00, 0xE8, 0x03, 0x00}},
                      {0x00011196, {0x08820001}, {0x30}},
                      {0x000010A4, {0x03800000}},
                      {0x00000007, {}, {}, true},
                      {0x00006194, {0x01800870, 0, 0x11FF, 2160}, {}, false, 2},
                      {0x000030B4, {0x03800000, 0, 0}},
                  });
  ASSERT_EQ(found.size(), 6u);
  // The payload word names where the page's data landed, the auxiliary word
  // the bytes after it.
  const uint32_t payload = found[4].pio[4];
  EXPECT_EQ(payload % 4, 0u);
  EXPECT_EQ(found[4].pio[5], payload + 2048);
  // The DMA buffer and the caller's buffer are compared separately, which tells a wrong transfer
  // from a wrong copy.
  EXPECT_EQ(Bytes(payload, kDataBytes), page);
  EXPECT_EQ(back, page);
}

// In the synchronous modes the ECC data phases and the raw read move
// 16-bit words: CTRL0 bit 23 clear and half the byte count in the GPMI
// count and the ECC count. Run on the controller, the chains still move
// the whole 2160-byte page.
TEST_F(DmaChainTest, SynchronousModeMovesWholePagesInSixteenBitWords) {
  InitOrDie();
  // Room for 2048 data bytes and a 512-byte auxiliary area; the 2160 bytes of the raw read fit
  // too.
  auto* buffer = static_cast<BYTE*>(DMA_MemAlloc(2560, 0));
  ASSERT_NE(buffer, nullptr);
  const uint32_t phys = DMA_VirtToPhys(buffer);
  Sector data = PatternSector(16);
  data[1999] = 0xFF;  // the byte a driver write swaps out: written here as it stands
  const SectorInfo info = MakeInfo(0x12345678, 0xFF, 0xFF);
  std::memcpy(buffer, data.data(), kDataBytes);
  std::memset(buffer + kDataBytes, 0xFF, 512);
  std::memcpy(buffer + kDataBytes + 2, &info, sizeof info);
  const uint32_t page = 0x1234;
  const BYTE address[5] = {0, 0, 0x34, 0x12, 0x00};

  ProgramChain& program = *g_dmaChains.program;
  // Byte 0 is the command and is left alone; the column and the row of page 0x1234 follow it.
  std::memcpy(program.commandBytes + 1, address, sizeof address);
  BuildProgramChain(0, TRUE, 2160, buffer, buffer + kDataBytes, TRUE);
  EXPECT_EQ(At(DMA_VirtToPhys(&program.p2Data)).pio,
            (std::vector<uint32_t>{0x08000000, 0, 0x31FF, 1080, phys, phys + kDataBytes}));
  DmaStartChain(&program, 0);
  ASSERT_TRUE(DmaWaitComplete(kDmaTimeoutProgram, 0));
  EXPECT_EQ(Raw(page), ExpectedEccPage(data, info));

  ReadChain& read = *g_dmaChains.read;
  std::memcpy(read.commandBytes + 1, address, sizeof address);
  // Wipes the data just programmed, which would otherwise pass as the result of a read that moved
  // nothing.
  std::memset(buffer, 0xA5, 2560);
  BuildReadChain(0, TRUE, 2160, buffer, buffer + kDataBytes, TRUE);
  // Compare 0x01800870 in the 8-bit chain: bit 23 is now clear, and 0x870 (2160) has become 0x438
  // (1080).
  EXPECT_EQ(At(DMA_VirtToPhys(&read.r5Data)).pio,
            (std::vector<uint32_t>{0x01000438, 0, 0x11FF, 1080, phys, phys + kDataBytes}));
  DmaStartChain(&read, 0);
  ASSERT_TRUE(DmaWaitComplete(kDmaTimeoutRead, 0));
  EXPECT_EQ(Sector(buffer, buffer + kDataBytes), data);
  EXPECT_EQ(std::memcmp(buffer + kDataBytes + 2, &info, sizeof info), 0);

  std::memset(buffer, 0xA5, 2560);
  BuildReadChain(0, FALSE, 2160, buffer, buffer + kDataBytes, TRUE);
  const Found raw = At(DMA_VirtToPhys(&read.r5Data));
  // The DMA command still counts 2160 bytes, while the GPMI word below counts 1080 words of 16
  // bits.
  EXPECT_EQ(raw.command, 2160u << 16 | 0x1185);
  EXPECT_EQ(raw.pio, std::vector<uint32_t>{0x01000438});
  DmaStartChain(&read, 0);
  ASSERT_TRUE(DmaWaitComplete(kDmaTimeoutRead, 0));
  const RawPage stored = Raw(page);
  EXPECT_EQ(Sector(buffer, buffer + kRawPageBytes), Sector(stored.begin(), stored.end()));
}

TEST_F(DmaChainTest, RawProgramChainCarriesTheDescriptorWords) {
  InitOrDie();
  const Sector page = PatternSector(64);
  ASSERT_TRUE(FMD_WriteSector(64, page.data(), nullptr, 1));
  // Page 64 gives the row 40 00 00. The second descriptor sends 0x870 (2160) bytes from its own
  // buffer address, with no address among its PIO words. After the ready wait and its sense, the
  // status command 0x70 goes out, one byte is read, and a second sense follows.
  const std::vector<Found> found = ExpectChain(DMA_VirtToPhys(g_dmaChains.program), {
                         {0x00063196, {0x08830006, 0, 0}, {0x80, 0x00, 0x00, 0x40, 0x00, 0x00}},
                         {0x08704196, {0x08800870, 0, 0, 0}},
                         {0x00013196, {0x08820001, 0, 0}, {0x10}},
                         {0x000010A4, {0x03800000}},
                         {0x00000007, {}, {}, true},
                         {0x00013196, {0x08820001, 0, 0}, {0x70}},
                         {0x00011185, {0x01800001}},
                         {0x00000007, {}, {}, true},
                     });
  ASSERT_EQ(found.size(), 8u);
  EXPECT_EQ(Bytes(found[1].buffer, kDataBytes), page);  // P2 sent the page
}

TEST_F(DmaChainTest, EraseChainSendsTheRowOfTheBlock) {
  InitOrDie();
  ASSERT_TRUE(FMD_EraseBlock(5));
  // An erase sends no column. Block 5 starts at page 5 * 64 = 320, or 0x140, so the row is 40 01
  // 00, and with the command byte 4 bytes go out.
  ExpectChain(DMA_VirtToPhys(g_dmaChains.erase), {
                                                     {0x00043196, {0x08830004, 0, 0}, {0x60, 0x40, 0x01, 0x00}},
                                                     {0x00011196, {0x08820001}, {0xD0}},
                                                     {0x000010A4, {0x03800000}},
                                                     {0x00000007, {}, {}, true},
                                                     {0x00011196, {0x08820001}, {0x70}},
                                                     {0x00011185, {0x01800001}},
                                                     {0x00000007, {}, {}, true},
                                                 });
}

TEST_F(DmaChainTest, ReadIdChainIsTheLastCommandChainAfterDetection) {
  InitOrDie();
  const std::vector<Found> found = ExpectChain(DMA_VirtToPhys(g_dmaChains.command), {
                                                       {0x000010A4, {0x03800000}},
                                                       {0x00000007, {}, {}, true},
                                                       {0x00023196, {0x08830002, 0, 0}, {0x90, 0x00}},
                                                       {0x00061185, {0x01800006}},
                                                   });
  ASSERT_EQ(found.size(), 4u);
  // The last descriptor receives 6 bytes, of which the first four are compared.
  EXPECT_EQ(Bytes(found[3].buffer, 4), (std::vector<uint8_t>{0xC2, 0xDC, 0x90, 0x95}));  // I4 received the ID
}

TEST_F(DmaChainTest, MappingTableHoldsThirtyTwoBuffers) {
  InitOrDie();  // six buffers of the driver
  std::vector<void*> buffers;
  // 6 + 26 fills the 32 entries, so the next request is the first to fail. If the bring-up took
  // one more buffer, the last round here would fail.
  for (int i = 0; i < 26; ++i) {
    buffers.push_back(DMA_MemAlloc(16, 0));
    ASSERT_NE(buffers.back(), nullptr) << i;
  }
  ClearDebug();
  EXPECT_EQ(DMA_MemAlloc(16, 0), nullptr);
  // Accepts any source line number, but must match the whole output, so a second message would
  // fail the test.
  const std::regex line(R"(ERROR: \.\\src\\imx7\\dma_memory line \d+: DMA_MemAlloc\.\. No more room in mapping table!\r\n)");
  EXPECT_TRUE(std::regex_match(Narrow(Debug()), line)) << Narrow(Debug());
}

TEST_F(DmaChainTest, VirtualToPhysicalCoversExactlyTheRecordedBytes) {
  InitOrDie();
  auto* buffer = static_cast<uint8_t*>(DMA_MemAlloc(8, 0));
  ASSERT_NE(buffer, nullptr);
  const uint32_t phys = DMA_VirtToPhys(buffer);
  std::memcpy(buffer, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  EXPECT_EQ(Bytes(phys, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));  // the same bytes by both names
  // The last byte of the buffer translates and the one after it does not. A result of 0 means no
  // mapping, which null gets as well.
  EXPECT_EQ(DMA_VirtToPhys(buffer + 7), phys + 7);
  EXPECT_EQ(DMA_VirtToPhys(buffer + 8), 0u);
  EXPECT_EQ(DMA_VirtToPhys(nullptr), 0u);
}

TEST_F(DmaChainTest, InvalidChannelAndNullDescriptorAreRefused) {
  InitOrDie();
  struct Case {
    DWORD channel;
    DWORD descriptor;
    const char* lines;
  };
  // Each case spoils one argument: channel 16 comes with a non-zero descriptor, the null
  // descriptor with channel 0. The messages thus show which check refused.
  const Case cases[] = {
      {16, 0x80001000,
       R"(ERROR: \.\\src\\imx7\\ddk_apbhdma line \d+: ApbhDmaValidChan\.\.16 is Invalid channel!\r\n)"
       R"(ERROR: \.\\src\\imx7\\ddk_apbhdma line \d+: Channel validation failed!\r\n)"},
      {0, 0, R"(ERROR: \.\\src\\imx7\\ddk_apbhdma line \d+: DDKApbhStartDma failed!\r\n)"},
  };
  for (const Case& c : cases) {
    ClearDebug();
    EXPECT_FALSE(ApbhDmaStart(c.channel, c.descriptor, 1));
    EXPECT_TRUE(std::regex_match(Narrow(Debug()), std::regex(c.lines))) << Narrow(Debug());
  }
}

TEST_F(DmaChainTest, StalledChainTimesOutWithTheGpmiDump) {
  InitOrDie();
  // Set after the bring-up, which runs DMA chains of its own, such as the ID read.
  faults().dma_stall = true;
  ClearDebug();
  Sector back(kDataBytes);
  EXPECT_FALSE(FMD_ReadSector(0x3E8, back.data(), nullptr, 1));
  char expected[512];
  // The registers are read after the failed call, so they must still hold what the dump printed.
  // The dump is compared as plain text, the line after it by pattern because of its line number.
  std::snprintf(expected, sizeof expected,
                "DMA Wait timeout!\r\nGPMI_DEBUG = 0x%x.\r\nGPMI_DEBUG2 = 0x%x.\r\nGPMI_DEBUG3 = 0x%x.\r\n", Gpmi(0xC0),
                Gpmi(0xE0), Gpmi(0xF0));
  const std::string debug = Narrow(Debug());
  EXPECT_EQ(debug.substr(0, std::strlen(expected)), expected);
  EXPECT_TRUE(std::regex_match(debug.substr(std::strlen(expected)),
                               std::regex(R"(ERROR: \.\\src\\imx7\\cspnand line \d+: Failed Read cs=0, sector=0x3e8\r\n)")))
      << debug;
}

TEST_F(DmaChainTest, StuckControllerResetFailsTheBringUp) {
  faults().reset_stuck = true;
  // Calls Init directly because failure is the expected result here.
  EXPECT_FALSE(Init());
  EXPECT_TRUE(DebugHas(": APBH DMA reset did not complete\r\n"));
  faults().reset_stuck = false;
  InitOrDie();  // nothing of the failed bring-up was kept
}

}  // namespace
}  // namespace nimbrel::testing
