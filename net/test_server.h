// A real HTTP server on 127.0.0.1 and a free port, for tests of HTTP
// clients. Routes are added before start().
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace kiv::net::testing {

class TestServer {
 public:
  httplib::Server& http() { return server_; }

  void start() {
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

}  // namespace kiv::net::testing
