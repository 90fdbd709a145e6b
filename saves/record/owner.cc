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
  std::string host = asciiLower(u->hostname());
  std::string port = u->port();
  if ((u->scheme == "https" && port == "443") || (u->scheme == "http" && port == "80")) port.clear();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (!port.empty()) host += ":" + port;
  u->host = host;
  u->path = withoutTrailingSlashes(u->path);
  return withoutTrailingSlashes(u->str());
}

std::string legacyServer(std::string_view base) { return withoutTrailingSlashes(base); }

}  // namespace kiv
