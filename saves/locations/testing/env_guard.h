// Sets environment variables for the length of a test and puts the old
// values back when it goes out of scope.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/env.h"

namespace kiv::reference {

class envGuard {
 public:
  envGuard() = default;
  envGuard(const envGuard&) = delete;
  envGuard& operator=(const envGuard&) = delete;
  ~envGuard() {
    for (const auto& [name, value] : saved_) apply(name, value).ignore();
  }

  // Sets name to value, or unsets it for nullopt.
  [[nodiscard]] Error set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) saved_[name] = platform::lookupEnv(name);
    return apply(name, value);
  }

 private:
  static Error apply(const std::string& name, const std::optional<std::string>& value) {
    return value ? platform::setEnv(name, *value) : platform::unsetEnv(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kiv::reference
