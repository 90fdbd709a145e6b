// Sign-in: password login, the device authorization grant, logout and the
// account answer.
#include "devserver/services.h"

namespace kiv::devserver {

namespace {

// Both sign-in paths answer with this shape; the client's decodeAuthResp reads the two tokens, the
// two expiry times and user.username from it.
Json tokensJson(const Tokens& t) {
  return {{"access_token", t.access},
          {"refresh_token", t.refresh},
          {"token_type", "Bearer"},
          {"access_expires_at", rfc3339(t.accessExpires)},
          {"refresh_expires_at", rfc3339(t.refreshExpires)},
          {"user", {{"username", t.username}}}};
}

Outcome<Answer> login(Services& s, Call& c) {
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string email, textField(body, "email", true));
  DS_ASSIGN(std::string password, textField(body, "password", true));
  DS_ASSIGN(Tokens t, s.store.login(email, password));
  return Answer{.body = tokensJson(t)};
}

// No field of the request is used, yet the body is parsed first, so a body that is refused starts
// no device code.
Outcome<Answer> deviceInit(Services& s, Call& c) {
  DS_ASSIGN(Json body, c.json());
  DeviceStart d = s.store.deviceInit();
  // For the code ABCD-EFGH the complete address ends in /device?user_code=ABCD-EFGH. The code is
  // appended as it is, so it must need no URL escaping.
  std::string uri = s.apiBase(c.req) + "/device";
  return Answer{.body = {{"device_code", d.deviceCode},
                         {"user_code", d.userCode},
                         {"verification_uri", uri},
                         {"verification_uri_complete", uri + "?user_code=" + d.userCode},
                         {"expires_in", d.expiresIn},
                         {"interval", d.interval}}};
}

// The client calls this repeatedly until it gets tokens. An error from the store becomes the
// answer, and the client goes on waiting at 401 but gives up at once on 400 or 410.
Outcome<Answer> deviceToken(Services& s, Call& c) {
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string code, textField(body, "device_code", true));
  DS_ASSIGN(Tokens t, s.store.deviceToken(code));
  return Answer{.body = tokensJson(t)};
}

Outcome<Answer> logout(Services& s, Call& c) {
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string refresh, textField(body, "refresh_token"));
  // Unknown or empty tokens are not an error: the client is signing out
  // either way.
  s.store.logout(refresh, c.bearer());
  return Answer{};
}

Outcome<Answer> me(Services& s, Call& c) {
  // The caller is settled first; without an account the call ends before the store is asked.
  DS_ASSIGN(Account who, s.who(c));
  return Answer{.body = s.store.me(who)};
}

}  // namespace

// The handlers keep a reference to s, so it must outlive the router's use of them.
void addAuthRoutes(Router& r, Services& s) {
  r.post("/v1/auth/login", [&s](Call& c) { return login(s, c); });
  r.post("/v1/auth/device/init", [&s](Call& c) { return deviceInit(s, c); });
  r.post("/v1/auth/device/token", [&s](Call& c) { return deviceToken(s, c); });
  r.post("/v1/auth/logout", [&s](Call& c) { return logout(s, c); });
  r.get("/v1/me", [&s](Call& c) { return me(s, c); });
}

}  // namespace kiv::devserver
