/*
 * Checks where debug text ends up. NKDbgPrintfW formats UTF-16 text, and the DebugOutput installed
 * in CurrentServices() sends it to a log file, an in-memory capture and, once enabled, stderr. The
 * fixture installs a new sink for each test, and tests that look at stderr point fd 2 at a file
 * inside an inner block and read that file after the block ends. The threaded tests write from
 * several threads at once, then take the output apart line by line to show that no line was split.
 */
#include "host/debug_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "ce/kernel_api.h"
#include "host/services.h"
#include "host_test_support.h"
#include "src/imx7/nand_controller.h"

namespace nimbrel::host {
namespace {

using testing::ReadHostFile;
using testing::ServicesGuard;
using testing::TempDir;
using testing::WriteHostFile;

// Sends fd 2 to a file for the life of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    // Pushes out text already buffered for the old target before fd 2 changes, so it cannot land
    // in the file.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    FILE* file = std::fopen(path.c_str(), "w");
    EXPECT_NE(file, nullptr);
    ::dup2(::fileno(file), STDERR_FILENO);
    // Fd 2 now refers to the open file by itself, so closing the stream drops only the extra
    // descriptor.
    std::fclose(file);
  }
  // Puts the saved descriptor back on fd 2. The object therefore has to outlive every write that
  // the test wants in the file, including those of other threads.
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class DebugOutputTest : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so the sink exists by the time its address is
  // installed. The pointer leads into the fixture and is good for this one test.
  void SetUp() override { CurrentServices().debug = &debug_; }
  TempDir dir_;
  ServicesGuard services_guard_;
  DebugOutput debug_;
};

TEST_F(DebugOutputTest, TextReachesLogAndCaptureExactly) {
  const std::string log = dir_ / "debug.log";
  // Text already in the file shows that SetLogFile appends and does not truncate.
  WriteHostFile(log, "earlier session\n");
  ASSERT_EQ(debug_.SetLogFile(log), ERROR_SUCCESS);
  NKDbgPrintfW(u"WARNING: nimbrel: Unknown Command parameter: %c\n\r", u'x');
  NKDbgPrintfW(u"%s: section: %s, fileformat: %s\r\n", u"\u00C4 image", u"os", u"bin");
  NKDbgPrintfW(u"no newline ");
  EXPECT_EQ(ReadHostFile(log),
            "earlier session\n"
            "WARNING: nimbrel: Unknown Command parameter: x\n\r"
            "\xC3\x84 image: section: os, fileformat: bin\r\n"
            "no newline ");
  // The capture holds UTF-16, so the umlaut is one unit here but the two bytes C3 84 in the log.
  // The earlier session's text is not part of it.
  EXPECT_EQ(debug_.Captured(),
            u"WARNING: nimbrel: Unknown Command parameter: x\n\r"
            u"\u00C4 image: section: os, fileformat: bin\r\n"
            u"no newline ");
  debug_.ClearCaptured();
  EXPECT_EQ(debug_.Captured(), u"");
}

TEST_F(DebugOutputTest, StderrGetsTheSameBytesWhenEnabled) {
  const std::string err = dir_ / "stderr.txt";
  {
    StderrToFile redirect(err);
    // Stderr is still off here, so this text must be missing from the file.
    NKDbgPrintfW(u"hidden\r\n");
    debug_.EnableStderr(true);
    NKDbgPrintfW(u"shown %08x\r\n", 0x1234u);
    NKDbgPrintfW(u"\u00FC\xD800\n");  // an unpaired surrogate comes out as U+FFFD
  }
  EXPECT_EQ(ReadHostFile(err), "shown 00001234\r\n\xC3\xBC\xEF\xBF\xBD\n");
}

