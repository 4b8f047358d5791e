// File-name patterns as the CE file calls and file dialogs take them: '*'
// any run of characters, '?' any one character, letters compared without
// regard to case.
#pragma once

#include <string_view>

namespace nimbrel::host {

bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name);

}  // namespace nimbrel::host
