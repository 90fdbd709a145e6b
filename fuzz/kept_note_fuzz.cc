// The note of a kept copy and a kept folder's name as read back from disk:
// any text either is no note or decodes to one whose canonical text reads
// back the same; any name either is no kept copy's or gives a time that
// formats again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "localfs/kept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<kiv::localfs::keptNote> n = kiv::localfs::decodeKeptNote(text)) {
    if (n->why.empty()) std::abort();
    std::string bytes = kiv::localfs::encodeKeptNote(*n);
    std::optional<kiv::localfs::keptNote> again = kiv::localfs::decodeKeptNote(bytes);
    if (!again || again->why != n->why || again->fromAccount != n->fromAccount ||
        again->fromServer != n->fromServer) {
      std::abort();
    }
  }
  if (std::optional<kiv::localfs::keptName> k = kiv::localfs::parseKeptName(text)) {
    if (k->prefix.empty() || !text.starts_with(k->prefix)) std::abort();
    if (kiv::formatRFC3339(k->time).size() != 20) std::abort();
  }
  return 0;
}
