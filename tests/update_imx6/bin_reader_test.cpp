// The BIN reader loop over a sink that records every window, with a small
// window so that the cases stay readable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bin_image_builder.h"
#include "imx6_handler_fixture.h"
#include "src/common/failure_reason.h"
#include "src/update_imx6/imx6_bin_reader.h"

namespace nimbrel::testing {
namespace {

// Builds small BIN images in memory, stores each as a file in the simulated module, runs the
// reader over it and compares what the sink collected with bytes worked out in the test. Run ties
// the steps together: it opens the file, lets BinCheckImage approve it and fill the header, then
// lets BinWriteWindows cut the records into 512-byte windows for the sink. The check and the loop
// share one file handle and its position, so their order matters. The sink belongs to the fixture,
// so a test that runs several images clears it between runs.
constexpr DWORD kW = 512;
constexpr DWORD kStart = 0x80200000;

struct SunkWindow {
  DWORD offset;
  std::vector<uint8_t> bytes;
};

struct RecordingSink {
  std::vector<SunkWindow> windows;
  size_t failAt = SIZE_MAX;  // the sink call that fails
};

// The window is copied because the loop gets a single buffer and fills it again for the next
// window. The number of stored windows serves as the call number, counted from 0: with failAt at 1
// the first call is stored and the second fails without storing anything.
BOOL RecordWindow(void* context, const BYTE* window, DWORD imageOffset) {
  auto* sink = static_cast<RecordingSink*>(context);
  if (sink->windows.size() == sink->failAt) return FALSE;
  sink->windows.push_back({imageOffset, std::vector<uint8_t>(window, window + kW)});
  return TRUE;
}

class BinReaderTest : public ::testing::Test {
 protected:
  // Members are destroyed after this body has run, so module_ still exists while the handle is
  // being closed.
  ~BinReaderTest() override { CloseFile(); }

