// What the API routes share: the store, the monitor, the URL signer and
// where the two listeners can be reached.
#pragma once

#include <string>

#include "devserver/monitor.h"
#include "devserver/router.h"
#include "devserver/storage.h"
#include "devserver/store.h"

namespace kiv::devserver {

struct Services {
  Store& store;
  Monitor& monitor;
  const Signer& signer;
  std::string apiHost;  // as configured; may be a wildcard address
  int apiPort = 0;
  std::string storageHost;
  int storagePort = 0;
  std::string objectsDir;  // where the storage listener keeps object files

  // "http://host:port" of each listener as the requesting client can reach
  // it: a wildcard listen address is replaced by the host the client used.
  std::string apiBase(const httplib::Request& req) const;
  std::string storageBase(const httplib::Request& req) const;

  // The account of the request's bearer token.
  Outcome<Account> who(const Call& c) const { return store.authenticate(c.bearer()); }
  // The app named in the path, for a publisher of it.
  Outcome<App> publisherApp(const Account& who, const std::string& slug) const;

  std::string presignPut(const httplib::Request& req, const std::string& key, int64_t size,
                         const std::string& contentType) const;
  std::string presignGet(const httplib::Request& req, const std::string& key) const;
};

// A route handler written as a function of the services.
using RouteFn = Outcome<Answer> (*)(Services&, Call&);
inline Handler bindRoute(Services& s, RouteFn fn) {
  return [&s, fn](Call& c) { return fn(s, c); };
}

// The API routes, by area.
void addAuthRoutes(Router& r, Services& s);
void addPublishRoutes(Router& r, Services& s);
void addSaveRoutes(Router& r, Services& s);
void addDevicePage(Router& r, Services& s);
// Only with --control; every route refuses callers that are not on loopback.
void addControlRoutes(Router& r, Services& s);
// The control interface's cloud saves (control_saves.cc).
void addControlSaveRoutes(Router& r, Services& s);

// A control route: refused to callers that are not on this machine.
Handler localOnly(Services& s, std::function<Outcome<Answer>(Services&, Call&)> fn);

}  // namespace kiv::devserver
