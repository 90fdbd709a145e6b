// What the saves subcommands share for comparing: the local save files of
// an app, the two comparisons on which status, push and pull decide, and
// whether this machine may upload an app's saves; and `kiv saves status`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "saves/locations/collect.h"
#include "saves/locations/context.h"
#include "saves/locations/pattern.h"
#include "saves/record/metadata.h"
#include "saves/record/state.h"

namespace kiv {

struct localSaveSet {
  std::string fp;               // content fingerprint; "" exactly when no file matches
  int count = 0;                // number of files
  std::vector<saveFile> files;  // sorted as collectFiles gives them
};
// collectFiles over meta's declarations, then the fingerprint of the files.
[[nodiscard]] Result<localSaveSet> localSaves(const saveMetadata& meta, const saveContext& ctx);

enum class localChange { same, changed, unrecorded };
// same: st.LocalFP present and equal to fp ("" equals ""); changed: present
// and different; unrecorded: absent.
localChange localChangeOf(const syncState& st, std::string_view fp);
// The cloud sha256 differs from st.ServerSHA256 ("" equals only "").
bool cloudChanged(const syncState& st, std::string_view cloudSHA);

// "this game also saves under %s, which this client can't reach; upload
// from the kiv desktop app with the game installed" for the first token
// without a root here; a pattern compile error as it is.
[[nodiscard]] Error uploadBlocked(const saveContext& ctx, const saveMetadata& meta);

// The verdict of the comparison table ("in-sync", "local-ahead (run: kiv
// saves push)", ...) for a state that still covers the cloud save.
std::string compareVerdict(const syncState& st, std::string_view fp, std::string_view cloudSHA);
// The verdict when the baseline is stale, else "".
std::string statusBlocked(const saveMetadata& meta, const std::vector<savePattern>& patterns,
                          std::string_view localFP, const syncState& st);
// A "run: kiv saves push" verdict turned into what blocks the push here.
std::string pushBlockedHead(std::string_view slug, const saveContext& ctx, const saveMetadata& meta,
                            std::string_view verdict, const syncState& st);

// For a Linux client whose lists don't pair, after a pull met files under
// Windows save folders: the line that says why they can't be placed
// ("note: the cloud save holds files under Windows save folders (...)"),
// and the status verdict in its place of "run: kiv saves pull".
std::string unpairedWindowsNote(const std::vector<std::string>& roots, std::string_view reason);
std::string unpairedWindowsVerdict(const std::vector<std::string>& roots);

}  // namespace kiv
