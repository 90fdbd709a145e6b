// Unicode simple upper-casing of UTF-8 text, code point by code point
// (lower-casing is saves/locations' unicodeLower).
// Invalid bytes pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

std::string unicodeUpper(std::string_view s);

}  // namespace kiv
