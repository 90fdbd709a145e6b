// The restore journal: slug + ".restoring" in the lock folder, present
// while a restore of the cloud save has begun on this machine and not
// completed. Compact JSON, written atomically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv {

struct restoreJournal {
  std::string CloudSHA;   // "cloud_sha": sha256 of the cloud save being restored
  std::string StartedAt;  // "started_at": UTC, RFC 3339 to the second with "Z"
  std::string RebindTo;   // "rebind_to": raw JSON, left out when empty; never written here
  // "unplaced_roots": the Windows save folders (root ids) whose files the
  // restore met but couldn't place, since no save path of this OS pairs
  // with them; left out when empty.
  std::vector<std::string> UnplacedRoots;
  friend bool operator==(const restoreJournal&, const restoreJournal&) = default;
};

// {"cloud_sha":...,"started_at":...[,"unplaced_roots":[...]]}: compact, no
// trailing line break.
std::string encodeJournal(const restoreJournal& j);

struct journalRead {
  restoreJournal journal;
  bool present = false;
};
// What a journal's text says: text that doesn't decode counts as a journal
// with empty fields (a damaged journal still marks an unfinished restore);
// one whose "rebind_to" is set (null included) counts as absent.
journalRead decodeJournal(std::string_view text);

// decodeJournal of the file's content. A missing file: not present, no
// error. Another read failure: the error.
[[nodiscard]] Result<journalRead> readJournalFile(std::string_view path);

}  // namespace kiv
