// A fresh folder on the real disk for one test, removed with everything in
// it when the test ends.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::localfs::testing {

class TempDir {
 public:
  TempDir();  // aborts the test program when no folder can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string join(std::string_view name) const;

 private:
  std::string path_;
};

// Removes path and, for a folder, everything below it (links not followed).
Error removeAll(std::string_view path);

// The whole content of a file, or the error of reading it.
Result<std::string> readFile(std::string_view path);
// Creates or truncates path with data (not atomically; for fixtures).
Error writeFile(std::string_view path, std::string_view data, uint32_t perm = 0644);

}  // namespace kiv::localfs::testing
