// What the control interface watches and steers on both listeners: the log
// of requests received and the faults to inject on chosen routes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/json.h"
#include "devserver/refusal.h"

namespace kiv::devserver {

// A fault for the next `count` requests whose method and path match.
struct Fault {
  std::string method;  // empty: any method
  // The exact request path, or a prefix when it ends in "*".
  std::string path;
  int64_t count = 1;
  // The answer to give instead of the real one (status 0: none). Below 400
  // it is {} or `body`; from 400 on the error envelope of code, message and
  // details, unless `body` or `text` replaces it.
  int status = 0;
  std::string code, message;
  Json details;
  std::optional<Json> body;         // a JSON answer of its own
  std::optional<std::string> text;  // a text/plain answer (a proxy's page)
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Location
  int64_t delayMs = 0;  // a wait before the request is handled
  // A wait after the request took effect (and was logged), before its
  // answer goes out: the client is held between the effect and the answer.
  int64_t delayAfterMs = 0;
  // Close the connection in the middle of the answer.
  bool drop = false;
  // Let the request take effect first, then answer with the fault. This is
  // how a client sees a failure of a request that did succeed.
  bool after = false;
};

// Reads a fault from its control JSON form; a refusal names the bad key.
Outcome<Fault> faultFromJson(const Json& j);
Json faultToJson(const Fault& f);

class Monitor {
 public:
  // With log false, nothing is written to standard error.
  explicit Monitor(bool log) : log_(log) {}

  void addFault(Fault f);
  void clearFaults();
  Json faults();
  // The first fault that matches, with one use taken from it.
  std::optional<Fault> takeFault(const std::string& method, const std::string& path);

  // Adds a handled request to the log, before its answer goes out (so a
  // client that got the answer finds it there).
  void record(const std::string& listener, const httplib::Request& req,
              const httplib::Response& res);
  // Writes the line of a finished request on standard error: listener,
  // method, path, status, duration. The query (which holds storage
  // signatures) and header values are never written there.
  void logLine(const std::string& listener, const httplib::Request& req,
               const httplib::Response& res, double millis);
  void logLine(const std::string& listener, const std::string& method, const std::string& path,
               int status, double millis);

  // A line of its own in the log ("note: " and text).
  void note(const std::string& text);

  // Waits ms milliseconds (a fault's delay), or less once wake() was
  // called: a stopping server doesn't wait out a delay.
  void hold(int64_t ms);
  void wake();
  Json requests();
  void clearRequests();

 private:
  bool log_;
  std::mutex mu_;
  std::condition_variable woken_;
  bool awake_ = false;
  std::vector<Fault> faults_;
  std::deque<Json> requests_;
};

// True for the names of headers whose values are secrets.
bool secretHeader(std::string_view name);

}  // namespace kiv::devserver
