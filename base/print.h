// Result and progress lines on standard output; notes, warnings and the
// conflict box on standard error.
#pragma once

#include <string_view>

namespace kiv {

// Writes text to standard output and flushes it, so that a line announcing
// a long step is on screen before the step starts.
void printOut(std::string_view text);
// Writes text to standard error (unbuffered there).
void printErr(std::string_view text);

}  // namespace kiv
