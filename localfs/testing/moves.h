// Fixtures for the tests of exact moves: a folder on another volume than
// the system's temporary folder, and the temporary files a move leaves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::localfs::testing {

// A fresh folder on another volume than the temporary folder (Linux:
// /dev/shm; Windows under Wine: the same through drive Z:), removed with
// its content at the end. Where there is none, path() is empty and why()
// says why.
class OtherVolume {
 public:
  OtherVolume();
  ~OtherVolume();
  OtherVolume(const OtherVolume&) = delete;
  OtherVolume& operator=(const OtherVolume&) = delete;
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_, why_;
};

// The names of the ".kiv-*.tmp" files in folder and below it.
std::vector<std::string> tempNames(std::string_view folder);

}  // namespace kiv::localfs::testing
