// Whether standard error is an interactive terminal, for output that only
// makes sense to a person watching (the redrawn progress line).
#pragma once

namespace kiv::platform {

// True when standard error is a terminal (isatty on POSIX, a console
// handle on Windows). A redirected or piped standard error is not.
bool stderrIsTerminal();

// The width in columns of the terminal on standard error, or 0 when it is
// not a terminal or does not say (TIOCGWINSZ; the console window's width).
int stderrColumns();

}  // namespace kiv::platform
