// The versions that the crash test writes: "v<N>\n" followed by a body
// that depends on N (and whose length does too), so that a reader can tell
// a complete version from a torn or mixed one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::localfs::testing {

std::string versionContent(long n);
// N when data is exactly versionContent(N), else -1.
long versionOf(std::string_view data);
// The content of the version after the one at path (version 1 when the
// file is missing); an error when the file holds no complete version.
Result<std::string> nextVersion(std::string_view path);

}  // namespace kiv::localfs::testing
