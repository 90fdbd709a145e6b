// The sockets of one listener. The HTTP library parses requests and runs the
// routes, but its own connection loop trusts the client: it reads lines and
// chunked bodies without bound and waits on a slow client for as long as the
// client likes. So the server owns its connections: it reads each request's
// head itself, bounded in size and time, refuses chunked bodies before any
// byte of them is read, gives every connection read, write and idle
// time-outs, and closes the open connections when it stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "base/error.h"

namespace kiv::devserver {

struct ConnectionLimits {
  // The request line and headers must arrive within this time of their
  // first byte, and fit in maxHead bytes.
  std::chrono::milliseconds head{10000};
  size_t maxHead = 64 << 10;
  // The longest wait for the next request of an open connection (and for
  // the first one of a new connection).
  std::chrono::milliseconds idle{5000};
  // The longest wait for more body bytes, and for the client to take more
  // answer bytes.
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds write{30000};
  // Connections served at once (one thread each); more wait to be accepted.
  size_t maxConnections = 512;
  size_t maxRequestsPerConnection = 1000;
};

// An httplib server whose request handling the listener drives.
class Routes : public httplib::Server {
 public:
  // Reads one request from strm (its head already buffered), routes it and
  // writes the answer. False, or closed set, ends the connection.
  bool handle(httplib::Stream& strm, bool last, bool& closed) {
    return process_request(strm, last, closed, nullptr);
  }
  // The library streams an answer only while it has a listening socket:
  // sets the one it counts as its own (-1 while stopping).
  void setListening(int fd) { svr_sock_ = fd; }
};

// Called for a request that the listener refused itself (no route saw
// it): status, method and path (empty when the head was unreadable).
using RefusalLog = std::function<void(int status, const std::string& method, const std::string& path)>;

class Listener {
 public:
  // Binds host:port (port 0: a free one) with a deep accept queue. With
  // textRefusals, the listener's own refusals are text/plain (the storage
  // listener); otherwise they are the API's JSON error envelope.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> bind(const std::string& host, int port,
                                                              ConnectionLimits limits,
                                                              bool textRefusals, RefusalLog log);
  ~Listener();

  int port() const;
  // Accepts and serves connections with routes until stop(); returns once
  // every connection has ended.
  void serve(Routes& routes);
  // From any thread: accepts no more connections and shuts down the open
  // ones, so that serve() returns promptly.
  void stop();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// From a route handler: the connection ends after this request's answer.
// For a request whose body was not read to its end (a PUT that failed
// midway): its remaining bytes must never be read as the next request.
void closeAfterAnswer();

}  // namespace kiv::devserver
