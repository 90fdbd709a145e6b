// Whether standard error is an interactive terminal, for output that only
// makes sense to a person watching (the redrawn progress line).
#pragma once

namespace kiv::platform {

// True when standard error is a terminal (isatty on POSIX, a console
// handle on Windows). A redirected or piped standard error is not.
bool stderrIsTerminal();

}  // namespace kiv::platform
