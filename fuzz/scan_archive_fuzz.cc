// Restore planning without staging over arbitrary archives, in a "windows"
// context (folding, spelling and clash checks on) whose roots don't exist.
// Nothing is ever written; the scan may only fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "saves/archive/scan.h"
#include "saves/archive/tar_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kiv::saveContext ctx{"windows",
                                    {{"HOME", "/nonexistent-kiv-fuzz/home"},
                                     {"APPDATA", "/nonexistent-kiv-fuzz/home/AppData/Roaming"},
                                     {"LOCALAPPDATA", "/nonexistent-kiv-fuzz/home/AppData/Local"}},
                                    kiv::pathFlavour::posix};
  static const kiv::savePathDecls decls{
      {"windows", {"{APPDATA}/MyGame/**", "{LOCALAPPDATA}/MyGame/*.sav", "{INSTALL_DIR}/saves/**"}}};
  if (size == 0) return 0;
  // The first byte picks the form: the bytes as the archive itself, or the
  // rest compressed first, so that the fuzzer explores the tar structure.
  std::vector<uint8_t> archive;
  if (data[0] & 1) {
    std::string z = kiv::fixture::gzip(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    archive.assign(z.begin(), z.end());
  } else {
    archive.assign(data + 1, data + size);
  }
  auto scan = kiv::scanArchiveWith(archive, ctx, decls, false, {"/nonexistent-kiv-fuzz/home/AppData/Local/kiv"});
  if (scan) (void)scan->fp();
  return 0;
}
