// Calendar time and its formatting with date and time pictures.
#pragma once

#include "ce/storage_api.h"
#include "ce/types.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

using LCID = DWORD;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr DWORD TIME_FORCE24HOURFORMAT = 0x08;

// Splits a FILETIME into calendar fields, without any time-zone change.
// FALSE (ERROR_INVALID_PARAMETER) for a time past the year 30827.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

// Formats the date of `time` with `picture` (d dd M MM yy yyyy and text in
// single quotes; other characters are copied). Returns the characters written
// including the terminator; with `chars` 0, the count needed. 0 on failure
// (ERROR_INSUFFICIENT_BUFFER when `out` is too small). Pictures are required:
// the system default locale has no named formats here.
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out, int chars);
// The same for the time (h hh H HH m mm s ss, quoted text);
// TIME_FORCE24HOURFORMAT makes h and hh count the hours 0 to 23.
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out, int chars);
