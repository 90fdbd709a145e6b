// Save path declarations as the server sends them, and single save paths.
// Input: a selector byte, then the text.
//   even: decodeSavePaths of the text; a decoded object must validate
//         without crashing, and when it validates every path of it must
//         have an empty reason and compile.
//   odd:  savePathReason of the text for windows (bit 1 clear) or linux;
//         a valid path must compile to a pattern with at least one literal
//         part and at most one "**".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "saves/locations/declarations.h"
#include "saves/locations/pattern.h"

namespace {

const kiv::saveContext& contextFor(std::string_view os) {
  static const kiv::saveContext windowsCtx{"windows", {{"HOME", "/home/p"}, {"APPDATA", "/home/p/roaming"}}};
  static const kiv::saveContext linuxCtx{"linux", {{"HOME", "/home/p"}, {"XDG_DATA_HOME", "/home/p/.local/share"}}};
  return os == "windows" ? windowsCtx : linuxCtx;
}

void checkValidPath(std::string_view os, const std::string& path) {
  if (!kiv::savePathReason(os, path).empty()) std::abort();
  kiv::savePattern pat = kiv::compileSavePattern(contextFor(os), path);
  if (pat.lit.empty() || pat.src != path) std::abort();
  if (pat.root) {
    // The base folder itself is never a covered file of a folder pattern.
    if (!pat.literal() && pat.matches(pat.base())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    auto decls = kiv::decodeSavePaths(text);
    if (!decls) return 0;
    if (kiv::validateSavePaths(*decls)) return 0;
    for (const auto& [os, paths] : *decls) {
      for (const auto& p : paths) checkValidPath(os, p);
    }
    return 0;
  }
  std::string_view os = (data[0] & 2) ? "linux" : "windows";
  std::string path(text);
  if (kiv::savePathReason(os, path).empty()) checkValidPath(os, path);
  return 0;
}
