// The one formatter behind _vsnwprintf, _snwprintf and NKDbgPrintfW, with
// the target's wide-printf conventions:
//
//   %s  wide string (WCHAR*; a null pointer prints "(null)")
//   %S  narrow string (char*, each byte taken as Latin-1); %hs narrow, %ls %ws wide
//   %c  wide character; %hc %C narrow, %lc %wc wide
//   %d %i signed, %u %o %x %X unsigned, %p pointer (upper-case hex, zero-padded
//       to the pointer's width, no prefix), %% a percent sign
//   flags '-' '0' '+' ' ' '#' ('#' puts 0x / 0X before a non-zero hex value and
//       a leading 0 on octal), width and precision as digits or '*'
//   length: h (short), l (32 bits: long is 32 bits on the target), ll and I64
//       (64 bits), I32 (32 bits), I and z (pointer-sized)
//
// The '0' flag pads strings and characters with zeros too, as the target's
// runtime does. A conversion it does not know (including %n and floating
// point) is copied to the output as written and takes no argument beyond a
// '*' width or precision.
#pragma once

#include <cstdarg>
#include <string>

#include "ce/types.h"

namespace nimbrel::host {

// Appends `format` with `args` to *out, at most `limit` characters. Returns
// true when the whole text fitted, false when it was cut at `limit` (what
// fitted is appended). `args` is read through a copy, so the caller's list
// is left as it was.
bool AppendFormatted(std::u16string* out, size_t limit, const WCHAR* format, va_list args);

}  // namespace nimbrel::host
