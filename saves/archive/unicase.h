// Unicode simple case mapping of UTF-8 text, code point by code point.
// Invalid bytes pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

std::string unicodeLower(std::string_view s);
std::string unicodeUpper(std::string_view s);

}  // namespace kiv
