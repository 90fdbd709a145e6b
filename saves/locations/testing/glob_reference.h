// A slow, obviously correct wildcard matcher to check globMatch against:
// dynamic programming over code points (an invalid byte is one U+FFFD),
// ASCII folding only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace kiv::reference {

inline std::u32string codePoints(std::string_view s, bool fold) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    if (fold && r >= 'A' && r <= 'Z') r += 32;
    out += r;
    i += len;
  }
  return out;
}

inline bool globReference(std::string_view pattern, std::string_view name, bool fold) {
  std::u32string p = codePoints(pattern, fold), n = codePoints(name, fold);
  // m[i][j]: p[0..i) matches n[0..j).
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(n.size() + 1, 0));
  m[0][0] = 1;
  for (size_t i = 1; i <= p.size(); ++i) {
    for (size_t j = 0; j <= n.size(); ++j) {
      if (p[i - 1] == U'*') {
        m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
      } else if (j > 0) {
        m[i][j] = m[i - 1][j - 1] && (p[i - 1] == U'?' || p[i - 1] == n[j - 1]);
      }
    }
  }
  return m[p.size()][n.size()];
}

}  // namespace kiv::reference