  BinWindowWriter Writer(DWORD lengthLimit = 16 * kW, DWORD areaBytes = 16 * kW, BYTE fill = 0x00,
                         bool dropEmptyLastWindow = false) {
    return {kW, lengthLimit, areaBytes, fill, RecordWindow, &sink_, RecordProgress, dropEmptyLastWindow};
  }
  HANDLE OpenImage(const std::vector<uint8_t>& image) {
    CloseFile();
    module_.PutFile("nk.bin", image);
    file_ = CreateFileW(Imx6Module::ModulePath("nk.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file_, INVALID_HANDLE_VALUE);
    return file_;
  }
  void CloseFile() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  // BinCheckImage, then the loop when the check passed.
  BOOL Run(const std::vector<uint8_t>& image, const BinWindowWriter& writer) {
    HANDLE file = OpenImage(image);
    BinImageHeader header = {};
    if (!BinCheckImage(file, writer, &header)) return FALSE;
    std::vector<BYTE> window(kW, 0xEE);
    const size_t before = sink_.windows.size();
    const BOOL ok = BinWriteWindows(file, writer, header, window.data());
    // The check foretells the windows the loop writes.
    if (ok) {
      EXPECT_EQ(sink_.windows.size() - before, header.windows);
    }
    return ok;
  }
  // The image as the sink received it, window after window.
  std::vector<uint8_t> Flat() const {
    std::vector<uint8_t> flat;
    for (size_t i = 0; i < sink_.windows.size(); ++i) {
      EXPECT_EQ(sink_.windows[i].offset, i * kW) << "window " << i;
      flat.insert(flat.end(), sink_.windows[i].bytes.begin(), sink_.windows[i].bytes.end());
    }
    return flat;
  }

  Imx6Module module_{false};
  RecordingSink sink_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(BinReaderTest, OneShortRecordIsOneWindowFlushedByTheEndRecord) {
  const auto data = Pattern(100, 1);
  // 100 bytes do not fill a window of 512, so nothing is sent until the end record is read; the
  // other 412 bytes are fill.
  ASSERT_TRUE(Run(BuildBinImage(kStart, 100, {{kStart, data}}), Writer()));
  std::vector<uint8_t> expected(kW, 0);
  std::memcpy(expected.data(), data.data(), data.size());
  EXPECT_EQ(Flat(), expected);
  // W of 100 is past the end: the position is the bar's end.
  EXPECT_EQ(RecordedProgress(), std::vector<DWORD>({65535}));
}

TEST_F(BinReaderTest, RecordOfThreeWindowsIsThreeWindowsAndProgressPerWindow) {
  const auto data = Pattern(3 * kW, 2);
  ASSERT_TRUE(Run(BuildBinImage(kStart, 3 * kW, {{kStart, data}}), Writer()));
  // The end record, read after the third window, flushes a fourth, empty one.
  std::vector<uint8_t> expected = data;
  expected.resize(4 * kW, 0);
  EXPECT_EQ(Flat(), expected);
  // Each value is the position times 65535 over the image length: 512 of 1536 gives 21845, 1024
  // gives 43690 and 1536 gives 65535. The fourth window ends at 2048, past the length, so its
  // value stays at 65535.
  EXPECT_EQ(RecordedProgress(), std::vector<DWORD>({21845, 43690, 65535, 65535}));
}

TEST_F(BinReaderTest, GapsAndWindowsInsideAGapAreZero) {
  // A record spanning the boundary of windows 0 and 1, then one starting two
  // windows beyond the end of the first, in the middle of window 4.
  const auto first = Pattern(300, 3);
  const auto second = Pattern(40, 4);
  // This is image offset 412, so 100 bytes land in window 0 and 200 in window 1. The second record
  // starts at offset 2065, which leaves windows 2 and 3 without data, yet both must be sent.
  const DWORD firstAt = kStart + kW - 100;
  const DWORD secondAt = kStart + 4 * kW + 17;
  ASSERT_TRUE(Run(BuildBinImage(kStart, 5 * kW, {{firstAt, first}, {secondAt, second}}), Writer()));
  std::vector<uint8_t> expected(5 * kW, 0);
  std::memcpy(expected.data() + (firstAt - kStart), first.data(), first.size());
  std::memcpy(expected.data() + (secondAt - kStart), second.data(), second.size());
  EXPECT_EQ(Flat(), expected);
}

TEST_F(BinReaderTest, UncoveredBytesHoldTheWritersFillByte) {
  const auto data = Pattern(10, 5);
  // The record starts at offset 517, so window 0 consists of fill alone and window 1 has fill on
  // both sides of the data.
  ASSERT_TRUE(Run(BuildBinImage(kStart, 2 * kW, {{kStart + kW + 5, data}}), Writer(16 * kW, 16 * kW, 0xFF)));
  std::vector<uint8_t> expected(2 * kW, 0xFF);
  std::memcpy(expected.data() + kW + 5, data.data(), data.size());
  EXPECT_EQ(Flat(), expected);
}

TEST_F(BinReaderTest, RecordsSharingAWindowAndEndingOnItsBoundary) {
  const auto a = Pattern(kW / 2, 6);
  const auto b = Pattern(kW / 2, 7);
  ASSERT_TRUE(Run(BuildBinImage(kStart, kW, {{kStart, a}, {kStart + kW / 2, b}}), Writer()));
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  // The second record completes window 0 exactly, which sends it; the end record then sends window
  // 1 with nothing but fill.
  expected.resize(2 * kW, 0);
  EXPECT_EQ(Flat(), expected);
}

// Records placed back into bytes already stored, and records that end too
// near the window's end for a header to follow in the same read: the later
// record's bytes win and nothing else of the window changes.
TEST_F(BinReaderTest, OverlappingRecordsAndRecordsEndingNearTheWindowEnd) {
  struct Case {
    const char* what;
    std::vector<std::pair<DWORD, DWORD>> records;  // image offset, length
  };
  // A record header takes 12 bytes. With 11 left in the window it cannot fit, with 12 it fits
  // exactly and with 13 one byte is left over, so the three cases stand on both sides of that
  // edge.
  const std::vector<Case> cases = {
      {"second record inside the first", {{0, 300}, {100, 50}, {300, 20}}},
      {"second record ending where the first does", {{0, 300}, {250, 50}, {400, 8}}},
      {"record ending 11 bytes before the window end", {{0, kW - 11}, {kW - 11, 30}}},
      {"record ending 12 bytes before the window end", {{0, kW - 12}, {kW - 12, 30}}},
      {"record ending 13 bytes before the window end", {{0, kW - 13}, {kW - 13, 30}}},
      {"records of one byte", {{0, 1}, {1, 1}, {5, 1}, {kW - 1, 1}, {kW, 1}}},
  };
  unsigned seed = 20;
  for (const Case& c : cases) {
    sink_.windows.clear();
    std::vector<BinRecordInput> records;
    std::vector<uint8_t> expected(3 * kW, 0);
    for (const auto& [offset, length] : c.records) {
      // Each record gets its own seed, so that in an overlap the bytes tell which record wrote
      // them. Copying in file order makes the later record win in the expected image too.
      records.push_back({kStart + offset, Pattern(length, seed++)});
      std::memcpy(expected.data() + offset, records.back().data.data(), length);
    }
    ASSERT_TRUE(Run(BuildBinImage(kStart, 2 * kW, records), Writer())) << c.what;
    std::vector<uint8_t> flat = Flat();
    // The expected image was made three windows long to have room for every case, while the cases
    // end in window 0 or 1; it is cut to what arrived before comparing.
    expected.resize(flat.size());
    EXPECT_EQ(flat, expected) << c.what;
  }
}

// A writer that drops the last window when it holds no record byte: an
// image ending on a window's end takes only its own windows; the window of
// a gap before a later record is still written.
TEST_F(BinReaderTest, DroppedEmptyLastWindow) {
  struct Case {
    const char* what;
    std::vector<std::pair<DWORD, DWORD>> records;  // image offset, length
    size_t windows;                                // with the drop; one more without it
  };
  const std::vector<Case> cases = {
      {"one record of three windows", {{0, 3 * kW}}, 3},
      {"two records, the second ending on a window's end", {{0, 100}, {kW / 2, kW / 2}}, 1},
      {"a gap window before a record ending on its window's end", {{0, 10}, {2 * kW, kW}}, 3},
      {"a record ending one byte before a window's end", {{0, 2 * kW - 1}}, 2},
      {"a record ending one byte past a window's end", {{0, kW + 1}}, 2},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    std::vector<BinRecordInput> records;
    std::vector<uint8_t> expected(4 * kW, 0xFF);
    for (const auto& [offset, length] : c.records) {
      records.push_back({kStart + offset, Pattern(length, seed++)});
      std::memcpy(expected.data() + offset, records.back().data.data(), length);
    }
    const bool endsOnABoundary = (c.records.back().first + c.records.back().second) % kW == 0;
    for (bool drop : {true, false}) {
      sink_.windows.clear();
      ASSERT_TRUE(Run(BuildBinImage(kStart, 3 * kW, records), Writer(16 * kW, 16 * kW, 0xFF, drop))) << c.what;
      const size_t windows = c.windows + (!drop && endsOnABoundary ? 1 : 0);
      std::vector<uint8_t> want(expected.begin(), expected.begin() + windows * kW);
      EXPECT_EQ(Flat(), want) << c.what << (drop ? " (dropped)" : " (kept)");
    }
  }
}

// The area's last window is the last one written: a record ending on the
// area's end is accepted when the empty window behind it is dropped.
TEST_F(BinReaderTest, RecordEndingOnTheAreasEndFitsWhenTheEmptyWindowIsDropped) {
  const auto data = Pattern(kW, 5);
  const auto image = BuildBinImage(kStart, 16 * kW, {{kStart + 15 * kW, data}});
  ASSERT_TRUE(Run(image, Writer(16 * kW, 16 * kW, 0xFF, true)));
  ASSERT_EQ(sink_.windows.size(), 16u);
  EXPECT_EQ(sink_.windows.back().bytes, data);
  sink_.windows.clear();
  EXPECT_FALSE(Run(image, Writer(16 * kW, 16 * kW, 0xFF, false)));
  EXPECT_TRUE(sink_.windows.empty());
}

TEST_F(BinReaderTest, ImageStartOfZeroTakesARecordAtAddressZeroWithAChecksum) {
  const auto data = Pattern(20, 8);
  // An end record has address 0 and checksum 0. The nonzero checksum is what marks this one as
  // data although its address is 0 as well.
  ASSERT_TRUE(Run(BuildBinImage(0, 20, {{0, data, 0x1234}}), Writer()));
  std::vector<uint8_t> expected(kW, 0);
  std::memcpy(expected.data(), data.data(), data.size());
  EXPECT_EQ(Flat(), expected);
}

TEST_F(BinReaderTest, ImageAtTheTopOfTheAddressSpaceRunsPast4GiB) {
  // This is 512 bytes below 4 GiB, so the second window's addresses would wrap to 0 in 32 bits.
  // The offsets from the image start stay small, 0 and 512, and the image is accepted.
  const DWORD start = 0xFFFFFE00;
  const auto data = Pattern(2 * kW, 4);
  ASSERT_TRUE(Run(BuildBinImage(start, 2 * kW, {{start, data}}), Writer()));
  std::vector<uint8_t> expected = data;
  expected.resize(3 * kW, 0);
  EXPECT_EQ(Flat(), expected);
}

TEST_F(BinReaderTest, ImageLengthLimitIsAcceptedAndOneAboveRefused) {
  EXPECT_TRUE(Run(BuildBinImage(kStart, 4 * kW, {{kStart, Pattern(8, 9)}}), Writer(4 * kW)));
  sink_.windows.clear();
  EXPECT_FALSE(Run(BuildBinImage(kStart, 4 * kW + 1, {{kStart, Pattern(8, 9)}}), Writer(4 * kW)));
  EXPECT_TRUE(sink_.windows.empty());
}

// Files the check refuses: the loop never runs, the sink sees nothing.
struct BadImage {
  const char* what;
  std::vector<uint8_t> bytes;
};

// The bytes are taken by value, so one good image can serve several cases. cut must not exceed the
// size, or the subtraction wraps.
std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t cut) {
  bytes.resize(bytes.size() - cut);
  return bytes;
}

std::vector<uint8_t> WithByte(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

TEST_F(BinReaderTest, MalformedFilesFailBeforeAnyWindow) {
  const auto good = BuildBinImage(kStart, 2 * kW, {{kStart, Pattern(kW + 10, 1)}});
  // The good image is a 15-byte file header, a 12-byte record header, 522 data bytes and a 12-byte
  // end record. Cutting 4 bytes damages the end record; cutting 13 removes it and the last data
  // byte. The area ends at offset 8192: the record at 15 * 512 + 500 with 13 bytes ends at 8193,
  // one too far.
  const std::vector<BadImage> cases = {
      {"carriage return in the sync bytes", WithByte(good, 6, '\r')},
      {"fewer than 15 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 14)},
      {"image length 0", BuildBinImage(kStart, 0, {{kStart, Pattern(8, 1)}})},
      {"no end record", BuildBinImage(kStart, kW, {{kStart, Pattern(8, 1)}}, false)},
      {"end record cut short", Truncated(good, 4)},
      {"record data cut short", Truncated(good, 13)},
      {"record header cut short", Truncated(BuildBinImage(kStart, kW, {{kStart, Pattern(8, 1)}}, false), 1)},
      {"record below the image start", BuildBinImage(kStart, kW, {{kStart - 1, Pattern(8, 1)}})},
      {"record below the current window",
       BuildBinImage(kStart, 3 * kW, {{kStart, Pattern(kW + 8, 1)}, {kStart + 100, Pattern(8, 2)}})},
      {"record beyond the area", BuildBinImage(kStart, kW, {{kStart + 16 * kW, Pattern(8, 1)}})},
      {"record reaching past the area", BuildBinImage(kStart, kW, {{kStart + 15 * kW + 500, Pattern(13, 1)}})},
      // Its end closes the last window; the end record would flush one more.
      {"record ending on the area's end", BuildBinImage(kStart, kW, {{kStart + 15 * kW, Pattern(kW, 1)}})},
      {"record reaching past 4 GiB of addresses", BuildBinImage(kStart, kW, {{0xFFFFFFF8u, Pattern(16, 1)}})},
  };
  for (const BadImage& bad : cases) {
    sink_.windows.clear();
    EXPECT_FALSE(Run(bad.bytes, Writer())) << bad.what;
    EXPECT_TRUE(sink_.windows.empty()) << bad.what;
  }
}

TEST_F(BinReaderTest, LastWindowOfTheAreaIsAccepted) {
  const auto data = Pattern(kW - 1, 3);
  // The image declares a length of 512, yet its record at offset 7680 is accepted: the area bounds
  // the records, not the declared length. It ends at 8191, one byte short of the area's end, so
  // the end record flushes window 15 and no window follows.
  ASSERT_TRUE(Run(BuildBinImage(kStart, kW, {{kStart + 15 * kW, data}}), Writer()));
  ASSERT_EQ(sink_.windows.size(), 16u);
  EXPECT_EQ(sink_.windows.back().offset, 15 * kW);
  EXPECT_EQ(0, std::memcmp(sink_.windows.back().bytes.data(), data.data(), data.size()));
}

// An area that ends inside a window, as the eMMC areas end before their
// descriptor sector: a record may end on the area's end, and the window
// holding it is passed on (the sink cuts it); a byte further is refused.
TEST_F(BinReaderTest, AnAreaEndingInsideAWindowBoundsTheRecordsNotTheWindows) {
  const DWORD area = 15 * kW + 256;
  ASSERT_TRUE(Run(BuildBinImage(kStart, kW, {{kStart + 15 * kW, Pattern(256, 1)}}), Writer(16 * kW, area)));
  ASSERT_EQ(sink_.windows.size(), 16u);
  EXPECT_EQ(sink_.windows.back().offset, 15 * kW);
  const std::vector<BadImage> cases = {
      {"record one byte past the area", BuildBinImage(kStart, kW, {{kStart + 15 * kW, Pattern(257, 1)}})},
      {"record at the area's end", BuildBinImage(kStart, kW, {{kStart + area, Pattern(1, 1)}})},
      {"second record past the area",
       BuildBinImage(kStart, kW, {{kStart, Pattern(8, 1)}, {kStart + area - 4, Pattern(8, 2)}})},
  };
  for (const BadImage& bad : cases) {
    sink_.windows.clear();
    FailureReason_Begin(0);
    EXPECT_FALSE(Run(bad.bytes, Writer(16 * kW, area))) << bad.what;
    EXPECT_TRUE(sink_.windows.empty()) << bad.what;
    EXPECT_EQ(std::u16string(GetFailureRecord()->reason), u"BIN record outside the OS area (it ends past its 7936 bytes)")
        << bad.what;
  }
}

TEST_F(BinReaderTest, CheckLeavesTheFileAtTheFirstRecord) {
  HANDLE file = OpenImage(BuildBinImage(kStart, kW, {{kStart, Pattern(8, 1)}}));
  BinImageHeader header = {};
  ASSERT_TRUE(BinCheckImage(file, Writer(), &header));
  EXPECT_EQ(header.imageStart, kStart);
  EXPECT_EQ(header.imageLength, kW);
  // Moving by 0 from the current position only reports it. The check has read on to the end record
  // by then, so it must come back here, because BinWriteWindows starts reading wherever the handle
  // stands.
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), kBinHeaderBytes);
}

TEST_F(BinReaderTest, SinkFailureStopsTheLoop) {
  sink_.failAt = 1;
  EXPECT_FALSE(Run(BuildBinImage(kStart, 3 * kW, {{kStart, Pattern(3 * kW, 1)}}), Writer()));
  EXPECT_EQ(sink_.windows.size(), 1u);
  // The one progress value belongs to the stored window; a window the sink refused is not
  // reported.
  EXPECT_EQ(RecordedProgress().size(), 1u);
}

// The loop on its own keeps its buffer and the area safe from a file the
// check was not run on.
TEST_F(BinReaderTest, LoopWithoutTheCheckRefusesRecordsItCannotPlace) {
  const std::vector<BadImage> cases = {
      {"record below the current window",
       BuildBinImage(kStart, 3 * kW, {{kStart, Pattern(kW + 8, 1)}, {kStart + 100, Pattern(8, 2)}})},
      {"record beyond the area", BuildBinImage(kStart, kW, {{kStart + 17 * kW, Pattern(8, 1)}})},
      {"record data cut short", Truncated(BuildBinImage(kStart, kW, {{kStart, Pattern(300, 1)}}), 20)},
  };
  for (const BadImage& bad : cases) {
    sink_.windows.clear();
    HANDLE file = OpenImage(bad.bytes);
    ASSERT_EQ(SetFilePointer(file, kBinHeaderBytes, nullptr, FILE_BEGIN), kBinHeaderBytes);
    std::vector<BYTE> window(kW);
    const BinImageHeader header = {kStart, kW, 1};
    EXPECT_FALSE(BinWriteWindows(file, Writer(), header, window.data())) << bad.what;
    for (const SunkWindow& sunk : sink_.windows) EXPECT_LT(sunk.offset, 16 * kW) << bad.what;
  }
}

}  // namespace
}  // namespace nimbrel::testing
