// kiv-devserver: the local stand-in for the platform's API and object
// storage, on two listeners of this machine.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "devserver/listener.h"

namespace kiv::devserver {

struct Options {
  std::string apiHost = "127.0.0.1";
  int apiPort = 8080;  // 0 picks a free port
  std::string storageHost = "127.0.0.1";
  int storagePort = 8081;
  std::string dataDir;   // created when missing
  bool control = false;  // mount the control interface (loopback callers only)
  std::string seedFile;  // applied at start when not empty
  bool log = true;       // one line per request on standard error
  ConnectionLimits limits;  // per-connection sizes and time-outs
};

// "host:port", "[v6]:port" or ":port" (loopback) to host and port.
[[nodiscard]] Result<std::pair<std::string, int>> parseListen(const std::string& text);

class DevServer {
 public:
  // Opens the data folder, applies the seed and binds both listeners; the
  // ports are bound (and URLs known) when this returns.
  [[nodiscard]] static Result<std::unique_ptr<DevServer>> open(const Options& opts);
  ~DevServer();

  // "http://host:port" of each listener.
  std::string apiURL() const;
  std::string storageURL() const;
  // One line on what the database holds after the seed, for the start-up
  // message.
  const std::string& seedSummary() const;

  // Serves until stop() is called (from any thread or a signal watcher).
  void run();
  void stop();

 private:
  struct Impl;
  explicit DevServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::devserver
