/*
 * Keeps two lists behind one mutex, the pending faults and the requests received, and converts
 * faults to and from JSON. A fault enters through faultFromJson, which checks it, and addFault,
 * which appends it; takeFault then hands out a copy and uses up one of its counts. record stores a
 * request with its secrets blanked, while logLine writes to standard error and doesn't touch the
 * stored list. hold and wake use the same mutex with a condition variable, so that a delay can be
 * cut short.
 */
#include "devserver/monitor.h"

#include <cstdio>

#include "base/format.h"

namespace kiv::devserver {

namespace {

// The newest requests kept for the control interface; older ones drop off.
constexpr size_t kMaxLoggedRequests = 10000;

constexpr const char* kRedacted = "(redacted)";

// A fault holds a worker while it waits; an hour is more than any test needs.
constexpr int64_t kMaxFaultDelayMs = 3600 * 1000;

bool pathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

// JSON request bodies with their secret members blanked out.
Json loggedBody(const httplib::Request& req) {
  if (req.body.empty() || req.get_header_value("Content-Type").find("json") == std::string::npos) {
    return nullptr;
  }
  auto j = parseJson(req.body);
  // A body that doesn't parse is logged as null, not as raw text, because its secrets couldn't be
  // found and blanked.
  if (!j) return nullptr;
  if (j->is_object()) {
    for (const char* k : {"password", "refresh_token", "access_token", "device_code", "token"}) {
      // Assigning without the contains check would insert the member, and the log would show a
      // password the client never sent.
      if (j->contains(k)) (*j)[k] = kRedacted;
    }
  }
  return *j;
}

}  // namespace

// HTTP header names ignore case, so "authorization" must match too. record relies on this list to
// decide which values to blank.
bool secretHeader(std::string_view name) {
  return equalFoldASCII(name, "Authorization") || equalFoldASCII(name, "Proxy-Authorization") ||
         equalFoldASCII(name, "Cookie") || equalFoldASCII(name, "Set-Cookie");
}

Outcome<Fault> faultFromJson(const Json& j) {
  if (!j.is_object()) return badRequest("a fault must be a JSON object");
  Fault f;
  if (auto e = readString(j, "method", f.method)) return badRequest(e.message());
  if (auto e = readString(j, "path", f.path)) return badRequest(e.message());
  if (auto e = readInt(j, "count", f.count)) return badRequest(e.message());
  int64_t status = 0;
  if (auto e = readInt(j, "status", status)) return badRequest(e.message());
  f.status = int(status);
  if (auto e = readString(j, "code", f.code)) return badRequest(e.message());
  if (auto e = readString(j, "message", f.message)) return badRequest(e.message());
  if (auto e = readInt(j, "delay_ms", f.delayMs)) return badRequest(e.message());
  if (auto e = readInt(j, "delay_after_ms", f.delayAfterMs)) return badRequest(e.message());
  if (auto e = readBool(j, "drop", f.drop)) return badRequest(e.message());
  if (auto e = readBool(j, "after", f.after)) return badRequest(e.message());
  if (auto* d = jsonField(j, "details")) f.details = *d;
  if (auto* b = jsonField(j, "body")) f.body = *b;
  if (auto* t = jsonField(j, "text")) {
    if (!t->is_string()) return badRequest("a fault's text must be a string");
    f.text = t->get<std::string>();
  }
  if (auto* h = jsonField(j, "headers")) {
    if (!h->is_object()) return badRequest("a fault's headers must be an object of strings");
    for (auto& [name, value] : h->items()) {
      if (!value.is_string()) return badRequest("a fault's headers must be an object of strings");
      f.headers.emplace_back(name, value.get<std::string>());
    }
  }
  // A body or text needs a status to travel with, so {"path": "/v1/x", "text": "hi"} becomes a
  // 200. This has to come before the checks below, which would otherwise refuse that fault as one
  // that does nothing.
  if (f.status == 0 && (f.body || f.text)) f.status = 200;
  if (f.path.empty()) return badRequest("a fault needs a path");
  // takeFault hands a fault out before it looks at what is left, so a count of 0 would still
  // strike once.
  if (f.count < 1) return badRequest("a fault's count must be at least 1");
  // Status 0 passes here because it means that the fault gives no answer of its own.
  if (f.status != 0 && (f.status < 100 || f.status > 599)) {
    return badRequest("a fault's status must be an HTTP status");
  }
  if (f.delayMs < 0 || f.delayMs > kMaxFaultDelayMs || f.delayAfterMs < 0 ||
      f.delayAfterMs > kMaxFaultDelayMs) {
    return badRequest("a fault's delays must be between 0 and " +
                      std::to_string(kMaxFaultDelayMs) + " ms");
  }
  // Such a fault would use up its count with no effect. Headers alone don't help, since applyFault
  // sets them only along with a status.
  if (f.status == 0 && !f.drop && f.delayMs <= 0 && f.delayAfterMs <= 0) {
    return badRequest("a fault needs a status, a delay or drop");
  }
  return f;
}

// The count shown is what is left, since takeFault lowers it in the stored fault.
Json faultToJson(const Fault& f) {
  Json j = {{"method", f.method}, {"path", f.path},       {"count", f.count},
            {"status", f.status}, {"code", f.code},       {"message", f.message},
            {"details", f.details}, {"delay_ms", f.delayMs}, {"delay_after_ms", f.delayAfterMs}, {"drop", f.drop},
            {"after", f.after}};
  if (f.body) j["body"] = *f.body;
  if (f.text) j["text"] = *f.text;
  if (!f.headers.empty()) {
    j["headers"] = Json::object();
    for (auto& [name, value] : f.headers) j["headers"][name] = value;
  }
  return j;
}

void Monitor::addFault(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void Monitor::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

Json Monitor::faults() {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (auto& f : faults_) out.push_back(faultToJson(f));
  return out;
}

// Faults are tried in the order they were added. With a fault of count 2 ahead of another for the
// same path, requests one and two get the first and request three gets the second. Search and
// countdown share one lock, so two workers can't both take the last use.
std::optional<Fault> Monitor::takeFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((!it->method.empty() && it->method != method) || !pathMatches(it->path, path)) continue;
    // Copied first, because erase destroys the element that the iterator points to.
    Fault f = *it;
    if (--it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Monitor::logLine(const std::string& listener, const httplib::Request& req,
                      const httplib::Response& res, double millis) {
  logLine(listener, req.method, req.path, res.status, millis);
}

void Monitor::logLine(const std::string& listener, const std::string& method,
                      const std::string& path, int status, double millis) {
  if (!log_) return;
  // A "-" stands in for an empty method or path, so the line keeps its number of fields.
  std::fprintf(stderr, "%s %s %s %d %.1fms\n", listener.c_str(), method.empty() ? "-" : method.c_str(),
               path.empty() ? "-" : path.c_str(), status, millis);
}

void Monitor::note(const std::string& text) {
  if (log_) std::fprintf(stderr, "note: %s\n", text.c_str());
}

void Monitor::hold(int64_t ms) {
  std::unique_lock lock(mu_);
  // The wait releases the mutex, so other requests can still be recorded and take faults
  // meanwhile. The predicate ignores spurious wakeups and ends the wait at once if wake came
  // first; nothing sets awake_ back to false.
  woken_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return awake_; });
}

void Monitor::wake() {
  std::lock_guard lock(mu_);
  // Set under the lock, or a hold between testing awake_ and going to sleep would miss the
  // notification and wait out its full delay.
  awake_ = true;
  woken_.notify_all();
}

void Monitor::record(const std::string& listener, const httplib::Request& req,
                     const httplib::Response& res) {
  Json headers = Json::object();
  for (auto& [name, value] : req.headers) {
    // httplib adds these itself; they aren't what the client sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    // The list is a JSON object, so a header sent twice leaves one value.
    headers[name] = secretHeader(name) ? kRedacted : value;
  }
  Json query = Json::object();
  for (auto& [name, value] : req.params) query[name] = name == "sig" ? kRedacted : value;
  // Calls to the control interface stay out, so reading the log doesn't add to it.
  if (req.path.starts_with("/control/")) return;
  Json entry = {{"listener", listener}, {"method", req.method}, {"path", req.path},
                {"query", query},       {"headers", headers},   {"status", res.status},
                {"body", loggedBody(req)}};
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(entry));
  // One entry comes in per call, so dropping one is enough to keep the limit: the 10001st request
  // pushes out the first.
  if (requests_.size() > kMaxLoggedRequests) requests_.pop_front();
}

Json Monitor::requests() {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (auto& r : requests_) out.push_back(r);
  return out;
}

void Monitor::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace kiv::devserver
