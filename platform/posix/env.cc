/*
 * Reads and changes the process environment; lookupEnv tells an unset variable from an empty one,
 * while getEnv returns "" for both.
 */
#include <cstdlib>

#include "base/format.h"
#include "platform/env.h"

namespace kiv::platform {

std::optional<std::string> lookupEnv(std::string_view name) {
  // The temporary string supplies the terminating NUL that a string_view need not have.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string getEnv(std::string_view name) { return lookupEnv(name).value_or(""); }

Error setEnv(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return errorf("setenv %s: invalid argument", name);
  }
  return {};
}

Error unsetEnv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return errorf("unsetenv %s: invalid argument", name);
  return {};
}

}  // namespace kiv::platform