// A command that writes a line per page holds only its last lines for
// stderr; the log keeps every one.
TEST_F(DebugOutputTest, AHeldFailureShowsItsLastLinesAndSaysTheRestIsInTheLog) {
  const std::string err = dir_ / "stderr.txt";
  const std::string log = dir_ / "debug.log";
  ASSERT_EQ(debug_.SetLogFile(log), ERROR_SUCCESS);
  constexpr int kLines = 20000;  // 22 bytes a line: 440,000 bytes in all
  {
    StderrToFile redirect(err);
    debug_.EnableStderr(true);
    // Holding starts before the first line, so nothing reaches stderr until ReleaseHeld. That call
    // sits inside the block because its output must still go to the redirected fd 2.
    debug_.HoldStderr(true);
    for (int i = 0; i < kLines; ++i) NKDbgPrintfW(u"page %08d failed\r\n", i);
    debug_.ReleaseHeld();
  }
  const std::string shown = ReadHostFile(err);
  const std::string note = "(the earlier debug output of this command is in the log only)\r\n";
  ASSERT_EQ(shown.substr(0, note.size()), note);
  char last[32];
  std::snprintf(last, sizeof(last), "page %08d failed\r\n", kLines - 1);
  ASSERT_GE(shown.size(), std::strlen(last));
  EXPECT_EQ(shown.substr(shown.size() - std::strlen(last)), last);
  // Whole lines only, at most the bound, and the first line shown follows
  // the note at a line's start.
  EXPECT_LE(shown.size(), note.size() + 64 * 1024);
  // At 22 bytes a line, at most 2978 whole lines (65,516 bytes) fit in the 64 KiB bound. The floor
  // of half the bound catches a sink that keeps only a few lines.
  EXPECT_GE(shown.size(), note.size() + 32 * 1024);
  EXPECT_EQ(shown.substr(note.size(), 5), "page ");
  EXPECT_EQ(ReadHostFile(log).size(), size_t{kLines} * 22);
}

TEST_F(DebugOutputTest, WithoutASinkTextGoesToStderr) {
  CurrentServices().debug = nullptr;
  const std::string err = dir_ / "stderr.txt";
  {
    StderrToFile redirect(err);
    // Stderr was never enabled on debug_, yet the text must appear, because no sink is installed.
    // %S takes a narrow string in a wide format, hence the plain literal.
    NKDbgPrintfW(u"%S line %d\r\n", "fallback", 3);
  }
  EXPECT_EQ(ReadHostFile(err), "fallback line 3\r\n");
  EXPECT_EQ(debug_.Captured(), u"");
}

TEST_F(DebugOutputTest, CaptureCanBeTurnedOffAndLogClosed) {
  const std::string log = dir_ / "debug.log";
  ASSERT_EQ(debug_.SetLogFile(log), ERROR_SUCCESS);
  debug_.EnableCapture(false);
  NKDbgPrintfW(u"one\n");
  // After this call the log takes no more text. Capture is off as well, so "two" ends up in
  // neither place.
  ASSERT_EQ(debug_.SetLogFile(""), ERROR_SUCCESS);
  NKDbgPrintfW(u"two\n");
  EXPECT_EQ(debug_.Captured(), u"");
  EXPECT_EQ(ReadHostFile(log), "one\n");
  // The missing folder is not created; the call fails with the file code, not
  // ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(debug_.SetLogFile(dir_ / "missing/debug.log"), ERROR_FILE_NOT_FOUND);
}

TEST_F(DebugOutputTest, TheModulesOwnLogIsNeverALinkNorAFifo) {
  const std::string victim = (dir_ / "victim").string();
  WriteHostFile(victim, "precious");
  const std::string link = (dir_ / "debug.log").string();
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // Passing true makes the call refuse anything reached through a link; the same link is accepted
  // further down without it.
  EXPECT_EQ(debug_.SetLogFile(link, true), ERROR_ACCESS_DENIED);
  const std::string fifo = (dir_ / "fifo.log").string();
  // Opening a FIFO for writing can block while nobody reads it, so this case also shows that the
  // call returns.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(debug_.SetLogFile(fifo, true), ERROR_ACCESS_DENIED);
  // Both attempts were refused and no log is open, so this text must not reach the link's target.
  NKDbgPrintfW(u"lost\r\n");
  EXPECT_EQ(ReadHostFile(victim), "precious");
  // A log the user names may be reached through a link.
  EXPECT_EQ(debug_.SetLogFile(link), ERROR_SUCCESS);
  NKDbgPrintfW(u"kept\r\n");
  EXPECT_EQ(ReadHostFile(victim), "preciouskept\r\n");
}

TEST_F(DebugOutputTest, LongTextIsCutAtTheLimit) {
  // The limit counts UTF-16 units: the 100 extra ones are dropped, with no mark added to show the
  // cut.
  const std::u16string long_text(kDebugTextLimit + 100, u'z');
  NKDbgPrintfW(u"%s", long_text.c_str());
  EXPECT_EQ(debug_.Captured(), std::u16string(kDebugTextLimit, u'z'));
}

