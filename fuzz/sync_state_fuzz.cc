// The sync state file as read back from disk: any text either decodes or
// fails with an error, never crashes; what decodes is written in the file's
// form and reads back as the same record (less the older files' incomplete
// marker, which is never written).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "saves/record/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = kiv::decodeSyncState(text);
  if (!st) {
    if (st.error().message().empty()) std::abort();
    return 0;
  }
  std::string bytes = kiv::encodeSyncState(*st);
  if (!bytes.starts_with("{\n  \"server_sha256\": ") || bytes.back() != '}') std::abort();
  auto back = kiv::decodeSyncState(bytes);
  if (!back) std::abort();
  kiv::syncState want = *st;
  want.legacyIncomplete.clear();
  if (!(*back == want)) std::abort();
  if (kiv::encodeSyncState(*back) != bytes) std::abort();
  return 0;
}
