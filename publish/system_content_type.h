// The operating system's own mapping of file extensions to content types,
// consulted for extensions that the build table does not know.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// The system's content type for ext (with its dot, as written), or "" when
// it has none. Linux: the mime.types files; Windows: the "Content Type" of
// the extension's key in the registry's classes.
std::string systemContentType(std::string_view ext);

}  // namespace kiv
