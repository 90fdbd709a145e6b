// The Windows build: the server that scripts/windows.sh started for the
// whole test run.
#include "platform/env.h"
#include "tests/support/test_platform.h"

namespace kiv::testing {
namespace {

// Holds only addresses and a control client, so destroying it leaves the server running for the
// other tests.
class AttachedServer final : public TestPlatform {
 public:
  AttachedServer(std::string base, std::string storage)
      : base_(std::move(base)), storage_(std::move(storage)), control_(base_) {}
  const std::string& baseURL() const override { return base_; }
  const std::string& storageURL() const override { return storage_; }
  DevServerControl& control() override { return control_; }

 private:
  std::string base_, storage_;
  DevServerControl control_;
};

}  // namespace

// Fails when the variable is empty or has no blank.
Result<std::unique_ptr<TestPlatform>> TestPlatform::start() {
  std::string v = platform::getEnv("KIV_TEST_DEVSERVER");
  size_t blank = v.find(' ');
  if (v.empty() || blank == std::string::npos) {
    return fail(newError("no local platform server: KIV_TEST_DEVSERVER (\"API-URL STORAGE-URL\") is not set"));
  }
  return std::unique_ptr<TestPlatform>(new AttachedServer(v.substr(0, blank), v.substr(blank + 1)));
}

}  // namespace kiv::testing
