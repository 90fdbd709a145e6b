// The switch journal as read back from disk: any text decodes (a journal
// that doesn't parse still blocks syncs, with empty fields), and what
// decodes is written in canonical form and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "saves/record/ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::switchJournal j = kiv::decodeSwitchJournal(text);
  std::string bytes = kiv::canonicalJSON(j);
  if (!bytes.starts_with("{\"to_server\":") || bytes.back() != '}') std::abort();
  if (!(kiv::decodeSwitchJournal(bytes) == j)) std::abort();
  // The unfinished-switch message names the account whatever it holds.
  if (kiv::switchUnfinishedError(j).message().find(j.ToAccount) == std::string::npos) std::abort();
  return 0;
}
