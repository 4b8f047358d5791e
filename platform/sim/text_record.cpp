/*
 * Turns UTF-16 text into one quoted UTF-8 string and back. QuoteText escapes what would break the
 * quoting or has no UTF-8 form, and ReadQuotedText undoes it, gathering plain bytes into runs and
 * converting each run as a whole. Both work only on their arguments and share no state.
 */
#include "sim/text_record.h"

#include <cstdio>

#include "host/utf_convert.h"

namespace nimbrel::sim {
namespace {

bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::string Escaped(char16_t c) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(c));
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QuoteText(std::u16string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                      text[i + 1] <= 0xDFFF;
    if (pair) {
      out += host::Utf16ToUtf8(text.substr(i, 2)).value_or("");
      i += 2;
      continue;
    }
    if (c == u'\\' || c == u'"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || IsSurrogate(c)) {
      out += Escaped(c);
    } else {
      out += host::Utf16ToUtf8(text.substr(i, 1)).value_or("");
    }
    ++i;
  }
  return out + "\"";
}

// *pos moves only on success, but *text may already hold part of the string when this returns
// false.
bool ReadQuotedText(std::string_view line, size_t* pos, std::u16string* text) {
  size_t at = *pos;
  if (at >= line.size() || line[at] != '"') return false;
  ++at;
  text->clear();
  std::string run;  // plain UTF-8 since the last escape
  auto flush_run = [&] {
    std::optional<std::u16string> wide = host::Utf8ToUtf16(run);
    if (!wide) return false;
    *text += *wide;
    run.clear();
    return true;
  };
  while (at < line.size()) {
    const char c = line[at++];
    if (c == '"') {
      if (!flush_run()) return false;
      *pos = at;
      return true;
    }
    if (c != '\\') {
      run += c;
      continue;
    }
    if (at >= line.size()) return false;
    const char escaped = line[at++];
    if (escaped == '\\' || escaped == '"') {
      run += escaped;
      continue;
    }
    // The pending run must go out before the escaped unit, or the text would change order.
    if (escaped != 'u' || at + 4 > line.size() || !flush_run()) return false;
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = HexValue(line[at++]);
      if (digit < 0) return false;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    *text += static_cast<char16_t>(value);
  }
  return false;
}

}  // namespace nimbrel::sim
