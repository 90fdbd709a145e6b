// Routes of one listener. Every handler runs inside the same frame: the save
// protocol check, injected faults, refusals rendered as the error envelope,
// and internal failures turned into a 500 answer instead of a dropped
// connection.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "base/json.h"
#include "devserver/monitor.h"
#include "devserver/refusal.h"

namespace kiv::devserver {

// A successful answer: JSON (the default), a redirect, HTML or a body that
// the handler already put into the response.
struct Answer {
  int status = 200;
  Json body = Json::object();
  std::string redirect;  // Location of a 302 when set
  std::string html;      // a text/html page when set
  bool raw = false;      // the handler wrote the response itself
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
};

struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  // The body of a streaming route. A handler that reads it sets this to
  // nullptr; an unread body is drained after the handler returns.
  const httplib::ContentReader* reader = nullptr;

  // The i-th capture of the route pattern.
  std::string param(size_t i) const { return i < req.matches.size() ? req.matches[i].str() : ""; }
  // The body as a JSON object; an empty body reads as {}.
  Outcome<Json> json() const;
  // The bearer token of the Authorization header, or empty.
  std::string bearer() const;
};

using Handler = std::function<Outcome<Answer>(Call&)>;

// Typed members of a request body; a wrong type is a bad_request naming
// the key. A missing member or null gives the default.
Outcome<std::string> textField(const Json& body, const char* key, bool required = false);
Outcome<int64_t> intField(const Json& body, const char* key, bool required = false);
Outcome<bool> boolField(const Json& body, const char* key);

// 64 lowercase hex digits, the form of every SHA-256 in the API.
bool validSHA256(const std::string& s);

// The error envelope {"error":{"code","message","details"}}.
std::string envelope(const Refusal& r);
void writeRefusal(httplib::Response& res, const Refusal& r);

class Router {
 public:
  // listener names the listener in the logs ("api" or "storage"). With
  // saveProtocol set, any path under /saves/ needs "Kiv-Save-Protocol: 2".
  Router(httplib::Server& svr, std::string listener, Monitor& monitor, bool saveProtocol);

  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  void patch(const std::string& pattern, Handler h);
  // A route whose body the handler reads itself, through Call::reader
  // (method "PUT", "POST", "PATCH" or "DELETE"), so that no body is held
  // whole in memory.
  void streaming(const std::string& method, const std::string& pattern, Handler h);

 private:
  void run(Call& call, const Handler& h);
  // Handles the call; answers how long to hold the answer back (ms).
  int64_t serve(Call& call, const Handler& h);

  httplib::Server& svr_;
  std::string listener_;
  Monitor& monitor_;
  bool saveProtocol_;
};

// True when path is under an app's saves ("/saves/" occurs in path + "/").
bool isSavesPath(const std::string& path);

}  // namespace kiv::devserver
