// The restore journal as read back from disk: any text decodes (a journal
// that doesn't parse still marks an unfinished restore, with empty fields),
// and a present one is written compactly and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "saves/record/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::journalRead j = kiv::decodeJournal(text);
  if (!j.present) {
    // A rebinding makes a journal absent, and it keeps no fields.
    if (!(j.journal == kiv::restoreJournal{})) std::abort();
    return 0;
  }
  if (!j.journal.RebindTo.empty()) std::abort();
  std::string bytes = kiv::encodeJournal(j.journal);
  if (!bytes.starts_with("{\"cloud_sha\":") || bytes.back() != '}') std::abort();
  kiv::journalRead back = kiv::decodeJournal(bytes);
  if (!back.present || !(back.journal == j.journal)) std::abort();
  return 0;
}
