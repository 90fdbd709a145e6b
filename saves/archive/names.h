// Which member names a restore can recreate, on Windows and anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

// Why one path part can't be a Windows file name, or "" when it can.
std::string windowsNameProblem(std::string_view part);

// Why no client could restore an archive member of this name, or "".
std::string memberNameProblem(std::string_view name);

// Paths with "/" separators. Finds a file path j that, folded to lower case
// (Unicode), equals a folder of an earlier-recorded path i: returns (j, i).
// Each folder is recorded with the first path that contains it.
std::optional<std::pair<size_t, size_t>> foldedTreeClash(const std::vector<std::string>& paths);

}  // namespace kiv
