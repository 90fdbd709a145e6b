// The credentials file as read back from disk: any text either fails to
// decode with a message, or decodes to a record that is written and read
// back unchanged (tokens, user name, API base and both expiry times with
// their offsets).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/format.h"
#include "cmd/kiv/creds.h"

namespace {

bool same(const kiv::creds& a, const kiv::creds& b) {
  return a.AccessToken == b.AccessToken && a.RefreshToken == b.RefreshToken &&
         a.AccessExpiresAt == b.AccessExpiresAt && a.RefreshExpiresAt == b.RefreshExpiresAt &&
         a.Username == b.Username && a.APIBase == b.APIBase;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = kiv::decodeCreds(text);
  if (!c) {
    if (c.error().message().empty()) std::abort();
    return 0;
  }
  auto back = kiv::decodeCreds(kiv::encodeCreds(*c));
  if (!back) std::abort();
  // Text that is not UTF-8 is written with replacement characters, so only
  // records of valid text come back byte for byte.
  if (kiv::validUTF8(c->AccessToken) && kiv::validUTF8(c->RefreshToken) && kiv::validUTF8(c->Username) &&
      kiv::validUTF8(c->APIBase) && !same(*c, *back)) {
    std::abort();
  }
  return 0;
}
