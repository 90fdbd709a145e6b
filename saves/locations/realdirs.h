// Walks to folders that refuse to pass through symbolic links, junctions or
// files where a folder is expected. The base folder itself is resolved
// through links first (a base that is a link is accepted and followed);
// every part below it is looked at without following links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv {

// path with all links resolved and made absolute; path unchanged when that
// fails.
std::string realRootOr(std::string_view path);

// The resolved base joined with every part, when each part exists as a real
// folder; "" (and no error) when the base or a part does not exist. A part
// that exists as anything else fails with "refusing to use <path>: not a
// real directory" (localfs::errNotRealDir); other failures are the
// platform's.
[[nodiscard]] Result<std::string> existingRealDirs(std::string_view base, const std::vector<std::string>& parts);

// The same, but missing parts are created (permissions 0755) and a missing
// base is an error.
[[nodiscard]] Result<std::string> ensureRealDirs(std::string_view base, const std::vector<std::string>& parts);

}  // namespace kiv
