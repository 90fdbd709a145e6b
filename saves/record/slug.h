// App slugs on the command line of the saves subcommands.
//
// A slug names the app in API paths and file names: the state file uses it
// as typed, the lock folder and the account ledger under localfs::appKey.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"
#include "cmd/kiv/commands.h"

namespace kiv {

// Not empty, not "." or "..", and none of "/", "\", ":" and NUL. Anything
// else (upper case, blanks, non-ASCII) is accepted.
bool validSlug(std::string_view slug);

// For subcommands without flags: exactly one argument, not empty, not
// beginning with "-", and a valid slug; else "usage: kiv saves %s SLUG"
// with the subcommand.
[[nodiscard]] Result<std::string> savesSlug(const Args& args, std::string_view subcommand);

// For subcommands with flags: the first argument is the slug (present, not
// beginning with "-", valid; else "usage: kiv saves %s SLUG [flags]"), the
// rest goes to flags.parse (whose exit mode ends the process on a flag
// error). Arguments left after the flags are the caller's to ignore.
[[nodiscard]] Result<std::string> savesSlugFlags(const Args& args, std::string_view subcommand,
                                                 FlagSet& flags);

// A hash or fingerprint as messages show it: its first 12 characters (all
// of a shorter one), or "(none)" when empty.
std::string shortHash(std::string_view sha);

}  // namespace kiv
