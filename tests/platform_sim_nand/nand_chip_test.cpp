#include "sim/nand/nand_chip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "nand_fixture.h"
#include "sim/nand/bch_layout.h"

namespace nimbrel::sim {
namespace {

using Page = std::vector<uint8_t>;

class NandChipTest : public NandHardwareTest {
 protected:
  NandChip& chip() { return hw_->chip(); }
  // Read and program take five address bytes, two of column and three of row; erase takes the row
  // alone. The low byte goes first, so page 300 (0x12C) is sent as 0x2C, 0x01, 0x00. The column is
  // fixed at 0 here.
  void Row(uint8_t command, uint32_t page, bool column) {
    chip().Command(command);
    if (column) {
      chip().Address(0);
      chip().Address(0);
    }
    chip().Address(static_cast<uint8_t>(page));
    chip().Address(static_cast<uint8_t>(page >> 8));
    chip().Address(static_cast<uint8_t>(page >> 16));
  }
  // Returns the status read after the confirming 0x10: the tests expect 0xC0 on success and 0xC1,
  // with bit 0 set, on failure.
  uint8_t Program(uint32_t page, const Page& bytes) {
    Row(0x80, page, true);
    chip().WriteData(bytes.data(), bytes.size());
    chip().Command(0x10);
    return Status();
  }
  uint8_t Erase(uint32_t block) {
    // The erase address is a page row, so the block number is scaled to its first page.
    Row(0x60, block * NandChip::kPagesPerBlock, false);
    chip().Command(0xD0);
    return Status();
  }
  Page Read(uint32_t page) {
    Row(0x00, page, true);
    chip().Command(0x30);
    // Reads the full 2160 bytes, spare area included, so comparisons also cover what lies beyond
    // the 2048 data bytes.
    Page out(kPageBytes);
    chip().ReadData(out.data(), out.size());
    return out;
  }
  uint8_t Status() {
    chip().Command(0x70);
    uint8_t status = 0;
    chip().ReadData(&status, 1);
    return status;
  }
  Page Id() {
    chip().Command(0x90);
    chip().Address(0);
    Page id(6);
    chip().ReadData(id.data(), id.size());
    return id;
  }
  static Page Pattern(uint8_t seed) {
    Page page(kPageBytes);
    // The values wrap modulo 256, and because 7 is odd any 256 neighbouring bytes are all
    // different, so shifted data shows up. Two different seeds differ at every position.
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + seed);
    return page;
  }
};

TEST_F(NandChipTest, ReadIdAnswersThePartOrTheFaultId) {
  EXPECT_EQ(Id(), (Page{0xC2, 0xDC, 0x90, 0x95, 0x56, 0x00}));
  hw_->faults().id = {0xEC, 0xD7, 0x14, 0x76};
  // The fault ID has four bytes; the two read after them come back as zero.
  EXPECT_EQ(Id(), (Page{0xEC, 0xD7, 0x14, 0x76, 0x00, 0x00}));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(NandChipTest, ProgramOnlyClearsBitsAndEraseSetsThemAgain) {
  EXPECT_EQ(Read(5), Page(kPageBytes, 0xFF));
  const Page first = Pattern(1), second = Pattern(90);
  EXPECT_EQ(Program(5, first), 0xC0);
  EXPECT_EQ(Read(5), first);
  EXPECT_EQ(Program(5, second), 0xC0);
  Page both(kPageBytes);
  // A second program without an erase can only turn ones into zeros, so the page ends up as the
  // AND of both patterns.
  for (size_t i = 0; i < both.size(); ++i) both[i] = first[i] & second[i];
  EXPECT_EQ(Read(5), both);

  // Stored inverted at page x 2160 of the image; the neighbours untouched.
  Page stored(3 * kPageBytes);
  // Reads pages 4, 5 and 6 straight from the medium, so a write at a wrong offset would show in a
  // neighbour.
  ASSERT_TRUE(medium_->Read(4 * uint64_t{kPageBytes}, stored.data(), stored.size()));
  for (size_t i = 0; i < kPageBytes; ++i) {
    ASSERT_EQ(stored[i], 0) << i;
    // The cast is needed because ~ works on int: ~0x12 is -19, which would never equal the stored
    // byte 0xED.
    ASSERT_EQ(stored[kPageBytes + i], static_cast<uint8_t>(~both[i])) << i;
    ASSERT_EQ(stored[2 * kPageBytes + i], 0) << i;
  }

  EXPECT_EQ(Program(NandChip::kPagesPerBlock + 3, first), 0xC0);
  EXPECT_EQ(Erase(0), 0xC0);
  EXPECT_EQ(Read(5), Page(kPageBytes, 0xFF));
  EXPECT_EQ(Read(NandChip::kPagesPerBlock + 3), first);  // the next block stays
  EXPECT_TRUE(lines_.empty());
}

// A program sends bytes from its column on; every other byte of the page
// stays erased, whatever the page register held before (a read, a program
// that was started again).
TEST_F(NandChipTest, AProgramChangesOnlyTheBytesItSends) {
  struct Case {
    uint32_t column;
    uint32_t bytes;
    uint32_t kept;  // of them within the page
  };
  const Case cases[] = {{0, 100, 100}, {2048, 8, 8}, {2100, 60, 60}, {2150, 20, 10}, {3000, 4, 0}};
  uint32_t page = 2 * NandChip::kPagesPerBlock;
  for (const Case& c : cases) {
    const Page before = Pattern(7);
    ASSERT_EQ(Program(page, before), 0xC0);
    EXPECT_EQ(Read(page), before);  // the page register holds the other page now
    ++page;
    chip().Command(0x80);               // started, abandoned, started again
    chip().Address(0);
    chip().Address(0);
    for (int shift = 0; shift < 24; shift += 8) chip().Address(static_cast<uint8_t>(page >> shift));
    chip().WriteData(Pattern(3).data(), 500);
    chip().Command(0x80);
    const uint8_t address[] = {static_cast<uint8_t>(c.column), static_cast<uint8_t>(c.column >> 8),
                               static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8),
                               static_cast<uint8_t>(page >> 16)};
    for (uint8_t byte : address) chip().Address(byte);
    const Page sent = Pattern(static_cast<uint8_t>(c.column));
    chip().WriteData(sent.data(), c.bytes);
    chip().Command(0x10);
    EXPECT_EQ(Status(), 0xC0) << c.column;
    Page expected(kPageBytes, 0xFF);
    std::copy(sent.begin(), sent.begin() + c.kept, expected.begin() + std::min(c.column, kPageBytes));
    EXPECT_EQ(Read(page), expected) << c.column;
    ++page;
  }
  EXPECT_EQ(lines_, (std::vector<std::string>{"guest error: nand: 10 data bytes written past the end of the page",
                                              "guest error: nand: 4 data bytes written past the end of the page"}));
}

// The part takes the pages of a block in page order: a program below the
// highest programmed page of its block is a guest error, the bad-block mark
// of a retirement (nothing but the driver's bad-block byte, metadata byte 7,
// in a block's first page) excepted; the program is carried out.
TEST_F(NandChipTest, AProgramBelowTheHighestProgrammedPageOfItsBlockIsAGuestError) {
  // The driver's mark: every code word's message 0xFF but metadata byte 7;
  // the parity is the code's.
  Page driver_mark(kPageBytes, 0xFF);
  driver_mark[7] = 0x00;
  for (size_t i = 522; i < 535; ++i) driver_mark[i] = static_cast<uint8_t>(i);
  Page data_and_mark = driver_mark;
  data_and_mark[600] = 0x12;
  struct Step {
    uint32_t page;  // in block 3; kErase erases it
    Page bytes;
  };
  constexpr uint32_t kErase = ~0u;
  const std::string below = "guest error: nand: program of page ";
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  } cases[] = {
      {"in page order", {{0, Pattern(1)}, {1, Pattern(2)}, {5, Pattern(3)}, {63, Pattern(4)}}, {}},
      {"the same page again", {{4, Pattern(1)}, {4, Pattern(2)}}, {}},
      {"below", {{5, Pattern(1)}, {3, Pattern(2)}, {4, Pattern(3)}},
       {below + "3 of block 3 below its highest programmed page 5",
        below + "4 of block 3 below its highest programmed page 5"}},
      {"the first page last", {{1, Pattern(1)}, {0, Pattern(2)}},
       {below + "0 of block 3 below its highest programmed page 1"}},
      {"after an erase", {{9, Pattern(1)}, {kErase, {}}, {2, Pattern(2)}}, {}},
      {"the driver's mark", {{0, Pattern(1)}, {40, Pattern(2)}, {0, driver_mark}}, {}},
      {"a mark with data", {{30, Pattern(1)}, {0, data_and_mark}},
       {below + "0 of block 3 below its highest programmed page 30"}},
      {"a mark on another page", {{30, Pattern(1)}, {1, driver_mark}},
       {below + "1 of block 3 below its highest programmed page 30"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Erase(3), 0xC0);
    lines_.clear();
    for (const Step& step : c.steps) {
      if (step.page == kErase) {
        ASSERT_EQ(Erase(3), 0xC0) << c.name;
      } else {
        ASSERT_EQ(Program(3 * NandChip::kPagesPerBlock + step.page, step.bytes), 0xC0) << c.name;
      }
    }
    EXPECT_EQ(lines_, c.lines) << c.name;
  }
  // The order is the program's own: a failing block reports it too, and
  // the program is carried out where the block works.
  hw_->faults().program_fails = {3};
  lines_.clear();
  EXPECT_EQ(Program(3 * NandChip::kPagesPerBlock + 2, Pattern(5)), 0xC1);
  EXPECT_EQ(lines_, std::vector<std::string>{below + "2 of block 3 below its highest programmed page 30"});
  hw_->faults().program_fails.clear();
  EXPECT_EQ(Read(3 * NandChip::kPagesPerBlock + 1), driver_mark);
}

// Pages the medium held before the chip looked at their block count: the
// chip reads a block's programmed pages when it first programs it.
TEST_F(NandChipTest, PagesProgrammedBeforeTheChipSawTheBlockCount) {
  const Page stored(kPageBytes, 0x5A);  // inverted, as the medium keeps pages
  ASSERT_TRUE(medium_->Write((6 * uint64_t{NandChip::kPagesPerBlock} + 20) * kPageBytes, stored.data(), stored.size()));
  ASSERT_EQ(Program(6 * NandChip::kPagesPerBlock + 21, Pattern(1)), 0xC0);
  EXPECT_TRUE(lines_.empty());
  ASSERT_EQ(Program(6 * NandChip::kPagesPerBlock + 19, Pattern(2)), 0xC0);
  EXPECT_EQ(lines_, std::vector<std::string>{"guest error: nand: program of page 19 of block 6 below its highest "
                                             "programmed page 21"});
}

TEST_F(NandChipTest, AnErasedBlockCostsNoDiskAgain) {
  // Measures the disk space really allocated, which the file size would not show for a sparse
  // file. EXPECT is used because ASSERT cannot return from a lambda that yields a value.
  const auto allocated = [this] {
    struct stat st {};
    EXPECT_EQ(stat((dir_ / "nand.img").c_str(), &st), 0);
    return st.st_blocks;
  };
  EXPECT_EQ(allocated(), 0);
  ASSERT_EQ(Program(3, Pattern(4)), 0xC0);
  // Flushing first matters because a file system may postpone allocating blocks for data that has
  // not been written out.
  ASSERT_TRUE(medium_->Flush());
  EXPECT_GT(allocated(), 0);
  ASSERT_EQ(Erase(0), 0xC0);
  ASSERT_TRUE(medium_->Flush());
  EXPECT_EQ(allocated(), 0);
  EXPECT_EQ(Read(3), Page(kPageBytes, 0xFF));
}

TEST_F(NandChipTest, FailingBlocksReportFailAndKeepTheirBytes) {
  const Page bytes = Pattern(3);
  // Programmed before the faults are set, so the failed erase below has contents to preserve.
  ASSERT_EQ(Program(7 * 64, bytes), 0xC0);
  hw_->faults().program_fails = {7};
  hw_->faults().erase_fails = {7};
  EXPECT_EQ(Program(7 * 64 + 1, bytes), 0xC1);
  EXPECT_EQ(Read(7 * 64 + 1), Page(kPageBytes, 0xFF));
  EXPECT_EQ(Erase(7), 0xC1);
  EXPECT_EQ(Read(7 * 64), bytes);
  // Success in block 8 also shows that the FAIL bit does not linger from the operation before.
  EXPECT_EQ(Program(8 * 64, bytes), 0xC0);  // other blocks work, and clear FAIL
  EXPECT_EQ(Erase(8), 0xC0);
  hw_->faults().never_ready = true;
  EXPECT_FALSE(chip().Ready());
  // Compared with 0xC0, bit 6 is missing while the chip stays busy; the status can still be read.
  EXPECT_EQ(Status(), 0x80);
}

TEST_F(NandChipTest, ReadFaultsChangeWhatIsReadNotWhatIsStored) {
  hw_->faults().bad_blocks = {9};
  // Each entry is page, byte, bit: bit 0 of byte 2047 turns 0xFF into 0xFE, and bit 7 of byte 3
  // turns it into 0x7F.
  hw_->faults().flips = {{20, 2047, 0}, {20, 3, 7}};
  Page marked = Page(kPageBytes, 0xFF);
  marked[2048] = 0x00;
  EXPECT_EQ(Read(9 * 64), marked);
  EXPECT_EQ(Read(9 * 64 + 1), Page(kPageBytes, 0xFF));  // only the first page carries the mark
  Page flipped = Page(kPageBytes, 0xFF);
  flipped[2047] = 0xFE;
  flipped[3] = 0x7F;
  EXPECT_EQ(Read(20), flipped);
  EXPECT_EQ(Read(20), flipped);  // on every read
  // With the faults gone the page reads erased again, which proves the flips never reached the
  // medium.
  hw_->faults() = {};
  EXPECT_EQ(Read(20), Page(kPageBytes, 0xFF));
}

TEST_F(NandChipTest, RandomFlipsHitEachCodeWordOfProgrammedPagesAndRepeat) {
  const Page bytes = Pattern(5);
  ASSERT_EQ(Program(100, bytes), 0xC0);
  hw_->faults().random_flips_per_chunk = 3;
  hw_->faults().random_seed = 42;
  // Resetting after the seed is set starts the flip sequence from it, so the later reset can
  // replay the first read.
  chip().Reset();
  const Page first = Read(100);
  const Page second = Read(100);
  const BchLayout layout = BchLayout::Default();
  for (const Page* read : {&first, &second}) {
    for (uint32_t k = 0; k < layout.chunks; ++k) {
      int flips = 0;
      // The 13 parity bytes count as part of the code word, so flips may fall there too.
      const uint32_t start = layout.CodeWordStart(k), end = start + layout.MessageBytes(k) + 13;
      // std::popcount accepts only unsigned types, and the XOR of two bytes is an int.
      for (uint32_t i = start; i < end; ++i) flips += std::popcount(static_cast<unsigned>((*read)[i] ^ bytes[i]));
      EXPECT_EQ(flips, 3) << "code word " << k;
    }
    // The 50 bytes after the last code word, 2110 to 2159, must come back without flips.
    for (uint32_t i = layout.CodedBytes(); i < kPageBytes; ++i) ASSERT_EQ((*read)[i], bytes[i]);
  }
  EXPECT_NE(first, second);  // new flips on every read
  chip().Reset();            // the same seed: the same flips again
  EXPECT_EQ(Read(100), first);
  EXPECT_EQ(Read(101), Page(kPageBytes, 0xFF));  // an erased page stays clean
}

TEST_F(NandChipTest, CyclesOutOfOrderAreGuestErrors) {
  struct Case {
    void (*run)(NandChip&);
    const char* line;
  };
  const Case cases[] = {
      {[](NandChip& c) { c.Command(0x42); }, "guest error: nand: unknown command 0x42"},
      {[](NandChip& c) { c.Command(0x30); }, "guest error: nand: command 0x30 without its set-up command and address bytes"},
      {[](NandChip& c) {
         c.Command(0x60);
         // One row byte is sent where an erase needs three, so the confirming 0xD0 must be
         // refused.
         c.Address(1);
         c.Command(0xD0);
       },
       "guest error: nand: command 0xd0 without its set-up command and address bytes"},
      {[](NandChip& c) { c.Address(1); }, "guest error: nand: address byte 0x01 where the command takes no more"},
      {[](NandChip& c) {
         uint8_t b = 0;
         c.WriteData(&b, 1);
       },
       "guest error: nand: data written outside a program (1 byte)"},
      {[](NandChip& c) {
         uint8_t b[2];
         c.ReadData(b, 2);
       },
       "guest error: nand: data read with nothing to output (2 bytes)"},
      {[](NandChip& c) {
         c.Command(0x00);
         // Two column bytes and then the row, low byte first: 0x00, 0x00, 0x10 make row 0x100000.
         for (uint8_t a : {0, 0, 0, 0, 0x10}) c.Address(a);
         c.Command(0x30);
       },
       "guest error: nand: read of row 0x100000, beyond the last page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    lines_.clear();
    // Resets the chip so a sequence left half done by the previous case cannot change this one;
    // the unfinished erase, for instance, would still be waiting for address bytes.
    chip().Command(0xFF);
    c.run(chip());
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
  }
}

// Each program and erase is one device write of the chip's counter.
TEST_F(NandChipTest, ARefusedWriteEndsWithFailAndLaterWritesWork) {
  const Page data = Pattern(3);
  DeviceWrites& writes = chip().writes();
  const uint64_t before = writes.count();
  writes.RefuseAt(before + 2);
  EXPECT_EQ(Program(5, data), 0xC0);
  EXPECT_EQ(Program(6, data), 0xC1);
  EXPECT_EQ(Erase(3), 0xC0);
  EXPECT_EQ(Program(7, data), 0xC0);
  EXPECT_EQ(writes.count(), before + 4);
  EXPECT_EQ(Read(5), data);
  EXPECT_EQ(Read(6), Page(kPageBytes, 0xFF));
  EXPECT_EQ(Read(7), data);
  EXPECT_FALSE(writes.powered_off());
}

// The power cut lands on the erase of a block whose erases fail: the cut is
// met first (the first half of the block erased, the handler run once) and
// nothing after it changes the chip.
TEST_F(NandChipTest, APowerCutOnAFailingEraseIsMetFirst) {
  const uint32_t block = 2, first = block * NandChip::kPagesPerBlock;
  const Page low = Pattern(4), high = Pattern(5), later = Pattern(6);
  ASSERT_EQ(Program(first + 1, low), 0xC0);
  ASSERT_EQ(Program(first + 40, high), 0xC0);
  hw_->faults().erase_fails = {block};
  EXPECT_EQ(Erase(block), 0xC1) << "an erase of the block fails";
  EXPECT_EQ(Read(first + 1), low);
  DeviceWrites& writes = chip().writes();
  int cuts = 0;
  writes.SetPowerCutHandler([&] { ++cuts; });
  writes.CutPowerAt(writes.count() + 1);
  EXPECT_EQ(Erase(block), 0xC1);
  EXPECT_EQ(cuts, 1);
  EXPECT_TRUE(writes.powered_off());
  EXPECT_EQ(Read(first + 1), Page(kPageBytes, 0xFF));
  EXPECT_EQ(Read(first + 40), high);
  EXPECT_EQ(Program(first + 50, later), 0xC1);
  EXPECT_EQ(Read(first + 50), Page(kPageBytes, 0xFF));
  EXPECT_EQ(cuts, 1);
  writes.Disarm();
  EXPECT_EQ(Program(first + 50, later), 0xC0) << "the power is back";
}

}  // namespace
}  // namespace nimbrel::sim
