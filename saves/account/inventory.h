// The switch's inventory: every save file that the old account's ledger
// records, listed before anything moves, with the identity of every
// recorded root folder and of every listed file's folder pinned, so that a
// folder unplugged, renamed or swapped for a link before its files move is
// noticed rather than followed.
//
// Only patterns that compileLedgerPattern accepts take part ("{INSTALL_DIR}"
// roots and the like are skipped throughout); apps go in ascending slug
// order, patterns in list order.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "localfs/exact_move.h"
#include "saves/record/ledger.h"

namespace kiv {

inline constexpr size_t maxSwitchFiles = 200000;               // files listed for one switch
inline constexpr size_t maxSwitchNameBytes = size_t(64) << 20;  // bytes of their real paths

// A recorded root that is missing, no real folder, or another folder than
// when the switch began. Passed up unchanged, so that the user sees how to
// stop tracking it.
struct rootMissingError final : ErrorInfo {
  std::string root;
  explicit rootMissingError(std::string root) : root(std::move(root)) {}
  // "%s holds saves kiv tracks but isn't available; reconnect it, or stop
  // tracking it (its files won't be backed up)\nto stop tracking it: kiv
  // saves forget %q"
  std::string message() const override;
};

// One listed move.
struct switchMove {
  std::string slug;                 // the app's key in the ledger
  std::string root;                 // the ledger pattern's Root
  std::vector<std::string> relDir;  // folders from the resolved root to the file's folder
  localfs::fileID dirID;            // the identity of the file's folder when listed
  std::string src;                  // the file's real path
  std::string dst;                  // its destination in the switch folder
  std::string top;                  // the switch folder
};

// The identities of the recorded roots (by Root, as in the ledger), taken
// before the switch changes anything.
class rootIDs {
 public:
  // Success only when the pattern's root is known here and is still that
  // folder; else rootMissingError.
  [[nodiscard]] Error same(const ledgerPattern& p) const;
  // same for every compilable pattern of the ledger; the first error.
  [[nodiscard]] Error check(const machineAccount& ledger) const;

  std::map<std::string, localfs::fileID> ids;
};

// Takes the identity of every compilable pattern's root; a root that has
// none gives rootMissingError.
[[nodiscard]] Result<rootIDs> captureRoots(const machineAccount& ledger);

// Whether an (interrupted) switch folder already uses the legacy layout:
// a slug folder that holds a folder named with 1 to 11 ASCII digits. A
// missing folder is not legacy.
[[nodiscard]] Result<bool> legacyBackupLayout(std::string_view top);

// The limits of one inventory; tests may lower them.
struct switchLimits {
  size_t files = maxSwitchFiles;
  size_t nameBytes = maxSwitchNameBytes;
};

// Lists the files of every compilable pattern into the switch folder top:
// top / slug / the pattern's namespaceID (or, in a legacy folder, its
// position) / the file's path below the pattern's base (its name, for a
// pattern that names one file). Files in reserved folders are skipped; a
// file covered twice goes with the first pattern. Errors: rootMissingError
// (the roots are checked before and after each walk); "%s: %w" with the
// slug around a walk error, the limit message "more than %d save files or
// %d MiB of file names to move", "%s is outside %s" and folder identity
// errors among them.
[[nodiscard]] Result<std::vector<switchMove>> switchInventoryIn(std::string_view top,
                                                                const machineAccount& ledger,
                                                                const rootIDs& roots,
                                                                const switchLimits& limits = {});

struct switchInventory {
  std::vector<switchMove> moves;
  rootIDs roots;
};
// captureRoots, then switchInventoryIn.
[[nodiscard]] Result<switchInventory> switchInventoryRoots(std::string_view top, const machineAccount& ledger);

}  // namespace kiv
