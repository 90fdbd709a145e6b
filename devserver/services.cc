/*
 * Works out the URLs that API answers hand to clients and checks publisher rights on an app.
 * Signed upload and download links start from the storage listener's base address, which depends
 * on the request when that listener is bound to a wildcard.
 */
#include "devserver/services.h"

namespace kiv::devserver {

namespace {

bool wildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// Leaves a host that already has brackets as it is.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// The host name (without port) from the request's Host header.
std::string requestHost(const httplib::Request& req) {
  // "localhost:8080" gives localhost and "[::1]:8080" gives [::1], brackets kept for the URL.
  std::string h = req.get_header_value("Host");
  if (h.empty()) return "127.0.0.1";
  if (h.front() == '[') return h.substr(0, h.find(']') + 1);
  return h.substr(0, h.find(':'));
}

// The port comes from the listener and not from the Host header, because a client asking the API
// for a storage link names the API's port there.
std::string base(const httplib::Request& req, const std::string& host, int port) {
  std::string h = wildcard(host) ? requestHost(req) : bracketed(host);
  return "http://" + h + ":" + std::to_string(port);
}

}  // namespace

std::string Services::apiBase(const httplib::Request& req) const {
  return base(req, apiHost, apiPort);
}

std::string Services::storageBase(const httplib::Request& req) const {
  return base(req, storageHost, storagePort);
}

// The app is loaded first because the publisher check needs its team.
Outcome<App> Services::publisherApp(const Account& who, const std::string& slug) const {
  DS_ASSIGN(App app, store.app(slug));
  DS_TRY(store.requirePublisher(who, app.teamId));
  return app;
}

// The expiry is absolute, counted from now with the presignTTL in force at the call.
std::string Services::presignPut(const httplib::Request& req, const std::string& key,
                                 int64_t size, const std::string& contentType) const {
  return signer.putURL(storageBase(req), key, size, contentType,
                       nowUnix() + store.settings().presignTTL);
}

std::string Services::presignGet(const httplib::Request& req, const std::string& key) const {
  return signer.getURL(storageBase(req), key, nowUnix() + store.settings().presignTTL);
}

}  // namespace kiv::devserver
