// The content type of a build file, from its name.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// The content type for a file name: the built-in table of build formats
// (matched by the lower-cased extension) wins; then the system's own
// extension mapping (the mime.types files on Linux) with the extension as
// written; then "application/octet-stream". The extension runs from the
// last "." to the end, unless a "/" or "\" follows that dot.
std::string contentTypeFor(std::string_view name);

// The extension of name as contentTypeFor sees it, dot included; "" when
// there is none.
std::string_view fileExtension(std::string_view name);


}  // namespace kiv
