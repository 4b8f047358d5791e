/*
 * Expands a printf-style wide format into a UTF-16 string, with %s taking wide text and %S narrow
 * text by default. AppendFormatted copies plain characters and hands each '%' to PutConversion,
 * which parses the directive, fetches the argument and prints it. All of them move one shared
 * format pointer and one shared argument list, so each must consume exactly what its directive
 * calls for. All text goes through BoundedOutput, which drops what exceeds the limit and remembers
 * that it did.
 */
#include "host/wide_format.h"

#include <climits>
#include <cstdint>
#include <string_view>

namespace nimbrel::host {
namespace {

// Appends to the output without ever growing it past the limit.
class BoundedOutput {
 public:
  // The limit counts the units added through this object, not what the string already holds.
  BoundedOutput(std::u16string* out, size_t limit) : out_(out), room_(limit) {}

  void Put(WCHAR c) { Fill(c, 1); }
  void Fill(WCHAR c, size_t n) {
    const size_t taken = Take(n);
    out_->append(taken, c);
  }
  void Put(const WCHAR* text, size_t n) {
    const size_t taken = Take(n);
    out_->append(text, taken);
  }
  bool cut() const { return cut_; }

 private:
  // Grants as much of n as still fits: 10 units with room for 4 yield 4 and set cut_. Filling the
  // room exactly is not a cut.
  size_t Take(size_t n) {
    if (n > room_) {
      cut_ = true;
      n = room_;
    }
    room_ -= n;
    return n;
  }

