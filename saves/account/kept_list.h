// `kiv saves backups [SLUG] [--json]`: the kept copies of saves
// (localfs/kept.h) in every backup root, newest first, one entry per game
// of each kept folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "localfs/kept.h"

namespace kiv {

struct keptCopy {
  std::string root;  // the backup root it lies in
  std::string name;  // the kept folder's name: the copy's name
  std::string slug;  // the game's folder in it, as written
  Time time;         // UTC, from the name
  std::vector<localfs::keptBy> why;  // from the note; else what the name says
  std::string fromServer, fromAccount;  // a switch's old account, when noted
  int64_t files = 0, bytes = 0;

  // root/name/slug: where the game's files lie.
  std::string folder() const;
  // "forced pull", "switch from account 42", "pull, game's write during a
  // pull", ...
  std::string whatKept() const;
};

// The copies under roots (missing roots hold none), only the game slug's
// when slug is not empty (compared under localfs::appKey). Newest first;
// the same second by name, descending (so "-2" comes before the first);
// then by game. A kept folder without any file is left out. Errors: "list
// the kept copies in %s: %w".
[[nodiscard]] Result<std::vector<keptCopy>> listKeptCopies(const std::vector<std::string>& roots,
                                                          std::string_view slug);

// One line each: local time, what kept it, the game, "%d file(s), %d
// bytes" and the name, in aligned columns; "no kept copies of saves" when
// there are none.
std::string keptListText(const std::vector<keptCopy>& copies);
// The same fields as a JSON array (keys in snake case, times in RFC 3339:
// "time" in UTC, "local_time" with the local offset).
std::string keptListJSON(const std::vector<keptCopy>& copies);

}  // namespace kiv
