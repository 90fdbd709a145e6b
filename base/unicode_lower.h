// The one lower-casing rule for names that must compare without regard to
// letter case: the Unicode simple lower-case mapping, code point by code
// point. Per-app names in the lock folder, the account ledger's app keys
// and case-folded save names all go through it, so that "ÉPIC" and "épic"
// name the same app everywhere.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// The simple lower case of one code point (itself when it has none).
char32_t lowerRune(char32_t r);

// The text with every code point replaced by its simple lower case. Bytes
// that are not UTF-8 are kept as they are.
std::string unicodeLower(std::string_view s);

}  // namespace kiv
