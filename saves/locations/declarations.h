// Save path declarations: where a publisher says an app keeps its saves,
// per operating system, for example {APPDATA}/MyGame/**.
//
// A save path is a leading token of the OS ("{APPDATA}"), a plain folder
// name where searching starts, and further parts that may use "*" (a run of
// characters within one part), "?" (one character) and one whole "**" part
// (any number of parts). The same validation runs before a declaration is
// sent to the server and before a received one is compiled into patterns,
// so nothing ever acts on a path that breaks these rules.
//
// This header depends on base/ only, so that the local platform server can
// validate declarations without the file-system parts of the save walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv {

inline constexpr size_t maxSavePathBytes = 512;    // bytes per save path
inline constexpr size_t maxSavePathParts = 16;     // parts, the token included
inline constexpr size_t maxWildcardsPerPart = 8;   // "*" and "?" per part
inline constexpr size_t maxSavePathsPerOS = 32;    // paths in one OS's list

// OS key to the leading tokens allowed there, braces included, in order.
// Whether a key is present is also the test of whether an OS is supported.
const std::map<std::string, std::vector<std::string>, std::less<>>& saveTokens();
// OS key to the example quoted when a path lacks its token.
const std::map<std::string, std::string, std::less<>>& saveTokenExamples();

// True for "windows" and "linux".
bool supportedSaveOS(std::string_view os);

// A declarations object: OS key to its ordered list of save paths. An absent
// key (or a null list in JSON) means the OS has no paths.
using savePathDecls = std::map<std::string, std::vector<std::string>>;

// The error of validation. Text: "save_paths.<os>: <reason>" when index is
// negative, else "save_paths.<os>[<index>]: <reason>".
struct savePathError : ErrorInfo {
  std::string os;      // the OS key, or the offending key
  int64_t index = -1;  // position in the list; -1 when the key itself is bad
  std::string reason;

  savePathError(std::string os, int64_t index, std::string reason)
      : os(std::move(os)), index(index), reason(std::move(reason)) {}
  std::string message() const override;
};

// Why path is not a valid save path on os, or "" when it is valid. os must
// be a key of saveTokens().
std::string savePathReason(std::string_view os, std::string_view path);

// Validates one OS's list; the error is a savePathError naming the first
// offending path (for a duplicate, the later of the two).
[[nodiscard]] Error validateSavePathList(std::string_view os, const std::vector<std::string>& paths);

// Decodes the raw JSON value of save_paths as the server sends it. Blank
// input (the member was absent) is an empty object. Paths are not
// validated; keys other than windows and linux are kept.
[[nodiscard]] Result<savePathDecls> decodeSavePaths(std::string_view raw);

// Validates a whole object: the windows list, then the linux list, then any
// other key (the first in byte order is reported). nullopt stands for a JSON
// null: "save_paths must be an object, not null".
[[nodiscard]] Error validateSavePaths(const std::optional<savePathDecls>& decls);

}  // namespace kiv
