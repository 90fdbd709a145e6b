// The program's version and the user agent that carries it.
#pragma once

#include <string_view>

namespace kiv {

inline constexpr std::string_view version = "0.2.0";
inline constexpr std::string_view userAgent = "kiv-cli/0.2.0";

}  // namespace kiv
