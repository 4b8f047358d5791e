#include "host/wildcard.h"

#include "ce/wide_string.h"

namespace nimbrel::host {

bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name) {
  // Greedy match that backs up to the last '*' on a mismatch: linear in
  // practice, no recursion.
  size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || towlower(pattern[p]) == towlower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

}  // namespace nimbrel::host
