// Result and progress lines on standard output.
#pragma once

#include <string_view>

namespace kiv {

// Writes text to standard output and flushes it, so that a line announcing
// a long step is on screen before the step starts.
void printOut(std::string_view text);

}  // namespace kiv
