// Object storage on its own listener. The API hands out presigned URLs; a
// URL names one object key, an expiry and, for uploads, the exact length
// and content type, all signed with HMAC-SHA256 under the data folder's
// secret. Objects are files named by the SHA-256 of their key, so no key
// ever becomes a path.
#pragma once

#include <cstdint>
#include <functional>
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

// The file of key's object under objectsDir.
std::string objectPath(const std::string& objectsDir, const std::string& key);

// A body received into a fresh temporary file of the objects folder (named
// ".tmp-*", which a start-up removes when a killed server left one behind).
struct ReceivedBody {
  std::string tmp;  // the file; the caller renames it into place or removes it
  int64_t size = 0;
  std::string sha256;
  bool complete = false;  // the source gave all its bytes
};
// Feeds the body to its receiver; false when the body broke off.
using BodySource = std::function<bool(const httplib::ContentReceiver&)>;
// Streams source into a temporary file, hashing it on the way. A write
// failure removes the file and is a 500 refusal; a body that broke off
// comes back with complete false (and its file removed).
Outcome<ReceivedBody> receiveBody(const std::string& objectsDir, const BodySource& source);
// Renames a received body into place as key's object; false on failure.
bool placeObject(const ReceivedBody& body, const std::string& objectsDir, const std::string& key);

// Answers 200 with the file at path (size bytes of type), read as the
// client takes it; false when the file can't be opened.
bool serveFile(httplib::Response& res, const std::string& path, int64_t size,
               const std::string& type);

// PUT and GET of objects under objectsDir.
void addStorageRoutes(Router& r, Store& store, const Signer& signer, const std::string& objectsDir);

}  // namespace kiv::devserver
