// Conversions between the CE side's UTF-16 and the host's UTF-8 (file
// names, stderr, the debug log, the command line).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::host {

// Strict conversions: an unpaired surrogate (UTF-16) or a malformed, overlong,
// surrogate or out-of-range sequence (UTF-8) gives no result.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// For text that must come out whatever it holds (debug output): each unpaired
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8Replacing(std::u16string_view text);

}  // namespace nimbrel::host
