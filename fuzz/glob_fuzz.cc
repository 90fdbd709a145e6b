// globMatch against the dynamic-programming reference. Input: a flag byte
// (bit 0: fold), then the pattern and the name separated by the first NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "saves/locations/pattern.h"
#include "saves/locations/testing/glob_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 512) return 0;
  bool fold = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string_view pattern = rest.substr(0, nul), name = rest.substr(nul + 1);
  bool got = kiv::globMatch(pattern, name, fold);
  if (got != kiv::reference::globReference(pattern, name, fold)) std::abort();
  // Folding only ever adds matches.
  if (!fold && got && !kiv::globMatch(pattern, name, true)) std::abort();
  return 0;
}
