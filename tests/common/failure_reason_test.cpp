/*
 * Checks how the record of a command's outcome is reset, filled, cut to size and shown to
 * observers. The tests start commands with the Begin calls, set reasons or results, and read the
 * record back through GetFailureRecord. The record belongs to the calling thread, but an observer
 * set on one thread is also called for commands on another. Tests that install an observer
 * therefore remove it before they end, or later tests would still call it.
 */
#include "src/common/failure_reason.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ce/windows.h"

namespace nimbrel {
namespace {

// Copies the text into a string, so that the comparisons below look at characters and not at
// pointers.
std::u16string Reason() { return GetFailureRecord()->reason; }

TEST(FailureReason, TheFirstReasonOfACommandIsKeptAndSetsTheLastError) {
  FailureReason_Begin(3);
  // The returned FALSE lets a caller refuse and give its reason in one return statement.
  EXPECT_FALSE(SetFailureReason(ERROR_BAD_FORMAT, u"SPL length %u above %u", 69633u, 69632u));
  EXPECT_FALSE(SetFailureReason(ERROR_WRITE_FAULT, u"a caller's later reason"));
  EXPECT_EQ(Reason(), u"SPL length 69633 above 69632");
  EXPECT_EQ(GetFailureRecord()->code, ERROR_BAD_FORMAT);
  EXPECT_EQ(GetFailureRecord()->commandIndex, 3u);
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);  // every refusal still sets the last error

  // A new command on the same thread must clear what the last one left: reason, code and section.
  FailureReason_Begin(4);
  EXPECT_EQ(GetFailureRecord()->scope, FailureScopeBatchCommand);
  EXPECT_EQ(Reason(), u"");
  EXPECT_EQ(GetFailureRecord()->code, 0u);
  EXPECT_EQ(GetFailureRecord()->section[0], 0);
}

TEST(FailureReason, FileOpenErrorsNameTheCause) {
  struct Case {
    DWORD error;
    std::u16string reason;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, u"the file does not exist"},
      {ERROR_PATH_NOT_FOUND, u"the file does not exist"},
      {ERROR_SHARING_VIOLATION, u"the file is in use"},
      {ERROR_ACCESS_DENIED, u"the file may not be opened (access denied)"},
      {ERROR_INVALID_NAME,
       u"the file cannot be opened (error 123): the name is not a valid module path: it does not start with \\ (as "
       u"\\USB HD\\IMAGES\\nk.bin)"},
  };
  // The first reason of a command is kept, so each case needs its own Begin; without it the second
  // case would still read the first one's text.
  for (const Case& c : cases) {
    FailureReason_Begin(0);
    EXPECT_FALSE(SetFileOpenFailureReason(c.error));
    EXPECT_EQ(Reason(), c.reason);
    EXPECT_EQ(GetFailureRecord()->code, c.error);
  }
}

// Texts longer than the record are cut, never written past it.
TEST(FailureReason, LongTextsAreCutToTheRecord) {
  FailureReason_Begin(0);
  // 600 characters are more than a field holds. The last place is for the terminator, so
  // kFailureTextChars - 1 characters remain, while the short format name stays whole.
  const std::u16string long_name(600, u'n');
  FailureReason_SetSubject(long_name.c_str(), u"raw", long_name.c_str());
  SetFailureReason(ERROR_BAD_FORMAT, u"%s", long_name.c_str());
  EXPECT_EQ(std::u16string(GetFailureRecord()->section), long_name.substr(0, kFailureTextChars - 1));
  EXPECT_EQ(std::u16string(GetFailureRecord()->format), u"raw");
  EXPECT_EQ(Reason(), long_name.substr(0, kFailureTextChars - 1));
}

