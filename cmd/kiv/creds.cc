/*
 * Stores the tokens of a sign-in in a file and decides which tokens a caller gets. loadStoredCreds
 * chooses the source, environment before file, and checks the tokens and registers them as secrets
 * before it returns them; loadCreds adds the comparison of servers. saveCreds and clearCreds
 * change the same file, whose place comes from credsPath. No loaded record is cached here, so each
 * load looks at the environment afresh.
 */
#include "cmd/kiv/creds.h"

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "cmd/kiv/api.h"
#include "localfs/desktop.h"
#include "net/url.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/fs.h"

namespace kiv {
namespace {

// Creates path and its missing parents with perm; existing folders are
// left as they are.
Error mkdirAll(const std::string& path, uint32_t perm) {
  // A failed stat of any kind is taken as a missing path; if the cause is another one, the mkdir
  // below reports it.
  if (auto info = platform::stat(path)) {
    if (info->isDir()) return {};
    return errorf("mkdir %s: not a directory", path);
  }
  std::string parent = nativepath::dir(path);
  // The comparison ends the recursion at a path that is its own parent, such as the root.
  if (parent != path) KIV_TRY(mkdirAll(parent, perm));
  Error err = platform::mkdir(path, perm);
  // Another process may have created the folder since the stat, which is as good as creating it
  // here.
  if (err && platform::isExist(err)) return {};
  return err;
}


}  // namespace

std::string encodeCreds(const creds& c) {
  // OrderedJson keeps the order of insertion, so these lines set the order of the keys in the
  // file.
  OrderedJson j;
  j["access_token"] = c.AccessToken;
  j["refresh_token"] = c.RefreshToken;
  j["access_expires_at"] = formatRFC3339Nano(c.AccessExpiresAt);
  j["refresh_expires_at"] = formatRFC3339Nano(c.RefreshExpiresAt);
  j["username"] = c.Username;
  j["api_base"] = c.APIBase;
  return encodeIndent(j);
}

namespace {

// Stops at the first field that does not decode, which can leave c partly filled; decodeCreds then
// returns the error and drops c.
Error decodeFields(const Json& j, creds& c) {
  KIV_TRY(expectObject(j, "credentials"));
  KIV_TRY(readString(j, "access_token", c.AccessToken));
  KIV_TRY(readString(j, "refresh_token", c.RefreshToken));
  KIV_TRY(readTime(j, "access_expires_at", c.AccessExpiresAt));
  KIV_TRY(readTime(j, "refresh_expires_at", c.RefreshExpiresAt));
  KIV_TRY(readString(j, "username", c.Username));
  return readString(j, "api_base", c.APIBase);
}

}  // namespace

Result<creds> decodeCreds(std::string_view text) {
  KIV_ASSIGN(Json j, parseJson(text));
  creds c;
  if (Error err = decodeFields(j, c)) return fail(err);
  return c;
}

Error checkToken(std::string_view token) {
  // The unsigned type keeps bytes from 0x80 up from turning negative and failing the first test. A
  // tab (0x09) is refused, a space (0x20) passes.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return newError("token holds a line break or another control character");
  }
  return {};
}

Result<std::string> credsPath() { return localfs::cliCredentialsPath(); }

Error saveCreds(const creds& c) {
  KIV_ASSIGN(std::string path, credsPath());
  KIV_TRY(mkdirAll(nativepath::dir(path), 0700));
  std::string data = encodeCreds(c);
  KIV_ASSIGN(platform::File f,
             platform::openFile(path, {.access = platform::Access::readWrite,
                                       .disposition = platform::Disposition::createAlways,
                                       .perm = 0600}));
  // An older file keeps its mode when truncated; the tokens must not stay
  // readable by others.
  KIV_TRY(f.chmod(0600));
  // The write comes after the chmod has succeeded, so a failed chmod leaves no new token in the
  // file, though opening it has already emptied the old record.
  KIV_TRY(f.write(data));
  return f.close();
}

std::string notSignedInError::message() const {
  return sprintf("not signed in to %s — run `kiv login` first", server);
}

std::string serverOrigin(std::string_view base) {
  auto u = net::parseURL(trimASCIISpace(base));
  if (!u || u->scheme.empty() || u->host.empty()) return std::string(base);
  return u->origin();
}

Error checkCredsServer(const creds& c) {
  // Without a token there is nothing to withhold, so such a record passes for any server.
  if (!platform::getEnv("KIV_TOKEN").empty() || (c.AccessToken.empty() && c.RefreshToken.empty())) return {};
  std::string server = serverOrigin(apiBase()), stored = serverOrigin(c.APIBase);
  if (server != stored) return makeError(notSignedInError(server, stored));
  return {};
}

Result<creds> loadCreds() {
  KIV_ASSIGN(creds c, loadStoredCreds());
  if (Error err = checkCredsServer(c)) return fail(err);
  return c;
}

std::string signInHint(const Error& err) {
  const apiErr* a = as<apiErr>(err);
  // A 401 to a call that carried no token says nothing about the sign-in, so it gets no hint.
  if (!a || a->Status != 401 || !a->tokenSent) return "";
  if (!platform::getEnv("KIV_TOKEN").empty()) {
    return "the token in $KIV_TOKEN has expired or was revoked; mint a new one in the portal (Team -> Tokens)";
  }
  return "your sign-in has expired or was revoked; run `kiv login` to sign in again";
}

Result<creds> loadStoredCreds() {
  // The value is used exactly as set, with no trimming. checkToken's message does not quote the
  // token, so the error can be shown before hideSecret has run.
  if (std::string token = platform::getEnv("KIV_TOKEN"); !token.empty()) {
    if (Error err = checkToken(token)) return fail(errorf("KIV_TOKEN: %w", err));
    hideSecret(token);
    creds c;
    c.AccessToken = token;
    c.APIBase = apiBase();
    return c;
  }
  KIV_ASSIGN(std::string path, credsPath());
  auto data = platform::readFile(path);
  if (!data) {
    if (platform::isNotExist(data.error())) return fail(errNoStoredCredentials);
    return fail(data.error());
  }
  auto c = decodeCreds(*data);
  if (!c) return fail(errorf("corrupt credentials at %s: %w", path, c.error()));
  // The refresh token is held to the same rule as the access token. An empty one passes, as a
  // record may lack either.
  for (const std::string& token : {c->AccessToken, c->RefreshToken}) {
    if (Error err = checkToken(token)) return fail(errorf("corrupt credentials at %s: %w", path, err));
    hideSecret(token);
  }
  return c;
}

Error clearCreds() {
  KIV_ASSIGN(std::string path, credsPath());
  Error err = platform::removeFile(path);
  if (err && platform::isNotExist(err)) return {};
  return err;
}

}  // namespace kiv
