// Object storage on its own listener. The API hands out presigned URLs; a
// URL names one object key, an expiry and, for uploads, the exact length
// and content type, all signed with HMAC-SHA256 under the data folder's
// secret. Objects are files named by the SHA-256 of their key, so no key
// ever becomes a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devserver/router.h"
#include "devserver/store.h"

namespace kiv::devserver {

class Signer {
 public:
  explicit Signer(std::string secret) : secret_(std::move(secret)) {}

  // base is the storage listener's URL ("http://host:port").
  std::string putURL(const std::string& base, const std::string& key, int64_t size,
                     const std::string& contentType, int64_t expires) const;
  std::string getURL(const std::string& base, const std::string& key, int64_t expires) const;

  // Why the request's signature does not allow method on key, or nothing.
  std::optional<std::string> refusal(const httplib::Request& req, const std::string& method,
                                     const std::string& key) const;

 private:
  std::string sign(const std::string& method, const std::string& key, const std::string& expires,
                   const std::string& length, const std::string& type) const;
  std::string secret_;
};

// Keys are 1 to 512 bytes of [A-Za-z0-9._-] parts joined by single "/",
// without "." or ".." parts.
bool validKey(const std::string& key);

// PUT and GET of objects under objectsDir.
void addStorageRoutes(Router& r, Store& store, const Signer& signer, const std::string& objectsDir);

}  // namespace kiv::devserver
