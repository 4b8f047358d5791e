#include "src/common/failure_reason.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ce/windows.h"

namespace nimbrel {
namespace {

std::u16string Reason() { return GetFailureRecord()->reason; }

TEST(FailureReason, TheFirstReasonOfACommandIsKeptAndSetsTheLastError) {
  FailureReason_Begin(3);
  EXPECT_FALSE(SetFailureReason(ERROR_BAD_FORMAT, u"SPL length %u above %u", 69633u, 69632u));
  EXPECT_FALSE(SetFailureReason(ERROR_WRITE_FAULT, u"a caller's later reason"));
  EXPECT_EQ(Reason(), u"SPL length 69633 above 69632");
  EXPECT_EQ(GetFailureRecord()->code, ERROR_BAD_FORMAT);
  EXPECT_EQ(GetFailureRecord()->commandIndex, 3u);
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);  // every refusal still sets the last error

  FailureReason_Begin(4);
  EXPECT_TRUE(GetFailureRecord()->begun);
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
      {ERROR_INVALID_NAME, u"the file cannot be opened (error 123)"},
  };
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
  const std::u16string long_name(600, u'n');
  FailureReason_SetSubject(long_name.c_str(), u"raw", long_name.c_str());
  SetFailureReason(ERROR_BAD_FORMAT, u"%s", long_name.c_str());
  EXPECT_EQ(std::u16string(GetFailureRecord()->section), long_name.substr(0, kFailureTextChars - 1));
  EXPECT_EQ(std::u16string(GetFailureRecord()->format), u"raw");
  EXPECT_EQ(Reason(), long_name.substr(0, kFailureTextChars - 1));
}

TEST(FailureReason, EachThreadKeepsItsOwnRecord) {
  FailureReason_Begin(0);
  SetFailureReason(ERROR_BAD_FORMAT, u"this thread's");
  std::thread other([] {
    EXPECT_FALSE(GetFailureRecord()->begun);
    FailureReason_Begin(1);
    SetFailureReason(ERROR_BAD_FORMAT, u"the other thread's");
  });
  other.join();
  EXPECT_EQ(Reason(), u"this thread's");
}

}  // namespace
}  // namespace nimbrel
