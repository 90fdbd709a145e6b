#include "saves/archive/unicase.h"

#include <locale.h>
#include <wctype.h>

#include "base/format.h"

namespace kiv {

namespace {

// The C.UTF-8 locale carries the full Unicode case tables whatever the
// process's own locale is.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(static_cast<wint_t>(c))));
      i++;
      continue;
    }
    size_t len = 1;
    char32_t r = decodeRune(s, i, len);
    if (r == 0xFFFD && len == 1 && s.substr(i, 3) != "\xEF\xBF\xBD") {
      out.push_back(s[i]);  // not UTF-8: kept as it is
    } else {
      appendRune(out, static_cast<char32_t>(map(static_cast<wint_t>(r))));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string unicodeUpper(std::string_view s) {
  locale_t loc = utf8Locale();
  return mapRunes(s, [loc](wint_t c) { return loc ? towupper_l(c, loc) : (c < 0x80 ? towupper(c) : c); });
}

}  // namespace kiv
