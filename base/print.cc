/*
 * Writes text to the standard streams by length, so no terminating zero is needed.
 */
#include "base/print.h"

#include <cstdio>

namespace kiv {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace kiv
