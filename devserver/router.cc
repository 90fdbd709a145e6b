/*
 * Puts each handler behind the same steps on an httplib server. A registered route builds a Call
 * and passes it to run; serve checks the save protocol, applies a fault if one matches, and turns
 * the handler's Outcome into an answer, after which run records the request and waits out any late
 * delay. Requests that reach no handler are answered and recorded by the error handler instead.
 * The callbacks hold a pointer to the Router, so it must stay in place for as long as the server
 * runs.
 */
#include "devserver/router.h"

#include <chrono>

#include "devserver/db.h"
#include "devserver/listener.h"

namespace kiv::devserver {

namespace {

// One thread takes a request from the pre-routing handler to the logger, so a value per thread
// needs no lock. It is set anew for each request on a kept-open connection.
thread_local std::chrono::steady_clock::time_point requestStart;

void render(httplib::Response& res, const Answer& a) {
  for (auto& [name, value] : a.headers) res.set_header(name, value);
  // A raw answer keeps the status and body already in res; just the headers above are added.
  if (a.raw) return;
  // A redirect wins over status, html and body; further down, html wins over body.
  if (!a.redirect.empty()) {
    res.status = 302;
    res.set_header("Location", a.redirect);
    return;
  }
  res.status = a.status;
  if (!a.html.empty()) {
    res.set_content(a.html, "text/html; charset=utf-8");
    return;
  }
  res.set_content(encodeCompact(a.body), "application/json");
}

void dropConnection(httplib::Response& res) {
  // The status line and headers go out, then the connection closes before
  // the promised body: the client sees a transfer that broke off.
  res.body.clear();
  // With an "after" fault the real answer is already in res, and its headers must not go out with
  // the broken one.
  res.headers.clear();
  res.status = 200;
  // Promises a body of one byte, then the provider fails on its first call, so that byte never
  // arrives.
  res.set_content_provider(
      1, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
}

void applyFault(httplib::Response& res, const Fault& f) {
  if (f.drop) {
    dropConnection(res);
    return;
  }
  // A fault that only delays leaves the real answer as it is.
  if (f.status == 0) return;
  // Clears what the handler set, such as a Location, when the fault replaces an answer already
  // rendered. The fault's own headers are therefore added last.
  res.headers.clear();
  res.status = f.status;
  if (f.text) {
    res.set_content(*f.text, "text/plain; charset=utf-8");
  } else if (f.body) {
    res.set_content(encodeCompact(*f.body), "application/json");
  } else if (f.status >= 400) {
    writeRefusal(res, Refusal{f.status, f.code, f.message, f.details});
  } else {
    res.set_content("{}", "application/json");
  }
  for (auto& [name, value] : f.headers) res.set_header(name, value);
}

// Reads and discards a streamed body that won't be used, so that the
// connection stays in step for the client's next request.
void drain(Call& call) {
  // Routes without streaming have no reader, as httplib has already read their body into req.body.
  if (!call.reader) return;
  (void)(*call.reader)([](const char*, size_t) { return true; });
  call.reader = nullptr;
}

}  // namespace

// The added slash lets a path that ends in "/saves" match, while "/savesets" still doesn't.
bool isSavesPath(const std::string& path) { return (path + "/").find("/saves/") != std::string::npos; }

bool validSHA256(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string envelope(const Refusal& r) {
  Json err = {{"code", r.code}, {"message", r.message}};
  // Without details the member is left out, not sent as null.
  if (!r.details.is_null()) err["details"] = r.details;
  return encodeCompact(Json{{"error", err}});
}

void writeRefusal(httplib::Response& res, const Refusal& r) {
  res.status = r.status;
  res.set_content(envelope(r), "application/json");
}

Outcome<Json> Call::json() const {
  // An empty or blank body counts as {}, so a missing field is reported by name and not as
  // malformed JSON.
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  auto j = parseJson(req.body);
  if (!j) return badRequest("malformed JSON: " + j.error().message());
  if (!j->is_object()) return badRequest("the request body must be a JSON object");
  return *j;
}

std::string Call::bearer() const {
  std::string v = req.get_header_value("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  // The prefix is 7 characters, so "Bearer abc" yields "abc". A missing header, another scheme or
  // a prefix with nothing after it all yield an empty string.
  if (v.size() <= prefix.size() || v.compare(0, prefix.size(), prefix) != 0) return "";
  return v.substr(prefix.size());
}

Outcome<std::string> textField(const Json& body, const char* key, bool required) {
  std::string out;
  if (auto e = readString(body, key, out)) return badRequest(std::string(key) + " must be a string");
  // An empty string counts as missing when the field is required.
  if (required && out.empty()) return badRequest(std::string(key) + " is required");
  return out;
}

Outcome<int64_t> intField(const Json& body, const char* key, bool required) {
  const Json* v = jsonField(body, key);
  // Absence is tested apart from the value, because 0 is a valid number: a required size_bytes of
  // 0 must pass.
  if (!v || v->is_null()) {
    if (required) return badRequest(std::string(key) + " is required");
    return int64_t(0);
  }
  int64_t out = 0;
  if (auto e = readInt(body, key, out)) return badRequest(std::string(key) + " must be an integer");
  return out;
}

Outcome<bool> boolField(const Json& body, const char* key) {
  bool out = false;
  if (auto e = readBool(body, key, out)) return badRequest(std::string(key) + " must be a boolean");
  return out;
}

Router::Router(httplib::Server& svr, std::string listener, Monitor& monitor, bool saveProtocol)
    : svr_(svr), listener_(std::move(listener)), monitor_(monitor), saveProtocol_(saveProtocol) {
  svr_.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // Runs once the answer is written, so the time includes any delay from a fault.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          requestStart)
                    .count();
    monitor_.logLine(listener_, req, res, ms);
  });
  // Answers that httplib makes itself (no route, a body over the limit, a
  // malformed request) get the envelope too.
  svr_.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                       httplib::Response& res) {
    // httplib calls this for handlers' own refusals as well. Those already have a body and were
    // recorded by run; going on would overwrite them and record them twice.
    if (!res.body.empty() || res.content_length_ > 0) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // After a request the library could not read (too large, malformed,
    // cut off) the connection is out of step; only a missing route read
    // the whole request.
    if (res.status != 404) closeAfterAnswer();
    // The same test as in serve, repeated for saves paths that have no route, so that an old
    // client is told to update and not that the endpoint is missing.
    if (res.status == 404 && saveProtocol_ && isSavesPath(req.path) &&
        req.get_header_value("Kiv-Save-Protocol") != "2") {
      writeRefusal(res, {426, "client_update_required", "this kiv is too old for cloud saves"});
    } else if (res.status == 404) {
      writeRefusal(res, {404, "not_found", "no such endpoint: " + req.method + " " + req.path});
    } else if (res.status == 413) {
      writeRefusal(res, {413, "payload_too_large", "the request body is too large"});
    } else {
      writeRefusal(res, {res.status, res.status < 500 ? "bad_request" : "internal",
                         res.status < 500 ? "the request could not be read" : "internal server error"});
    }
    // No handler ran, so run hasn't recorded this request.
    monitor_.record(listener_, req, res);
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        // serve catches std::exception itself; this answers for whatever gets past it.
        writeRefusal(res, {500, "internal", "internal server error"});
      });
}

