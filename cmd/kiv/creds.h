// The credential store: the result of a sign-in, kept in one JSON file in
// the user configuration folder ("kiv/credentials.json"), or a team token
// from KIV_TOKEN, which takes precedence and needs no file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kiv {

struct creds {
  std::string AccessToken;
  std::string RefreshToken;
  Time AccessExpiresAt;
  Time RefreshExpiresAt;
  std::string Username;
  std::string APIBase;  // the API base at sign-in, for display only
};

inline const Error errNoStoredCredentials = newError("no stored credentials — run `kiv login` first");

// The stored sign-in belongs to another server than the endpoint base:
// its tokens are never sent there. Message: "not signed in to SERVER —
// run `kiv login` first".
struct notSignedInError final : ErrorInfo {
  std::string server;        // the endpoint base's origin
  std::string storedServer;  // the origin of the stored sign-in's api_base
  notSignedInError(std::string s, std::string stored) : server(std::move(s)), storedServer(std::move(stored)) {}
  std::string message() const override;
};

// The origin by which servers are compared (net::URL::origin()); a base
// that does not parse as an absolute URL stands for itself.
std::string serverOrigin(std::string_view base);

// Whether token can be sent in a request header: a line break (or any other
// control character) would end the header and start another. Error: "token
// holds a line break or another control character".
Error checkToken(std::string_view token);

// The file's full path. Errors: the user configuration folder's.
Result<std::string> credsPath();

// Creates the folder (0700, with missing parents) and writes the record as
// indented JSON (0600), replacing any previous content. File system errors
// are returned as they come; a half-written file may remain.
Error saveCreds(const creds& c);

// KIV_TOKEN when set and not empty (APIBase from the endpoint base), else
// the file. The tokens are given to hideSecret (base/format.h), so that no
// message shows them. A stored sign-in that holds a token is given out only
// while the endpoint base names its own server (same origin as its
// api_base); KIV_TOKEN is the caller's choice and is never checked so.
// Errors: errNoStoredCredentials when there is no file; notSignedInError
// for another server; "corrupt credentials at %s: %w" when it does not
// decode or a token fails checkToken; "KIV_TOKEN: %w" for checkToken's
// error; read errors unchanged.
Result<creds> loadCreds();

// loadCreds without the server check, and the check alone (null, or the
// notSignedInError), for logout, which tells the user which server a
// sign-in belongs to.
Result<creds> loadStoredCreds();
Error checkCredsServer(const creds& c);

// The line that follows the error line when err holds a 401 answer to a
// call that carried a token: what to do about a sign-in that is no longer
// accepted (KIV_TOKEN's wording when that variable is set). "" otherwise.
std::string signInHint(const Error& err);

// Removes the file; a missing file counts as success.
Error clearCreds();

// The record as the file holds it, and back (for tests and tools).
std::string encodeCreds(const creds& c);
Result<creds> decodeCreds(std::string_view text);

}  // namespace kiv
