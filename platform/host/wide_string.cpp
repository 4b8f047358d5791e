// The CE C runtime's wide-string functions. Case folding is ASCII and
// Latin-1 only: U+00C0..U+00DE (except U+00D7) pair with U+00E0..U+00FE
// (except U+00F7); characters whose other case lies outside Latin-1 (U+00FF,
// U+00B5) and U+00DF stay as they are.
#include "ce/wide_string.h"

#include <climits>

#include "host/wide_format.h"

WCHAR towlower(WCHAR c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<WCHAR>(c + 0x20);
  return c;
}

WCHAR towupper(WCHAR c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<WCHAR>(c - 0x20);
  return c;
}

size_t wcslen(const WCHAR* s) {
  const WCHAR* end = s;
  while (*end != 0) ++end;
  return static_cast<size_t>(end - s);
}

WCHAR* wcscpy(WCHAR* dest, const WCHAR* src) {
  WCHAR* out = dest;
  while ((*out++ = *src++) != 0) {
  }
  return dest;
}

// Copies up to the terminator, then fills the rest of the n characters with zeros. A source of n
// or more characters leaves dest without a terminator.
WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i] != 0; ++i) dest[i] = src[i];
  for (; i < n; ++i) dest[i] = 0;
  return dest;
}

WCHAR* wcscat(WCHAR* dest, const WCHAR* src) {
  wcscpy(dest + wcslen(dest), src);
  return dest;
}

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    // A shared terminator ends the comparison, so the SIZE_MAX that wcscmp passes never leads past
    // the end of equal strings.
    if (a[i] == 0) return 0;
  }
  return 0;
}

int wcscmp(const WCHAR* a, const WCHAR* b) { return wcsncmp(a, b, SIZE_MAX); }

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const WCHAR la = towlower(a[i]);
    const WCHAR lb = towlower(b[i]);
    if (la != lb) return la < lb ? -1 : 1;
    if (la == 0) return 0;
  }
  return 0;
}

int _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, SIZE_MAX); }

const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    // Tested before the terminator, so searching for 0 returns the end of the string instead of
    // null.
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}

WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  const WCHAR* last = nullptr;
  for (;; ++s) {
    if (*s == c) last = s;
    if (*s == 0) return last;
  }
}

WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }

const WCHAR* wcsstr(const WCHAR* s, const WCHAR* part) {
  const size_t length = wcslen(part);
  for (; *s != 0; ++s) {
    if (wcsncmp(s, part, length) == 0) return s;
  }
  // Here s stands on its terminator, so an empty part is still found in an empty string.
  return length == 0 ? s : nullptr;
}

WCHAR* _wcslwr(WCHAR* s) {
  for (WCHAR* p = s; *p != 0; ++p) *p = towlower(*p);
  return s;
}

// Cuts tokens in place: with "a,,b" and the delimiter "," the first call returns "a" and leaves
// *context on the second comma; the next, with s null, skips it and returns "b". Runs of
// delimiters thus give no empty tokens.
WCHAR* wcstok(WCHAR* s, const WCHAR* delimiters, WCHAR** context) {
  WCHAR* p = s != nullptr ? s : *context;
  if (p == nullptr) return nullptr;
  while (*p != 0 && wcschr(delimiters, *p) != nullptr) ++p;
  if (*p == 0) {
    *context = p;
    return nullptr;
  }
  WCHAR* token = p;
  while (*p != 0 && wcschr(delimiters, *p) == nullptr) ++p;
  // The last token ends at the string's own terminator; *context must stay on it so that the next
  // call returns null.
  if (*p != 0) *p++ = 0;
  *context = p;
  return token;
}

int _wtoi(const WCHAR* s) {
  if (s == nullptr) return 0;
  while (*s == u' ' || (*s >= u'\t' && *s <= u'\r')) ++s;
  const bool negative = *s == u'-';
  if (*s == u'-' || *s == u'+') ++s;
  // Accumulate the magnitude towards the limit of the sign's side.
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long value = 0;
  for (; *s >= u'0' && *s <= u'9'; ++s) {
    value = value * 10 + (*s - u'0');
    // Clamping at each digit keeps value within 2^31, so the next multiplication cannot overflow
    // however long the number: "-2147483649" ends at 2147483648 and returns INT_MIN.
    if (value > limit) value = limit;
  }
  return static_cast<int>(negative ? -value : value);
}

int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  if (format == nullptr || buffer == nullptr || count == 0) return -1;
  std::u16string text;
  // One place is held back for the terminator. With count 4, "abc" returns 3, while "abcd" stores
  // a terminated "abc" and returns -1.
  const bool complete = nimbrel::host::AppendFormatted(&text, count - 1, format, args);
  text.copy(buffer, text.size());
  buffer[text.size()] = 0;
  return complete && text.size() <= INT_MAX ? static_cast<int>(text.size()) : -1;
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return result;
}
