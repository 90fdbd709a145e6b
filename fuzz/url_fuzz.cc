// URLs from outside: endpoint bases from the environment, redirect
// locations and presigned URLs from servers. Input: a flag byte, then text.
//   bit 0 clear: parseURL of the text; a parsed URL with a scheme or a
//                host, written and parsed again, gives the same parts
//                and the same text.
//   bit 0 set:   the text as a redirect location against a fixed base;
//                the resolved URL writes as text that parses back to it.
// Either way joinPath, hostname and port take what was parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.h"

namespace {

bool sameParts(const kiv::net::URL& a, const kiv::net::URL& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.userinfo == b.userinfo &&
         a.hasUserinfo == b.hasUserinfo && a.host == b.host && a.path == b.path && a.query == b.query &&
         a.forceQuery == b.forceQuery && a.fragment == b.fragment;
}

void checkWritten(const kiv::net::URL& u) {
  std::string text = u.str();
  auto back = kiv::net::parseURL(text);
  if (!back) std::abort();
  if (back->str() != text) std::abort();
  (void)u.hostname();
  (void)u.port();
  kiv::net::URL joined = u;
  joined.joinPath("v1/apps/a b/../c");
  (void)joined.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    auto u = kiv::net::parseURL(text);
    if (!u) return 0;
    // A reference with neither scheme nor host is only ever resolved, not
    // sent, and "////" (an empty authority, then "//") has no text form
    // of its own.
    if (u->scheme.empty() && u->host.empty()) {
      (void)u->str();
      return 0;
    }
    auto back = kiv::net::parseURL(u->str());
    if (!back || !sameParts(*u, *back)) std::abort();
    checkWritten(*u);
    return 0;
  }
  static const kiv::net::URL base = *kiv::net::parseURL("https://user@api.example.test:8443/v1/saves/x?q=1#top");
  auto r = kiv::net::resolveReference(base, text);
  if (!r) return 0;
  checkWritten(*r);
  return 0;
}
