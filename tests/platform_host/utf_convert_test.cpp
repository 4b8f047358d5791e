#include "host/utf_convert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbrel::host {
namespace {

TEST(UtfConvert, RoundTripsEveryPlane) {
  const std::u16string text = u"a\u00E4\u20AC\U0001F600";
  const std::optional<std::string> utf8 = Utf16ToUtf8(text);
  ASSERT_TRUE(utf8);
  EXPECT_EQ(*utf8, "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16(*utf8), text);
}

TEST(UtfConvert, RefusesMalformedInput) {
  EXPECT_FALSE(Utf16ToUtf8(u"a\xD800"));
  EXPECT_FALSE(Utf16ToUtf8(u"\xDC00z"));
  EXPECT_EQ(Utf16ToUtf8Replacing(u"a\xD800"), "a\xEF\xBF\xBD");
  const char* bad[] = {
      "\x80",              // continuation without a lead
      "\xC3",              // cut sequence
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xFF",
      "\xE2\x82",  // cut at the end
  };
  for (const char* text : bad) EXPECT_FALSE(Utf8ToUtf16(text)) << text;
}

}  // namespace
}  // namespace nimbrel::host
