// For whom a cloud-save sync runs: the server (the API base in its
// normalised form) and the platform account. Every sync record (state
// files, the account ledger) is keyed by the pair, so that two accounts or
// two servers on one computer never share one.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

struct saveOwner {
  std::string Server;     // "server": normalizeServer of the API base
  std::string AccountID;  // "account_id": the "id" of "/v1/me"
  friend bool operator==(const saveOwner&, const saveOwner&) = default;
};

// The API base as sync records key it: trimmed; scheme and host name in
// lower case; the scheme's default port dropped (443 for https, 80 for
// http), any other port kept; an IPv6 host in brackets; trailing "/"
// removed from the path and from the whole. A text that doesn't parse as a
// URL with a scheme and a host comes back untrimmed with its trailing "/"
// removed.
std::string normalizeServer(std::string_view base);

// The API base as older versions keyed state files: all trailing "/"
// removed, nothing else changed.
std::string legacyServer(std::string_view base);

}  // namespace kiv
