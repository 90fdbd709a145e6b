// Absolute, extended-length paths for the Windows file-moving calls, so that
// paths longer than the classic 260 characters work. The text operations are
// pure and testable on every host; longPath asks the OS for the current
// folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::localfs {

// p in extended-length form, on bytes: "\\?\..." and device paths
// ("\\.\...") unchanged; a drive path "X:\..." gets "\\?\" in front; a share
// "\\server\share..." becomes "\\?\UNC\server\share..."; everything else
// (relative, "C:x", forward slashes, "\\\x") is returned unchanged.
std::string extendedLengthPath(std::string_view p);

// The Windows form of longPath for a path already made absolute: cleaned
// with the Windows flavour (repeated separators collapsed, "." and ".."
// resolved, "/" turned into "\", no trailing separator), then
// extendedLengthPath.
std::string winLongPath(std::string_view absolute);

// p made absolute against the current folder and cleaned; on Windows also
// in extended-length form (winLongPath). On POSIX there is no length limit
// to escape, so the result is the absolute, cleaned path.
// Errors: the platform's (the current folder cannot be found).
Result<std::string> longPath(std::string_view p);

}  // namespace kiv::localfs
