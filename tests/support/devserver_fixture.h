// A real kiv-devserver for tests: a child process on free loopback ports,
// with a fresh data folder and the control interface on.
//
//   auto srv = kiv::testing::DevServer::startSeeded(kiv::testing::demoSeed());
//   ASSERT_TRUE(srv) << srv.error().message();
//   auto& ctl = (*srv)->control();
//   // run kiv with KIV_API_BASE=(*srv)->baseURL() ...
//   auto reqs = ctl.requests();  // what kiv sent
//
// The process is stopped (SIGTERM, then SIGKILL) and its data folder removed
// when the DevServer is destroyed. Its request log on standard error is kept
// in logText() for failure messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

#include "base/error.h"
#include "base/json.h"
#include "tests/support/devserver_control.h"

namespace kiv::testing {

struct DevServerOptions {
  // Extra arguments for kiv-devserver (e.g. {"--seed", file}).
  std::vector<std::string> args;
  // The largest file the server may write (RLIMIT_FSIZE), in bytes; 0: no
  // limit. A write past it fails as on a full disk.
  int64_t fileSizeLimit = 0;
};

class DevServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DevServer>> start(DevServerOptions opts = {});
  // A started server with seed in it (see DevServerControl::seed). Errors:
  // the start's or the seed's.
  [[nodiscard]] static Result<std::unique_ptr<DevServer>> startSeeded(const Json& seed,
                                                                      DevServerOptions opts = {});
  ~DevServer();

  // "http://127.0.0.1:PORT": the value for KIV_API_BASE.
  const std::string& baseURL() const { return base_; }
  const std::string& storageURL() const { return storage_; }
  const std::string& dataDir() const { return dir_; }
  DevServerControl& control() { return control_; }
  // What the server wrote on standard error so far.
  std::string logText() const;

 private:
  DevServer(pid_t pid, int out, std::string dir, std::string base, std::string storage);
  pid_t pid_;
  int out_;
  std::string dir_, base_, storage_;
  DevServerControl control_;
};

}  // namespace kiv::testing
