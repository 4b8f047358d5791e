/*
 * Covers the CE wide-string functions on 16-bit text: splitting, number parsing, case folding,
 * comparison, copying and searching. Most tests walk a table of inputs and expected values, and a
 * trace names the row that failed. Functions that change their argument get a mutable string or a
 * '#'-filled array, where untouched units stay visible. Ordering results are checked by sign, not
 * by value.
 */
#include "ce/wide_string.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "host/utf_convert.h"

namespace {

using nimbrel::host::Utf16ToUtf8Replacing;

// The text is taken by value because wcstok writes terminators into the string it splits; the
// caller's table stays intact. Tokens point into that copy, so they are copied out before it goes.
std::vector<std::u16string> Tokens(std::u16string text, const WCHAR* delimiters) {
  std::vector<std::u16string> tokens;
  WCHAR* context = nullptr;
  // Only the first call passes the string; a null pointer afterwards means to go on from the
  // context.
  for (WCHAR* token = wcstok(text.data(), delimiters, &context); token != nullptr;
       token = wcstok(nullptr, delimiters, &context)) {
    tokens.emplace_back(token);
  }
  return tokens;
}

TEST(WideString, WcstokSkipsRunsOfDelimitersAndKeepsBlanks) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> tokens;
  };
  const Case cases[] = {
      {u"os,bin,\\hard disk\\nk.bin", {u"os", u"bin", u"\\hard disk\\nk.bin"}},
      {u",,os,,,bin,,", {u"os", u"bin"}},
      {u" os , bin ", {u" os ", u" bin "}},
      {u"", {}},
      {u",,,", {}},
      {u"single", {u"single"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8Replacing(c.text));
    EXPECT_EQ(Tokens(c.text, u","), c.tokens);
  }
  // Each unit of the delimiter string counts by itself. The comma is not among them, so it stays
  // in "b,".
  EXPECT_EQ(Tokens(u"a;b, c", u"; "), (std::vector<std::u16string>{u"a", u"b,", u"c"}));
}

TEST(WideString, WcstokContextsAreIndependent) {
  std::u16string outer = u"a b";
  std::u16string inner = u"1,2";
  WCHAR* outer_context = nullptr;
  WCHAR* inner_context = nullptr;
  // The two scans are interleaved on purpose: a position kept anywhere but in the context would
  // mix up the strings.
  EXPECT_EQ(std::u16string(wcstok(outer.data(), u" ", &outer_context)), u"a");
  EXPECT_EQ(std::u16string(wcstok(inner.data(), u",", &inner_context)), u"1");
  EXPECT_EQ(std::u16string(wcstok(nullptr, u" ", &outer_context)), u"b");
  EXPECT_EQ(std::u16string(wcstok(nullptr, u",", &inner_context)), u"2");
  EXPECT_EQ(wcstok(nullptr, u" ", &outer_context), nullptr);
  EXPECT_EQ(wcstok(nullptr, u" ", &outer_context), nullptr);
}

TEST(WideString, WtoiReadsDecimalAndSaturates) {
  struct Case {
    std::u16string text;
    int value;
  };
  // Blanks and tabs are skipped, then one sign may come directly before the digits, and the first
  // other character ends the number. "- 5" therefore gives 0, and values out of range stop at the
  // nearest limit.
  const Case cases[] = {
      {u"3000", 3000},
      {u"  \t42abc", 42},
      {u"-17", -17},
      {u"+8", 8},
      {u"", 0},
      {u"abc", 0},
      {u"- 5", 0},
      {u"2147483647", INT_MAX},
      {u"2147483648", INT_MAX},
      {u"99999999999999999999999", INT_MAX},
      {u"-2147483648", INT_MIN},
      {u"-2147483649", INT_MIN},
      {u"-99999999999999999999999", INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8Replacing(c.text));
    EXPECT_EQ(_wtoi(c.text.c_str()), c.value);
  }
}

int Sign(int value) { return (value > 0) - (value < 0); }

TEST(WideString, CaseInsensitiveComparisonFoldsAsciiAndLatin1) {
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    int sign;
  };
  // The signs U+00D7 and U+00F7 lie 0x20 apart like a pair of letters, so folding by that distance
  // alone would wrongly make them equal.
  const Case cases[] = {
      {u"PID8", u"pid8", 0},
      {u"\u00C4rger", u"\u00E4RGER", 0},
      {u"abc", u"abd", -1},
      {u"abd", u"ABC", 1},
      {u"ab", u"abc", -1},
      {u"\u00D7", u"\u00F7", -1},  // multiplication and division signs have no case
      {u"\u00FF", u"\u0178", -1},  // y-diaeresis: its capital is outside Latin-1
      {u"", u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8Replacing(c.a) + " / " + Utf16ToUtf8Replacing(c.b));
    EXPECT_EQ(Sign(_wcsicmp(c.a, c.b)), c.sign);
  }
  // "SOFTWARE\" is nine units long, so the differing x and y count only from a limit of ten.
  EXPECT_EQ(_wcsnicmp(u"SOFTWARE\\x", u"software\\y", 9), 0);
  EXPECT_NE(_wcsnicmp(u"SOFTWARE\\x", u"software\\y", 10), 0);
}

TEST(WideString, LowerCasesInPlace) {
  std::u16string line = u"/U OS,BIN,\\Hard Disk\\NK.BIN \u00C9\u00DE\u00D7\u00DF";
  EXPECT_EQ(_wcslwr(line.data()), line.data());
  EXPECT_EQ(line, u"/u os,bin,\\hard disk\\nk.bin \u00E9\u00FE\u00D7\u00DF");
  EXPECT_EQ(towupper(u'\u00E9'), u'\u00C9');
  EXPECT_EQ(towupper(u'\u00F7'), u'\u00F7');
  // '[' directly follows 'Z', which tests the upper end of the folded range.
  EXPECT_EQ(towlower(u'['), u'[');
}

TEST(WideString, CopiesAndSearches) {
  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  wcsncpy(buffer, u"ab", 5);
  EXPECT_EQ(std::u16string(buffer, 6), std::u16string(u"ab\0\0\0#", 6));
  wcsncpy(buffer, u"abcdefgh", 3);  // no terminator when the source is longer
  // The zero at index 3 comes from the padding of the first copy, not from this one.
  EXPECT_EQ(std::u16string(buffer, 4), std::u16string(u"abc\0", 4));

  wcscpy(buffer, u"ab");
  wcscat(buffer, u"cd");
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  EXPECT_EQ(wcslen(buffer), 4u);

  const WCHAR* path = u"\\usb hd\\images\\nk.bin";
  EXPECT_EQ(wcschr(path, u'\\'), path);
  EXPECT_EQ(wcsrchr(path, u'\\'), path + 14);
  EXPECT_EQ(wcschr(path, u'#'), nullptr);
  // Searching for zero finds the terminator, not a null pointer.
  EXPECT_EQ(wcschr(path, 0), path + wcslen(path));
  EXPECT_EQ(wcsstr(path, u"images"), path + 8);
  EXPECT_EQ(wcsstr(path, u"imagez"), nullptr);
  EXPECT_EQ(wcsstr(path, u""), path);
  EXPECT_LT(wcscmp(u"a", u"b"), 0);
  // Units compare by their numeric value, not alphabetically: 0xE4 is above 0x7A.
  EXPECT_GT(wcscmp(u"\u00E4", u"z"), 0);
  EXPECT_EQ(wcsncmp(u"abcx", u"abcy", 3), 0);
}

}  // namespace
