// Environment variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::platform {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> lookupEnv(std::string_view name);
// The value, or "" when unset.
std::string getEnv(std::string_view name);
// For tests and child processes.
Error setEnv(std::string_view name, std::string_view value);
Error unsetEnv(std::string_view name);

}  // namespace kiv::platform
