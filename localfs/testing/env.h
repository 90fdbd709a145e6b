// Sets environment variables for one test and restores them afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace kiv::localfs::testing {

// Each set() records the variable's present value before changing it, and the destructor replays
// the records newest first. The order matters for a repeated name: from 1, setting 2 then 3
// records 1 and 2, and undoing ends at 1. A recorded nullopt unsets.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // value nullopt unsets the variable.
  void set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, platform::lookupEnv(name));
    apply(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& v) {
    (v ? platform::setEnv(name, *v) : platform::unsetEnv(name)).ignore();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kiv::localfs::testing
