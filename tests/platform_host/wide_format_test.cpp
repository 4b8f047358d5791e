/*
 * Pins down the wide formatter by comparing its output with literal texts: conversions, flags,
 * width and precision, conversions it does not know, and what happens when the room runs out. Most
 * tests print through a helper into a fixed buffer and compare as UTF-8. The tests for cut output
 * call _snwprintf directly on an array filled with '#', so that a unit written out of bounds
 * shows. The last test hands one va_list to AppendFormatted twice.
 */
#include "host/wide_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "ce/wide_string.h"
#include "host/utf_convert.h"

namespace {

using nimbrel::host::Utf16ToUtf8Replacing;

// Counts units with the terminator, so an expected text may have at most 255 characters.
constexpr size_t kRoom = 256;

template <typename... Args>
std::u16string Format(const WCHAR* format, Args... args) {
  WCHAR buffer[kRoom];
  const int n = _snwprintf(buffer, kRoom, format, args...);
  EXPECT_GE(n, 0);
  // A negative count means the output was cut; cast to size_t it would ask for an impossibly long
  // string.
  return n < 0 ? u"<cut>" : std::u16string(buffer, static_cast<size_t>(n));
}

// Being a macro, it reports a failure at the caller's line.
#define EXPECT_FORMAT(expected, ...) EXPECT_EQ(Utf16ToUtf8Replacing(Format(__VA_ARGS__)), expected)

TEST(WideFormat, StringsAndCharacters) {
  EXPECT_FORMAT("OS image: section: os, fileformat: bin\r\n", u"%s: section: %s, fileformat: %s\r\n", u"OS image",
                u"os", u"bin");
  EXPECT_FORMAT("(null)", u"%s", static_cast<const WCHAR*>(nullptr));
  EXPECT_FORMAT("(null)", u"%S", static_cast<const char*>(nullptr));
  EXPECT_FORMAT(".\\src\\imx7\\cspnand line 12", u"%S line %d", ".\\src\\imx7\\cspnand", 12);
  EXPECT_FORMAT("narrow \xC3\xA4", u"%hs %S", "narrow", "\xE4");  // narrow bytes are Latin-1
  EXPECT_FORMAT("wide", u"%ls", u"wide");
  EXPECT_FORMAT("Unknown Command parameter: x\n\r", u"Unknown Command parameter: %c\n\r", u'x');
  EXPECT_FORMAT("\xC3\x84", u"%c", u'\u00C4');
  EXPECT_FORMAT("[  abc][abc  ][ab][0000x]", u"[%5s][%-5s][%.2s][%05c]", u"abc", u"abc", u"abcdef", u'x');
  EXPECT_FORMAT("[   ab]", u"[%*.*s]", 5, 2, u"abcdef");
  // A negative width passed through * means left alignment in the absolute width, so -5 puts three
  // blanks after "ab".
  EXPECT_FORMAT("[ab   ]", u"[%*s]", -5, u"ab");
  EXPECT_FORMAT("100%", u"%d%%", 100);
}

TEST(WideFormat, Integers) {
  struct Case {
    const char* expected;
    std::u16string actual;
  };
  // Some rows combine rules: %5.3d first brings 7 to three digits, 007, and then pads with blanks
  // to five. %.0d prints nothing for zero, and # adds no prefix to zero. %hx keeps the low 16
  // bits, so 0x1FFFF gives ffff.
  const Case cases[] = {
      {"0000abcd", Format(u"%08x", 0xABCDu)},
      {"DEADBEEF", Format(u"%X", 0xDEADBEEFu)},
      {"deadbeef", Format(u"%x", 0xDEADBEEFu)},
      {"0x1f 0X1F 0", Format(u"%#x %#X %#x", 0x1F, 0x1F, 0)},
      {"017 0", Format(u"%#o %#o", 15, 0)},
      {"-42 +42  42 42", Format(u"%d %+d % d %i", -42, 42, 42, 42)},
      {"[   -7][-7   ][-0007][  007]", Format(u"[%5d][%-5d][%05d][%5.3d]", -7, -7, -7, 7)},
      {"[] [0] [0]", Format(u"[%.0d] [%d] [%.1d]", 0, 0, 0)},
      {"4294967295 -1", Format(u"%u %d", 0xFFFFFFFFu, -1)},
      {"-2147483648 2147483647", Format(u"%d %d", INT_MIN, INT_MAX)},
      {"-9223372036854775808 18446744073709551615",
       Format(u"%lld %llu", static_cast<long long>(INT64_MIN), static_cast<unsigned long long>(UINT64_MAX))},
      {"123456789abcdef0 123456789ABCDEF0", Format(u"%I64x %llX", 0x123456789ABCDEF0ull, 0x123456789ABCDEF0ull)},
      {"4294967295 ffffffff", Format(u"%lu %lx", 0xFFFFFFFFu, 0xFFFFFFFFu)},  // l is 32 bits, as on the target
      {"-1 65535 ffff", Format(u"%hd %hu %hx", 0xFFFF, 0xFFFF, 0x1FFFF)},
      {"18446744073709551615", Format(u"%zu", SIZE_MAX)},
      {"00000000000000FF", Format(u"%p", reinterpret_cast<void*>(0xFF))},
      {"[     12]", Format(u"[%*d]", 7, 12)},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8Replacing(c.actual), c.expected);
}

TEST(WideFormat, UnknownConversionsAreCopiedAsWritten) {
  // An unknown conversion must not consume an argument, or the 5 would be lost to %q and %d would
  // read past the list.
  EXPECT_FORMAT("a %q b 5", u"a %q b %d", 5);
  EXPECT_FORMAT("%f 1", u"%f %d", 1);
  EXPECT_FORMAT("%n", u"%n");
  EXPECT_FORMAT("end %", u"end %");
  EXPECT_FORMAT("end %-5", u"end %-5");
}

TEST(WideFormat, NeverWritesPastCountAndReportsCut) {
  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(_snwprintf(buffer, 6, u"%s", u"hello"), 5);
  // The explicit length takes the terminator and the '#' behind it into the comparison.
  EXPECT_EQ(std::u16string(buffer, 7), std::u16string(u"hello\0#", 7));

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(_snwprintf(buffer, 5, u"%s", u"hello"), -1);
  EXPECT_EQ(std::u16string(buffer, 6), std::u16string(u"hell\0#", 6));

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // The cut falls inside the zero padding: three of the eight digits fit before the terminator.
  EXPECT_EQ(_snwprintf(buffer, 4, u"%08x", 1u), -1);
  EXPECT_EQ(std::u16string(buffer, 5), std::u16string(u"000\0#", 5));

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(_snwprintf(buffer, 1, u"x"), -1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], u'#');
  // With a count of 0 there is no room even for a terminator, so nothing may be written.
  EXPECT_EQ(_snwprintf(buffer, 0, u"x"), -1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(_snwprintf(buffer, 1, u""), 0);

  // A huge width is bounded by the room, not allocated.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(_snwprintf(buffer, 4, u"%999999999d", 1), -1);
  EXPECT_EQ(std::u16string(buffer, 5), std::u16string(u"   \0#", 5));
}

TEST(WideFormat, AppendLeavesTheCallersArgumentsAlone) {
  auto twice = [](std::u16string* out, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    // Each call has to work on its own copy of args; if the first used the list up, the second
    // could not print 7 and x again.
    EXPECT_TRUE(nimbrel::host::AppendFormatted(out, 100, format, args));
    EXPECT_TRUE(nimbrel::host::AppendFormatted(out, 100, format, args));
    va_end(args);
  };
  std::u16string out = u">";
  twice(&out, u"%d-%s;", 7, u"x");
  EXPECT_EQ(out, u">7-x;7-x;");
}

}  // namespace
