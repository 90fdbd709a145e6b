/*
 * Checks the slug argument before a subcommand uses it, turning bad input into a usage error.
 */
#include "saves/record/slug.h"

#include "base/format.h"

namespace kiv {

bool validSlug(std::string_view slug) {
  if (slug.empty() || slug == "." || slug == "..") return false;
  // The explicit length 4 keeps the NUL in the set; a plain literal would end before it.
  return slug.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<std::string> savesSlug(const Args& args, std::string_view subcommand) {
  // "-x" is a valid slug, but here it reads as a flag.
  if (args.size() != 1 || args[0].empty() || args[0].starts_with('-') || !validSlug(args[0])) {
    return fail(errorf("usage: kiv saves %s SLUG", subcommand));
  }
  return args[0];
}

Result<std::string> savesSlugFlags(const Args& args, std::string_view subcommand, FlagSet& flags) {
  if (args.empty() || args[0].starts_with('-') || !validSlug(args[0])) {
    return fail(errorf("usage: kiv saves %s SLUG [flags]", subcommand));
  }
  KIV_TRY(flags.parse(Args(args.begin() + 1, args.end())));
  return args[0];
}

std::string shortHash(std::string_view sha) {
  if (sha.empty()) return "(none)";
  return std::string(sha.substr(0, 12));
}

}  // namespace kiv
