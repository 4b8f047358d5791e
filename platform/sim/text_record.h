// Quoted UTF-16 text in the module's readable files (registry.txt,
// partitions.txt): "..." in UTF-8 with \\ and \" escaped, and \uXXXX for
// control characters and unpaired surrogates, so any CE string survives.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::sim {

std::string QuoteText(std::u16string_view text);
// Reads one quoted string starting at line[*pos] (which must be '"') and
// moves *pos past its closing quote. False on anything malformed.
bool ReadQuotedText(std::string_view line, size_t* pos, std::u16string* text);

}  // namespace nimbrel::sim
