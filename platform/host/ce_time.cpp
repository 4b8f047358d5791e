// Calendar conversion and picture formatting of dates and times. The system
// default locale is the only one: day and month names are English.
#include <cstdint>
#include <string>

#include "ce/base_api.h"
#include "ce/time_api.h"

namespace {

// FILETIME counts in units of 100 nanoseconds.
constexpr uint64_t kTicksPerSecond = 10'000'000;
// The 369 years from 1601 to 1969 have 89 leap days: 369 * 365 + 89 = 134774.
constexpr int64_t kDaysFrom1601To1970 = 134774;
// FileTimeToSystemTime refuses later years, which also keeps its cast of the year to WORD from
// truncating.
constexpr WORD kLastYear = 30827;

// Gregorian date of a day count from 1970-01-01 (era arithmetic, valid for
// every day this conversion can meet).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  // Moves the origin to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths do not depend on the year. For day 0 the sum is 719468, giving era 4, dayOfEra 135080,
  // yearOfEra 369, dayOfYear 306 and shiftedMonth 10, which is 1 January; January belongs to the
  // next civil year, so the year is 369 + 1600 + 1 = 1970.
  days += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative values makes the division
  // round down instead of towards zero.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  *month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// `width` is a minimum and nothing is cut: 7 with width 2 gives "07", 12 with width 1 gives "12".
std::u16string Number(unsigned value, unsigned width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return std::u16string(digits.begin(), digits.end());
}

// The abbreviation is the first three letters. Copying char by char into UTF-16 is right only
// while the names are ASCII.
std::u16string Name(const char* name, bool abbreviated) {
  std::string text = abbreviated ? std::string(name, 3) : std::string(name);
  return std::u16string(text.begin(), text.end());
}

// One field of a picture: a run of `count` letters `letter`. Returns false
// for a letter that is not a field of this kind of picture.
bool DateField(const SYSTEMTIME& t, char16_t letter, size_t count, std::u16string* out) {
  switch (letter) {
    case u'd':
      // One or two letters give the number, three the short name, four or more the full name;
      // months follow the same rule. The modulo keeps the index in the table, because ValidTime
      // does not check wDayOfWeek.
      if (count <= 2) {
        *out += Number(t.wDay, static_cast<unsigned>(count));
      } else {
        *out += Name(kDayNames[t.wDayOfWeek % 7], count == 3);
      }
      return true;
    case u'M':
      if (count <= 2) {
        *out += Number(t.wMonth, static_cast<unsigned>(count));
      } else {
        *out += Name(kMonthNames[(t.wMonth + 11) % 12], count == 3);
      }
      return true;
    case u'y':
      // For 2005, "y" gives "5", "yy" gives "05", and three or more letters give "2005".
      if (count <= 2) {
        *out += Number(t.wYear % 100, static_cast<unsigned>(count));
      } else {
        *out += Number(t.wYear, 4);
      }
      return true;
    default:
      return false;
  }
}

bool TimeField(const SYSTEMTIME& t, DWORD flags, char16_t letter, size_t count, std::u16string* out) {
  const unsigned width = count >= 2 ? 2 : 1;
  switch (letter) {
    case u'h': {
      unsigned hour = t.wHour;
      // On the 12-hour clock 0 and 12 both show as 12, and 13 shows as 1. With the 24-hour flag,
      // "h" prints the same hour as "H".
      if ((flags & TIME_FORCE24HOURFORMAT) == 0) hour = hour % 12 == 0 ? 12 : hour % 12;
      *out += Number(hour, width);
      return true;
    }
    case u'H':
      *out += Number(t.wHour, width);
      return true;
    case u'm':
      *out += Number(t.wMinute, width);
      return true;
    case u's':
      *out += Number(t.wSecond, width);
      return true;
    case u't':
      // Under the 24-hour flag the marker prints nothing but still counts as handled; otherwise
      // FormatPicture would copy the letter "t" into the text.
      if ((flags & TIME_FORCE24HOURFORMAT) == 0) *out += count >= 2 ? (t.wHour < 12 ? u"AM" : u"PM") : (t.wHour < 12 ? u"A" : u"P");
      return true;
    default:
      return false;
  }
}

// Builds the whole text first, then measures it, so a size query (chars == 0) and a real call
// agree. The returned count includes the NUL, and a buffer that is too small is left unwritten.
template <typename FieldFn>
int FormatPicture(LPCWSTR picture, LPWSTR out, int chars, FieldFn field) {
  if (picture == nullptr || chars < 0 || (chars > 0 && out == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string text;
  for (const char16_t* p = picture; *p != 0;) {
    // A doubled quote stands for one quote, inside or outside quoted text, so it must be tested
    // before the single quote: "h 'o''clock'" at three gives "3 o'clock". Quoted text that is
    // never closed runs to the end of the picture.
    if (*p == u'\'' && p[1] == u'\'') {
      text += u'\'';
      p += 2;
      continue;
    }
    if (*p == u'\'') {
      ++p;
      while (*p != 0) {
        if (*p == u'\'' && p[1] == u'\'') {
          text += u'\'';
          p += 2;
        } else if (*p == u'\'') {
          ++p;
          break;
        } else {
          text += *p++;
        }
      }
      continue;
    }
    size_t count = 1;
    while (p[count] == *p) ++count;
    // Separators and unknown letters are copied as they stand, the whole run at once.
    if (!field(*p, count, &text)) text.append(count, *p);
    p += count;
  }
  const int needed = static_cast<int>(text.size()) + 1;
  if (chars == 0) return needed;
  if (chars < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  text.copy(out, text.size());
  out[text.size()] = 0;
  return needed;
}

bool ValidTime(const SYSTEMTIME* t) {
  return t != nullptr && t->wMonth >= 1 && t->wMonth <= 12 && t->wDay >= 1 && t->wDay <= 31 && t->wHour < 24 &&
         t->wMinute < 60 && t->wSecond < 60;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  const uint64_t ticks = (uint64_t{fileTime->dwHighDateTime} << 32) | fileTime->dwLowDateTime;
  const uint64_t seconds = ticks / kTicksPerSecond;
  const int64_t days1601 = static_cast<int64_t>(seconds / 86400);
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days1601 - kDaysFrom1601To1970, &year, &month, &day);
  // Checked before the first write, so a refused time leaves *systemTime unchanged.
  if (year > kLastYear) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t secondOfDay = seconds % 86400;
  systemTime->wYear = static_cast<WORD>(year);
  systemTime->wMonth = static_cast<WORD>(month);
  systemTime->wDay = static_cast<WORD>(day);
  systemTime->wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);  // 1601-01-01 was a Monday
  systemTime->wHour = static_cast<WORD>(secondOfDay / 3600);
  systemTime->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  systemTime->wSecond = static_cast<WORD>(secondOfDay % 60);
  systemTime->wMilliseconds = static_cast<WORD>(ticks / 10'000 % 1000);
  return TRUE;
}

int GetDateFormatW(LCID, DWORD, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out, int chars) {
  if (!ValidTime(time)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return FormatPicture(picture, out, chars, [time](char16_t letter, size_t count, std::u16string* text) {
    return DateField(*time, letter, count, text);
  });
}

int GetTimeFormatW(LCID, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out, int chars) {
  if (!ValidTime(time)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return FormatPicture(picture, out, chars, [time, flags](char16_t letter, size_t count, std::u16string* text) {
    return TimeField(*time, flags, letter, count, text);
  });
}
