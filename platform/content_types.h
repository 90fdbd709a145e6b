// The operating system's own mapping of file extensions to content types.
#pragma once

#include <string>
#include <string_view>

namespace kiv::platform {

// The system's content type for ext (with its dot, as written), or "" when
// it has none. Linux: the mime.types files (read once per process);
// Windows: the "Content Type" of the extension's key in the registry's
// classes.
std::string systemContentType(std::string_view ext);

// Looks ext (with its dot) up in the text of one mime.types file: lines of
// a type followed by its extensions without dots, "#" starting a comment.
// An exact match wins over one that ignores ASCII case. "" when absent.
// (The parser of the POSIX backend; pure text.)
std::string lookupMimeTypes(std::string_view text, std::string_view ext);

}  // namespace kiv::platform
