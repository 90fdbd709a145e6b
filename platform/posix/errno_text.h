// The OS's text for an errno value, in lower case like every message of
// this program ("no such file or directory"). Internal to the POSIX
// backend.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace kiv::platform::posix {

inline std::string errnoText(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace kiv::platform::posix
