/*
 * Parses the API base and rejoins its scheme and host alone.
 */
#include "publish/api_origin.h"

#include "cmd/kiv/api.h"
#include "net/url.h"

namespace kiv {

Result<std::string> apiOrigin() {
  KIV_ASSIGN(net::URL u, net::parseURL(apiBase()));
  return u.scheme + "://" + u.host;
}

}  // namespace kiv
