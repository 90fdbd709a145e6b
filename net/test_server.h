// A real HTTP server on 127.0.0.1 and a free port, for tests of HTTP
// clients. Routes are added before start().
#pragma once

#include <httplib.h>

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
