/*
 * Checks the conversion of 64-bit tick counts to calendar fields, and the date and time text made
 * from picture strings. Both work on SYSTEMTIME; the formatters return a character count that
 * includes the terminating zero, or 0 with a last error.
 */
#include <gtest/gtest.h>

#include <string>

#include "ce/windows.h"

namespace {

SYSTEMTIME FromTicks(uint64_t ticks) {
  // FILETIME holds the low half first; the cast drops the upper 32 bits.
  const FILETIME time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME out = {};
  EXPECT_TRUE(FileTimeToSystemTime(&time, &out));
  return out;
}

TEST(CeTime, FileTimesSplitIntoCalendarFields) {
  struct Case {
    uint64_t unixSeconds;
    WORD year, month, day, dayOfWeek, hour, minute, second;
  } cases[] = {
      {0, 1970, 1, 1, 4, 0, 0, 0},
      {951782400, 2000, 2, 29, 2, 0, 0, 0},  // leap day of a 400-year leap year
      {1490105109, 2017, 3, 21, 2, 14, 5, 9},
      {4107542399, 2100, 2, 28, 0, 23, 59, 59},  // 2100 is no leap year
  };
  for (const Case& c : cases) {
    // 11644473600 is the number of seconds from 1601 to 1970, and a second has 10,000,000 ticks of
    // 100 ns. The extra 1234567 ticks are 123.4567 ms, which must be cut to 123.
    const SYSTEMTIME t = FromTicks((c.unixSeconds + 11644473600ull) * 10'000'000ull + 1234567);
    EXPECT_EQ(t.wYear, c.year) << c.unixSeconds;
    EXPECT_EQ(t.wMonth, c.month) << c.unixSeconds;
    EXPECT_EQ(t.wDay, c.day) << c.unixSeconds;
    EXPECT_EQ(t.wDayOfWeek, c.dayOfWeek) << c.unixSeconds;
    EXPECT_EQ(t.wHour, c.hour);
    EXPECT_EQ(t.wMinute, c.minute);
    EXPECT_EQ(t.wSecond, c.second);
    EXPECT_EQ(t.wMilliseconds, 123);
  }
  const SYSTEMTIME first = FromTicks(0);
  EXPECT_EQ(first.wYear, 1601);
  EXPECT_EQ(first.wDayOfWeek, 1);  // a Monday
}

TEST(CeTime, PicturesFormatDatesAndTimes) {
  // The third field is the weekday, 2 for Tuesday, and the day of the month follows it.
  const SYSTEMTIME t = {2017, 3, 2, 21, 14, 5, 9, 0};
  WCHAR out[64] = {};
  EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &t, u"yyyy-MM-dd", out, 64), 11);
  EXPECT_EQ(std::u16string(out), u"2017-03-21");
  EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &t, u"ddd d MMM yy 'on' dddd", out, 64), 25);
  EXPECT_EQ(std::u16string(out), u"Tue 21 Mar 17 on Tuesday");
  EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, TIME_FORCE24HOURFORMAT, &t, u"hh':'mm':'ss", out, 64), 9);
  EXPECT_EQ(std::u16string(out), u"14:05:09");
  // Without the 24-hour flag 14 becomes 2, and a doubled quote stands for one literal quote.
  EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &t, u"h:mm tt ''x''", out, 64), 12);
  EXPECT_EQ(std::u16string(out), u"2:05 PM 'x'");
  EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &t, u"hh:mm", nullptr, 0), 6);  // count only
  // Five characters and the terminator need 6 places, so 5 must fail.
  EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &t, u"hh:mm", out, 5), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
