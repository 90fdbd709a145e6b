// The control interface for tests: seeding, device approvals, timings,
// faults and the request log. Mounted only with --control, and refused to
// any caller that is not on this machine.
#include "devserver/seed.h"
#include "devserver/services.h"

namespace kiv::devserver {

namespace {

// Compares the text of the peer address. The third prefix covers IPv4 peers seen through an IPv6
// socket, which appear as ::ffff:127.0.0.1.
bool loopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// No timing is allowed past ten years: far enough for any test, and far
// enough from 2^63 that adding one to the clock can't overflow.
constexpr int64_t kMaxSettingSeconds = int64_t(10) * 366 * 86400;
// Saves are files on the storage listener, which takes no larger body.
constexpr int64_t kMaxSaveCap = int64_t(64) << 30;

// Uses the same seven keys that setSettings accepts, so an answer can be posted back unchanged. A
// new setting has to be added in both places.
Json settingsJson(const Settings& s) {
  return {{"access_ttl_seconds", s.accessTTL},
          {"refresh_ttl_seconds", s.refreshTTL},
          {"device_expires_in", s.deviceExpiresIn},
          {"device_interval", s.deviceInterval},
          {"upload_lifetime_seconds", s.uploadLifetime},
          {"presign_ttl_seconds", s.presignTTL},
          {"max_save_bytes", s.maxSaveBytes}};
}

Outcome<Answer> setSettings(Services& s, Call& c) {
  DS_ASSIGN(Json body, c.json());
  // The pointers in the table below aim into this copy, so an error return part way through the
  // loop leaves the store's settings as they were.
  Settings st = s.store.settings();
  struct {
    const char* key;
    int64_t* field;
    int64_t min, max;
  } fields[] = {{"access_ttl_seconds", &st.accessTTL, 0, kMaxSettingSeconds},
                {"refresh_ttl_seconds", &st.refreshTTL, 0, kMaxSettingSeconds},
                {"device_expires_in", &st.deviceExpiresIn, 0, kMaxSettingSeconds},
                {"device_interval", &st.deviceInterval, 0, kMaxSettingSeconds},
                {"upload_lifetime_seconds", &st.uploadLifetime, 0, kMaxSettingSeconds},
                {"presign_ttl_seconds", &st.presignTTL, 0, kMaxSettingSeconds},
                {"max_save_bytes", &st.maxSaveBytes, 1, kMaxSaveCap}};
  for (auto& f : fields) {
    // A key that is not found keeps its present value, so a body may change one setting alone.
    if (!jsonField(body, f.key)) continue;
    DS_ASSIGN(*f.field, intField(body, f.key));
    // Both bounds are inclusive. A lifetime of 0 is accepted, as is 316224000 (10 * 366 * 86400),
    // while max_save_bytes must be at least 1.
    if (*f.field < f.min || *f.field > f.max) {
      return badRequest(std::string(f.key) + " must be between " + std::to_string(f.min) +
                        " and " + std::to_string(f.max));
    }
  }
  s.store.setSettings(st);
  return Answer{.body = settingsJson(st)};
}

// Serves both approve and deny. Only an approval looks up a user; a denial hands the store an
// empty userId. A failed lookup returns before deviceDecide, so the code stays undecided.
Outcome<Answer> decideDevice(Services& s, Call& c, bool approve) {
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string code, textField(body, "user_code"));
  std::string userId;
  if (approve) {
    DS_ASSIGN(std::string user, textField(body, "username", true));
    DS_ASSIGN(userId, s.store.userIdByName(user));
  }
  DS_ASSIGN(std::string decided, s.store.deviceDecide(code, userId, approve));
  return Answer{.body = {{"user_code", decided}}};
}

Outcome<Answer> addFaults(Services& s, Call& c) {
  DS_ASSIGN(Json body, c.json());
  const Json* many = jsonField(body, "faults");
  // Takes either a "faults" array or one fault as the whole body, which is wrapped in a
  // one-element list. A "faults" value that is not an array does not count, and the body itself is
  // then parsed as a fault.
  Json list = many && many->is_array() ? *many : Json::array({body});
  std::vector<Fault> faults;
  // Parses the whole list before adding anything: if the third of three faults is bad, the first
  // two are not added either.
  for (auto& j : list) {
    DS_ASSIGN(Fault f, faultFromJson(j));
    faults.push_back(std::move(f));
  }
  for (auto& f : faults) s.monitor.addFault(std::move(f));
  return Answer{.body = {{"faults", s.monitor.faults()}}};
}

Outcome<Answer> expireTokens(Services& s, Call& c) {
  DS_ASSIGN(Json body, c.json());
  DS_ASSIGN(std::string user, textField(body, "username"));
  s.store.expireAccessTokens(user);
  return Answer{};
}

}  // namespace

// Wraps fn so that the address check runs first; a refused call does not reach fn, and its body is
// not parsed there. The handler owns fn but holds s by reference, so the Services must outlive the
// router. The control save routes use this wrapper too, hence its place outside the unnamed
// namespace.
Handler localOnly(Services& s, std::function<Outcome<Answer>(Services&, Call&)> fn) {
  return [&s, fn = std::move(fn)](Call& c) -> Outcome<Answer> {
    if (!loopback(c.req.remote_addr)) return forbidden("the control interface is local only");
    return fn(s, c);
  };
}

void addControlRoutes(Router& r, Services& s) {
  // This lambda may end with the function: the handlers it returns hold the caller's Services, not
  // the lambda. A control route added here needs the wrapper, because the local check comes from
  // it.
  auto guard = [&s](std::function<Outcome<Answer>(Services&, Call&)> fn) {
    return localOnly(s, std::move(fn));
  };
  r.post("/control/seed", guard([](Services& s, Call& c) -> Outcome<Answer> {
    DS_ASSIGN(Json body, c.json());
    DS_ASSIGN(Json out, applySeed(s.store, body));
    return Answer{.body = out};
  }));
  r.get("/control/settings", guard([](Services& s, Call&) -> Outcome<Answer> {
    return Answer{.body = settingsJson(s.store.settings())};
  }));
  r.post("/control/settings", guard(setSettings));
  r.get("/control/devices", guard([](Services& s, Call&) -> Outcome<Answer> {
    return Answer{.body = {{"devices", s.store.listDevices()}}};
  }));
  r.post("/control/device/approve",
         guard([](Services& s, Call& c) { return decideDevice(s, c, true); }));
  r.post("/control/device/deny",
         guard([](Services& s, Call& c) { return decideDevice(s, c, false); }));
  r.post("/control/tokens/expire", guard(expireTokens));
  r.get("/control/faults", guard([](Services& s, Call&) -> Outcome<Answer> {
    return Answer{.body = {{"faults", s.monitor.faults()}}};
  }));
  r.post("/control/faults", guard(addFaults));
  r.post("/control/faults/clear", guard([](Services& s, Call&) -> Outcome<Answer> {
    s.monitor.clearFaults();
    return Answer{};
  }));
  r.get("/control/requests", guard([](Services& s, Call&) -> Outcome<Answer> {
    return Answer{.body = {{"requests", s.monitor.requests()}}};
  }));
  r.post("/control/requests/clear", guard([](Services& s, Call&) -> Outcome<Answer> {
    s.monitor.clearRequests();
    return Answer{};
  }));
  // Passed no guard, since that function wraps each of its own routes in localOnly.
  addControlSaveRoutes(r, s);
}

}  // namespace kiv::devserver
