// Linux: a kiv-devserver of the test's own.
#include "tests/support/devserver_fixture.h"
#include "tests/support/test_platform.h"

namespace kiv::testing {
namespace {

// Forwards each call to the DevServer it owns; destroying this object therefore stops the child,
// and the references it returned end with it.
class OwnServer final : public TestPlatform {
 public:
  explicit OwnServer(std::unique_ptr<DevServer> s) : s_(std::move(s)) {}
  const std::string& baseURL() const override { return s_->baseURL(); }
  const std::string& storageURL() const override { return s_->storageURL(); }
  DevServerControl& control() override { return s_->control(); }

 private:
  std::unique_ptr<DevServer> s_;
};

}  // namespace

Result<std::unique_ptr<TestPlatform>> TestPlatform::start() {
  // A failed start returns its error from here, so OwnServer is never built around a null pointer.
  KIV_ASSIGN(std::unique_ptr<DevServer> s, DevServer::start());
  return std::unique_ptr<TestPlatform>(new OwnServer(std::move(s)));
}

}  // namespace kiv::testing
