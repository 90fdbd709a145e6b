// A real HTTP server on 127.0.0.1 and a free port, for tests of HTTP
// clients. Routes are added before start().
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace kiv::net::testing {

class TestServer {
 public:
  httplib::Server& http() { return server_; }

  // A client that keeps its connection open would hold stop() up for the
  // server's whole keep-alive time; a short one keeps tests quick while
  // still letting back-to-back requests share a connection.
  void start() {
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or with another host name for the same server).
  std::string base(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A listener on 127.0.0.1 whose queue of connections not yet accepted is
// full: the system answers no further connection attempt, as a server that
// hangs. port() is 0 when it could not be set up.
class UnansweringListener {
 public:
  UnansweringListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    // The one connection that a queue of length 0 takes.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) == 0) port_ = ntohs(a.sin_port);
  }
  ~UnansweringListener() {
    ::close(filler_);
    ::close(listener_);
  }
  UnansweringListener(const UnansweringListener&) = delete;
  UnansweringListener& operator=(const UnansweringListener&) = delete;
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1, filler_ = -1, port_ = 0;
};

// Environment variables set for one test and put back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Sets (or, for nullopt, unsets) k until this object is destroyed.
  void set(const std::string& k, const std::optional<std::string>& v) {
    saved_.emplace_back(k, platform::lookupEnv(k));
    apply(k, v);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const std::string& k, const std::optional<std::string>& v) {
    if (v) {
      platform::setEnv(k, *v).ignore();
    } else {
      platform::unsetEnv(k).ignore();
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kiv::net::testing