void Router::run(Call& call, const Handler& h) {
  int64_t holdMs = serve(call, h);
  // Sits between serve and the wait, so a test can find the request in the log while its client is
  // still held.
  monitor_.record(listener_, call.req, call.res);
  if (holdMs > 0) monitor_.hold(holdMs);
}

int64_t Router::serve(Call& call, const Handler& h) {
  const auto& req = call.req;
  // Comes before takeFault, so that a client refused here doesn't use up a fault meant for another
  // request.
  if (saveProtocol_ && isSavesPath(req.path) &&
      req.get_header_value("Kiv-Save-Protocol") != "2") {
    writeRefusal(call.res, {426, "client_update_required", "this kiv is too old for cloud saves"});
    return 0;
  }
  auto fault = monitor_.takeFault(req.method, req.path);
  if (fault && fault->delayMs > 0) {
    monitor_.hold(fault->delayMs);
  }
  // A fault with only delays goes on to the handler, as does one with "after" set.
  if (fault && !fault->after && (fault->drop || fault->status != 0)) {
    drain(call);
    applyFault(call.res, *fault);
    return fault->delayAfterMs;
  }
  try {
    auto out = h(call);
    if (out) {
      render(call.res, *out);
    } else {
      writeRefusal(call.res, out.error());
    }
  } catch (const std::exception& e) {
    // The exception's text goes to standard error alone; the client gets a general message.
    std::fprintf(stderr, "%s %s %s: internal error: %s\n", listener_.c_str(), req.method.c_str(),
                 req.path.c_str(), e.what());
    writeRefusal(call.res, {500, "internal", "internal server error"});
  }
  // A handler may have refused before it read the streamed body.
  drain(call);
  if (!fault) return 0;
  // The handler has taken effect by now, and its answer is replaced by the fault's.
  if (fault->after) applyFault(call.res, *fault);
  return fault->delayAfterMs;
}

void Router::get(const std::string& pattern, Handler h) {
  svr_.Get(pattern, [this, h](const httplib::Request& req, httplib::Response& res) {
    Call c{req, res};
    run(c, h);
  });
}

void Router::post(const std::string& pattern, Handler h) {
  svr_.Post(pattern, [this, h](const httplib::Request& req, httplib::Response& res) {
    Call c{req, res};
    run(c, h);
  });
}

void Router::patch(const std::string& pattern, Handler h) {
  svr_.Patch(pattern, [this, h](const httplib::Request& req, httplib::Response& res) {
    Call c{req, res};
    run(c, h);
  });
}

void Router::streaming(const std::string& method, const std::string& pattern, Handler h) {
  auto handler = [this, h](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    // A body that was not read to its end (the client broke off, a write
    // failed) leaves the connection out of step: close it after the answer.
    httplib::ContentReader guarded(
        [&reader](httplib::ContentReceiver receive) {
          // Passes the result on unchanged, so the handler still sees the failed read; only the
          // closing of the connection is added.
          bool ok = reader(std::move(receive));
          if (!ok) closeAfterAnswer();
          return ok;
        },
        [&reader](httplib::MultipartContentHeader header, httplib::ContentReceiver receive) {
          bool ok = reader(std::move(header), std::move(receive));
          if (!ok) closeAfterAnswer();
          return ok;
        });
    // The Call points to guarded, which lives until this function returns, so a handler must not
    // keep the reader. A set reader is also how drain knows that the body is streamed.
    Call c{req, res, &guarded};
    run(c, h);
  };
  // A method other than these four registers no route.
  if (method == "PUT") svr_.Put(pattern, handler);
  if (method == "POST") svr_.Post(pattern, handler);
  if (method == "PATCH") svr_.Patch(pattern, handler);
  if (method == "DELETE") svr_.Delete(pattern, handler);
}

}  // namespace kiv::devserver
