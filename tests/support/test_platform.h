// The local platform server that a test of kiv's library code talks to,
// in both builds: on Linux a kiv-devserver child of the test (DevServer);
// in the Windows build, which cannot start the Linux server itself, the
// one that scripts/windows.sh started, named by KIV_TEST_DEVSERVER as
// "API-URL STORAGE-URL" (its control interface on). Tests that share a
// server start from their own clean state (faults cleared, request log
// reset).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "tests/support/devserver_control.h"

namespace kiv::testing {

class TestPlatform {
 public:
  // Errors: the server did not start; in the Windows build, the variable
  // is not set (a test may skip with that message).
  [[nodiscard]] static Result<std::unique_ptr<TestPlatform>> start();
  virtual ~TestPlatform() = default;

  virtual const std::string& baseURL() const = 0;
  virtual const std::string& storageURL() const = 0;
  virtual DevServerControl& control() = 0;
};

}  // namespace kiv::testing
