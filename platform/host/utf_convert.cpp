/*
 * Converts between UTF-16 and UTF-8 by way of whole code points. Both UTF-16 entry points share
 * ConvertUtf16 and differ only in the policy they pass for an unpaired surrogate: stop, or replace
 * and go on. The UTF-8 decoder is strict and checks each sequence before it appends anything for
 * it.
 */
#include "host/utf_convert.h"

#include <cstdint>

namespace nimbrel::host {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Expects a code point up to 0x10FFFF that is no surrogate; the callers ensure this. For example,
// U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Converts, calling the policy for an unpaired surrogate: false from it stops
// the conversion.
template <typename OnUnpaired>
bool ConvertUtf16(std::u16string_view text, std::string* out, OnUnpaired on_unpaired) {
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      // Only this one unit is consumed, so in high, high, low the first is unpaired and the other
      // two still form a pair.
      if (!on_unpaired()) return false;
      c = kReplacement;
    }
    AppendUtf8(c, out);
  }
  return true;
}

}  // namespace

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  if (!ConvertUtf16(text, &out, [] { return false; })) return std::nullopt;
  return out;
}

std::string Utf16ToUtf8Replacing(std::u16string_view text) {
  std::string out;
  ConvertUtf16(text, &out, [] { return true; });
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: no sequence yields more units than it has bytes.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    // The lead byte gives the length, its payload bits and the least value
    // that needs this length (anything below is overlong).
    size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      c = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      c = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      c = lead & 0x07;
      minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // Subtracting from the size cannot wrap, since i is below it here; a sequence cut off by the
    // end of the text is refused.
    if (length > text.size() - i) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // The masks above let some bad values through: C0 80 decodes to 0, below its minimum 0x80, and
    // a lead byte of F5 gives at least 0x140000.
    if (c < minimum || c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) return std::nullopt;
    if (c >= 0x10000) {
      // Splits the value less 0x10000 into two ten-bit halves: 0x1F600 leaves 0xF600, giving D83D
      // and DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += length;
  }
  return out;
}

}  // namespace nimbrel::host