TEST_F(DebugOutputTest, LinesOfTwoThreadsNeverInterleave) {
  const std::string log = dir_ / "debug.log";
  ASSERT_EQ(debug_.SetLogFile(log), ERROR_SUCCESS);
  constexpr int kLines = 300;
  auto writer = [](const WCHAR* name) {
    for (int i = 0; i < kLines; ++i) {
      NKDbgPrintfW(u"%s line %04d: %s\r\n", name, i, u"a fairly long payload so the text takes time to go out");
    }
  };
  std::thread a(writer, u"alpha");
  std::thread b(writer, u"beta");
  a.join();
  b.join();

  std::set<std::string> expected;
  for (const char* name : {"alpha", "beta"}) {
    for (int i = 0; i < kLines; ++i) {
      char line[128];
      std::snprintf(line, sizeof line, "%s line %04d: a fairly long payload so the text takes time to go out", name,
                    i);
      expected.insert(line);
    }
  }
  std::set<std::string> seen;
  std::istringstream in(ReadHostFile(log));
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty());
    // getline removes the \n and leaves the \r, so a line without one at its end was cut or mixed
    // with another.
    ASSERT_EQ(line.back(), '\r') << line;
    line.pop_back();
    EXPECT_EQ(expected.count(line), 1u) << line;
    seen.insert(line);
  }
  // The lookup above catches damaged lines; comparing the sets also catches lines that never
  // arrived.
  EXPECT_EQ(seen, expected);
  // All the text is ASCII, so one UTF-16 unit in the capture matches one byte in the log.
  EXPECT_EQ(debug_.Captured().size(), ReadHostFile(log).size());
}

// The NAND driver's error lines (its prefix and message), the host's own
// lines and plain debug lines, from threads at once: each reaches the log
// and stderr whole, none split by another's.
TEST_F(DebugOutputTest, DriverErrorsAndHostLinesFromThreadsComeOutWhole) {
  const std::string log = dir_ / "debug.log";
  const std::string err = dir_ / "stderr.txt";
  ASSERT_EQ(debug_.SetLogFile(log), ERROR_SUCCESS);
  constexpr int kLines = 400;
  {
    StderrToFile redirect(err);
    debug_.EnableStderr(true);
    auto driver = [](int thread) {
      for (int i = 0; i < kLines; ++i) NandErrorAt(kCspnandSourcePath, 254, u"driver %d error %04d\r\n", thread, i);
    };
    auto host = [] {
      for (int i = 0; i < kLines; ++i) WriteHostLine("nimbrel: host line " + std::to_string(i) + "\n");
    };
    auto plain = [] {
      for (int i = 0; i < kLines; ++i) NKDbgPrintfW(u"plain line %04d\r\n", i);
    };
    std::thread threads[] = {std::thread(driver, 1), std::thread(driver, 2), std::thread(host), std::thread(plain)};
    for (std::thread& thread : threads) thread.join();
  }
  // Accepts a line only if it has one of the three known shapes. The %c after the number must read
  // the \r; host lines end in a bare \n, so for them a count of 1 means that nothing follows the
  // number. %d also reads the zero-padded numbers, so "0007" gives 7.
  auto whole = [](const std::string& line) {
    int a = 0, b = 0;
    char tail = 0;
    return (std::sscanf(line.c_str(), "ERROR: .\\src\\imx7\\cspnand line 254: driver %d error %d%c", &a, &b, &tail) ==
                3 &&
            tail == '\r' && line.back() == '\r') ||
           (std::sscanf(line.c_str(), "nimbrel: host line %d%c", &a, &tail) == 1) ||
           (std::sscanf(line.c_str(), "plain line %d%c", &a, &tail) == 2 && tail == '\r' && line.back() == '\r');
  };
  size_t driver_lines = 0;
  std::istringstream in_log(ReadHostFile(log));
  for (std::string line; std::getline(in_log, line);) {
    // Host lines belong on stderr only, so one found in the log is an error even when it is whole.
    EXPECT_TRUE(whole(line) && line.rfind("nimbrel: ", 0) != 0) << line;
    driver_lines += line.rfind("ERROR: ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(driver_lines, 2u * kLines);
  size_t lines = 0;
  std::istringstream in_err(ReadHostFile(err));
  for (std::string line; std::getline(in_err, line); ++lines) EXPECT_TRUE(whole(line)) << line;
  // Two driver threads, the host thread and the plain thread write 400 lines each, 1600 in all.
  EXPECT_EQ(lines, 4u * kLines);
}

}  // namespace
}  // namespace nimbrel::host
