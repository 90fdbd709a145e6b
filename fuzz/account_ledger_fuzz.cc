// The account ledger as read back from disk: any text either fails to
// decode, or decodes to a normalised record (apps with patterns unique by
// root and glob, sorted) whose canonical form decodes to the same record
// and is written again byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "saves/record/ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = kiv::decodeAccount(text);
  if (!a) {
    if (a.error().message().empty()) std::abort();
    return 0;
  }
  if (a->Server.empty() || a->AccountID.empty()) std::abort();
  for (const auto& [key, app] : a->Apps) {
    for (size_t i = 1; i < app.Patterns.size(); ++i) {
      const auto& p = app.Patterns[i - 1];
      const auto& q = app.Patterns[i];
      if (!(p.Root < q.Root || (p.Root == q.Root && p.Glob < q.Glob))) std::abort();
    }
    for (const auto& p : app.Patterns) {
      if (p.namespaceID().size() != 12) std::abort();
    }
  }
  std::string bytes = kiv::canonicalJSON(*a);
  if (bytes.empty() || bytes.back() == '\n') std::abort();
  auto back = kiv::decodeAccount(bytes);
  if (!back) std::abort();
  // The decoder turns bytes that are not UTF-8 into U+FFFD, so what it
  // gives is always written back exactly.
  if (back->Server != a->Server || back->AccountID != a->AccountID || back->Apps != a->Apps) std::abort();
  if (kiv::canonicalJSON(*back) != bytes) std::abort();
  return 0;
}