  std::u16string* out_;
  size_t room_;
  bool cut_ = false;
};

// kLong32 is read as an int, just like kDefault, because a host long may be 64 bits wide.
enum class Length { kDefault, kShort, kLong32, kLong64, kPointer };

struct Directive {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  size_t width = 0;
  int precision = -1;  // -1: none given
  Length length = Length::kDefault;
  bool wide_form = false;  // 'l' or 'w' given: selects the wide form of %c %s
};

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// Reads a run of digits, saturating (the output limit bounds the effect).
int ReadNumber(const WCHAR** p) {
  int value = 0;
  // Saturates once another digit could overflow, and keeps consuming digits so that the pointer
  // still ends up behind the number.
  for (; IsDigit(**p); ++*p) value = value > (INT_MAX - 9) / 10 ? INT_MAX : value * 10 + (**p - u'0');
  return value;
}

// Called on both sides of the text; the left flag decides which call writes. Zeros are used only
// in front. The width test also keeps the subtraction from wrapping.
void Pad(BoundedOutput* out, const Directive& directive, size_t length, bool before) {
  if (directive.width <= length || directive.left == before) return;
  out->Fill(directive.zero && !directive.left ? u'0' : u' ', directive.width - length);
}

void PutPadded(BoundedOutput* out, const Directive& directive, const WCHAR* text, size_t length) {
  Pad(out, directive, length, true);
  out->Put(text, length);
  Pad(out, directive, length, false);
}

// The precision is tested before the character is read, so "%.3s" works on an array of three
// characters without a terminator.
template <typename Char>
size_t BoundedLength(const Char* s, int precision) {
  size_t n = 0;
  while ((precision < 0 || n < static_cast<size_t>(precision)) && s[n] != 0) ++n;
  return n;
}

void PutWideString(BoundedOutput* out, const Directive& directive, const WCHAR* s) {
  if (s == nullptr) s = u"(null)";
  PutPadded(out, directive, s, BoundedLength(s, directive.precision));
}

void PutNarrowString(BoundedOutput* out, const Directive& directive, const char* s) {
  if (s == nullptr) s = "(null)";
  const size_t length = BoundedLength(s, directive.precision);
  std::u16string wide(length, 0);
  // Each byte becomes the unit of the same value. Going through unsigned char prevents sign
  // extension: 0xE9 becomes 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(s[i]);
  PutPadded(out, directive, wide.data(), length);
}

void PutInteger(BoundedOutput* out, const Directive& directive, uint64_t magnitude, bool negative, bool is_signed,
                unsigned base, bool upper) {
  // Filled from the lowest digit up and printed backwards. The longest case, a 64-bit value in
  // octal, needs 22 digits.
  WCHAR digits[24];
  size_t n = 0;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (uint64_t v = magnitude; v != 0; v /= base) digits[n++] = static_cast<WCHAR>(alphabet[v % base]);
  // Zero produces no digits in the loop above; it prints as "0" unless the precision is 0, which
  // prints none.
  if (magnitude == 0 && directive.precision != 0) digits[n++] = u'0';
  size_t zeros = directive.precision > 0 && static_cast<size_t>(directive.precision) > n ? static_cast<size_t>(directive.precision) - n : 0;
  // The '#' flag guarantees a leading 0 in octal: 8 prints as "010", while a zero that already
  // printed its digit gets no second one.
  if (base == 8 && directive.alternate && zeros == 0 && (n == 0 || digits[n - 1] != u'0')) zeros = 1;

  WCHAR prefix[2];
  size_t prefix_length = 0;
  if (is_signed && negative) {
    prefix[prefix_length++] = u'-';
  } else if (is_signed && directive.plus) {
    prefix[prefix_length++] = u'+';
  } else if (is_signed && directive.space) {
    prefix[prefix_length++] = u' ';
  } else if (base == 16 && directive.alternate && magnitude != 0) {
    prefix[prefix_length++] = u'0';
    prefix[prefix_length++] = upper ? u'X' : u'x';
  }

  const size_t length = prefix_length + zeros + n;
  // "%+06d" with 42 has length 3 and padding 3. The sign goes out before the zero padding, giving
  // "+00042".
  const size_t padding = directive.width > length ? directive.width - length : 0;
  // With a precision the '0' flag is ignored, as in C.
  const bool zero_pad = directive.zero && !directive.left && directive.precision < 0;
  if (!directive.left && !zero_pad) out->Fill(u' ', padding);
  out->Put(prefix, prefix_length);
  if (zero_pad) out->Fill(u'0', padding);
  // Precision zeros are written straight to the output, so a large precision cannot overrun the
  // digit buffer.
  out->Fill(u'0', zeros);
  for (size_t i = n; i > 0; --i) out->Put(digits[i - 1]);
  if (directive.left) out->Fill(u' ', padding);
}

int64_t SignedArgument(const Directive& directive, va_list* args) {
  switch (directive.length) {
    case Length::kShort:
      // A short arrives promoted to int, so it is read as int and then narrowed.
      return static_cast<short>(va_arg(*args, int));
    case Length::kLong64:
      return va_arg(*args, long long);
    case Length::kPointer:
      return va_arg(*args, intptr_t);
    default:
      return va_arg(*args, int);
  }
}

uint64_t UnsignedArgument(const Directive& directive, va_list* args) {
  switch (directive.length) {
    case Length::kShort:
      return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case Length::kLong64:
      return va_arg(*args, unsigned long long);
    case Length::kPointer:
      return va_arg(*args, uintptr_t);
    default:
      return va_arg(*args, unsigned int);
  }
}

// Reads the flags, width, precision and length of one conversion; *p is on
// the character after '%' and is left on the conversion character.
Directive ReadDirective(const WCHAR** p, va_list* args) {
  Directive directive;
  // In the switch, continue moves on to the next flag, while break leads to the break below that
  // ends the loop. A leading 0 is thus a flag: "%05d" gives zero and width 5.
  for (;; ++*p) {
    switch (**p) {
      case u'-': directive.left = true; continue;
      case u'0': directive.zero = true; continue;
      case u'+': directive.plus = true; continue;
      case u' ': directive.space = true; continue;
      case u'#': directive.alternate = true; continue;
      default: break;
    }
    break;
  }
  if (**p == u'*') {
    const int width = va_arg(*args, int);
    if (width < 0) directive.left = true;
    // Negating as unsigned also handles INT_MIN, which int could not negate.
    directive.width = width < 0 ? 0u - static_cast<unsigned>(width) : static_cast<unsigned>(width);
    ++*p;
  } else {
    directive.width = static_cast<size_t>(ReadNumber(p));
  }
  if (**p == u'.') {
    ++*p;
    if (**p == u'*') {
      const int precision = va_arg(*args, int);
      directive.precision = precision < 0 ? -1 : precision;
      ++*p;
    } else {
      directive.precision = ReadNumber(p);
    }
  }
  // Longest form first: "ll" before "l", "I64" and "I32" before "I".
  struct LengthForm {
    std::u16string_view text;
    Length length;
    bool wide_form;
  };
  static constexpr LengthForm kForms[] = {
      {u"ll", Length::kLong64, false}, {u"I64", Length::kLong64, false}, {u"I32", Length::kLong32, false},
      {u"h", Length::kShort, false},   {u"l", Length::kLong32, true},    {u"w", Length::kLong32, true},
      {u"I", Length::kPointer, false}, {u"z", Length::kPointer, false},
  };
  // Stops at the terminator, so the format is not read past its end; three characters cover the
  // longest form.
  const std::u16string_view rest(*p, BoundedLength(*p, 3));
  for (const LengthForm& form : kForms) {
    if (rest.starts_with(form.text)) {
      directive.length = form.length;
      directive.wide_form = form.wide_form;
      *p += form.text.size();
      break;
    }
  }
  return directive;
}

// Formats the conversion at *p (the character after '%'); false when the
// conversion is not known, with nothing consumed past the directive.
bool PutConversion(BoundedOutput* out, const WCHAR** p, va_list* args) {
  Directive directive = ReadDirective(p, args);
  const bool narrow = directive.length == Length::kShort;
  switch (**p) {
    case u'%':
      out->Put(u'%');
      return true;
    case u's':
      if (narrow) {
        PutNarrowString(out, directive, va_arg(*args, const char*));
      } else {
        PutWideString(out, directive, va_arg(*args, const WCHAR*));
      }
      return true;
    // The mirror of %s: narrow unless 'l' or 'w' was given.
    case u'S':
      if (directive.wide_form) {
        PutWideString(out, directive, va_arg(*args, const WCHAR*));
      } else {
        PutNarrowString(out, directive, va_arg(*args, const char*));
      }
      return true;
    case u'c':
    case u'C': {
      const int value = va_arg(*args, int);
      const bool narrow_char = narrow || (**p == u'C' && !directive.wide_form);
      const WCHAR c = narrow_char ? static_cast<unsigned char>(value) : static_cast<WCHAR>(value);
      PutPadded(out, directive, &c, 1);
      return true;
    }
    case u'd':
    case u'i': {
      const int64_t value = SignedArgument(directive, args);
      // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest
      // int64_t.
      const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      PutInteger(out, directive, magnitude, value < 0, true, 10, false);
      return true;
    }
    case u'u':
      PutInteger(out, directive, UnsignedArgument(directive, args), false, false, 10, false);
      return true;
    case u'o':
      PutInteger(out, directive, UnsignedArgument(directive, args), false, false, 8, false);
      return true;
    case u'x':
    case u'X':
      PutInteger(out, directive, UnsignedArgument(directive, args), false, false, 16, **p == u'X');
      return true;
    case u'p': {
      Directive pointer = directive;
      // Pads the address with zeros to its full digit count, 16 for 64-bit pointers. A precision
      // also disables the '0' flag.
      pointer.precision = 2 * sizeof(void*);
      pointer.alternate = false;
      PutInteger(out, pointer, reinterpret_cast<uintptr_t>(va_arg(*args, void*)), false, false, 16, true);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool AppendFormatted(std::u16string* out, size_t limit, const WCHAR* format, va_list args) {
  BoundedOutput output(out, limit);
  va_list list;
  // The helpers advance the list through a pointer. The copy is a true va_list object to point at,
  // where a parameter may have decayed from an array, and it leaves the caller's list alone.
  va_copy(list, args);
  for (const WCHAR* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      output.Put(*p);
      continue;
    }
    const WCHAR* start = p++;
    if (!PutConversion(&output, &p, &list)) {
      // Unknown: copy it as written. At the end of the format stop there.
      const bool at_end = *p == 0;
      // For "%5q" p stands on the q, so 2 + 1 units are copied. For a format ending in "%5" only 2
      // are, and the loop must stop because ++p would step past the terminator.
      output.Put(start, static_cast<size_t>(p - start) + (at_end ? 0 : 1));
      if (at_end) break;
    }
  }
  va_end(list);
  return !output.cut();
}

}  // namespace nimbrel::host