// The end of a command reaches the observer on the thread that ran it,
// with the record as the command left it; a result is the last one set.
TEST(FailureReason, TheObserverSeesEachEndWithItsRecord) {
  struct Seen {
    DWORD scope;
    BOOL succeeded;
    std::u16string control;
    std::u16string result;
    std::u16string reason;
  };
  // Static because the observer is a lambda without captures and could not reach an ordinary
  // local. It outlives the test body, so it is cleared before use in case the test is repeated in
  // one process.
  static std::vector<Seen> seen;
  seen.clear();
  FailureReason_SetObserver([](const FailureRecord* record) {
    seen.push_back({record->scope, record->succeeded, record->control, record->result, record->reason});
  });
  FailureReason_Begin(0);
  SetCommandResult(u"first");
  EXPECT_TRUE(SetCommandResult(u"registry cleared (%u NAND blocks erased)", 2u));
  FailureReason_End(TRUE);
  std::thread worker([] {
    FailureReason_BeginDialogCommand(u"Update");
    SetFailureReason(ERROR_BAD_FORMAT, u"not a BIN image");
    FailureReason_End(FALSE);
  });
  // Joined before the next command starts, so the two threads never append to the vector at once
  // and the order of the entries is fixed.
  worker.join();
  FailureReason_BeginOpen();
  FailureReason_End(7);  // any non-zero is success
  FailureReason_SetObserver(nullptr);
  FailureReason_Begin(1);
  FailureReason_End(FALSE);  // no observer: nothing is told

  // Four commands ended but the last had no observer, so three entries are expected. ASSERT stops
  // the test here, before the indexes below could run past the end.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].scope, FailureScopeBatchCommand);
  EXPECT_EQ(seen[0].succeeded, TRUE);
  // The second result replaced the first, the opposite of reasons, where the first one stays.
  EXPECT_EQ(seen[0].result, u"registry cleared (2 NAND blocks erased)");
  EXPECT_EQ(seen[1].scope, FailureScopeDialogCommand);
  EXPECT_EQ(seen[1].succeeded, FALSE);
  EXPECT_EQ(seen[1].control, u"Update");
  EXPECT_EQ(seen[1].reason, u"not a BIN image");
  EXPECT_EQ(seen[1].result, u"");
  EXPECT_EQ(seen[2].scope, FailureScopeLibraryOpen);
  // The 7 given to FailureReason_End is stored as TRUE, not as 7.
  EXPECT_EQ(seen[2].succeeded, TRUE);
  // The record is marked as ended even though no observer was there to be told.
  EXPECT_TRUE(GetFailureRecord()->ended);
  EXPECT_EQ(GetFailureRecord()->result[0], 0) << "a new command forgets the result of the one before";
}

// The begin observer sees each start with the record already reset.
TEST(FailureReason, TheBeginObserverSeesEachStart) {
  static std::vector<std::pair<DWORD, std::u16string>> seen;
  seen.clear();
  FailureReason_Begin(0);
  // Leaves a reason behind on purpose: the empty text expected for the next command shows that the
  // reset comes before the observer is called.
  SetFailureReason(ERROR_BAD_FORMAT, u"before");
  FailureReason_SetBeginObserver([](const FailureRecord* record) { seen.emplace_back(record->scope, record->reason); });
  FailureReason_BeginOpen();
  FailureReason_Begin(2);
  FailureReason_BeginDialogCommand(u"Save");
  FailureReason_SetBeginObserver(nullptr);
  FailureReason_Begin(3);
  // Commands 0 and 3 are absent, as they began before the observer was set and after it was
  // removed.
  const std::vector<std::pair<DWORD, std::u16string>> expected = {
      {FailureScopeLibraryOpen, u""}, {FailureScopeBatchCommand, u""}, {FailureScopeDialogCommand, u""}};
  EXPECT_EQ(seen, expected);
}

// Guidance goes after the kept reason, cut at the field's end.
TEST(FailureReason, GuidanceFollowsTheReason) {
  FailureReason_Begin(0);
  SetFailureReason(ERROR_NOT_SUPPORTED, u"no format %s", u"zip");
  EXPECT_FALSE(AppendFailureReason(u"; section %s takes ", u"os"));
  AppendFailureReason(u"%s", u"bin");
  EXPECT_EQ(Reason(), u"no format zip; section os takes bin");
  EXPECT_EQ(GetFailureRecord()->code, ERROR_NOT_SUPPORTED);
  // The 35 characters already there plus 400 more exceed the field, so the added text is cut and
  // the earlier text stays whole.
  AppendFailureReason(u"%s", std::u16string(400, u'x').c_str());
  EXPECT_EQ(Reason().size(), kFailureTextChars - 1);
  EXPECT_EQ(Reason().substr(0, 35), u"no format zip; section os takes bin");
}

TEST(FailureReason, EachThreadKeepsItsOwnRecord) {
  FailureReason_Begin(0);
  SetFailureReason(ERROR_BAD_FORMAT, u"this thread's");
  std::thread other([] {
    // A thread that has begun no command sees an empty scope, although the main thread's command
    // is still under way.
    EXPECT_EQ(GetFailureRecord()->scope, FailureScopeNone);
    FailureReason_Begin(1);
    SetFailureReason(ERROR_BAD_FORMAT, u"the other thread's");
  });
  other.join();
  EXPECT_EQ(Reason(), u"this thread's");
}

}  // namespace
}  // namespace nimbrel
