/*
 * Reduces spellings of one server address to a single key by parsing, lowering and trimming it.
 */
#include "saves/record/owner.h"

#include "base/format.h"
#include "net/url.h"

namespace kiv {
namespace {

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string normalizeServer(std::string_view base) {
  auto u = net::parseURL(trimASCIISpace(base));
  if (!u || u->scheme.empty() || u->host.empty()) return withoutTrailingSlashes(base);
  u->scheme = asciiLower(u->scheme);
  u->host = u->normalizedHost();
  // Trimmed separately because a query may follow the path, where trimming the whole text wouldn't
  // reach.
  u->path = withoutTrailingSlashes(u->path);
  return withoutTrailingSlashes(u->str());
}

std::string legacyServer(std::string_view base) { return withoutTrailingSlashes(base); }

}  // namespace kiv
