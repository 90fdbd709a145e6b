#include "platform/process.h"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(RunCaptured, StreamsAndStatus) {
  // More output than a pipe holds, on both streams, while input is fed.
  auto r = runCaptured("sh", {"-c", "cat; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3"},
                       std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=1"}, std::string(100000, 'i'));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, std::string(100000, 'i'));
  EXPECT_EQ(r->err, std::string(200000, 'e'));
  EXPECT_EQ(r->status, 3);

  r = runCaptured("sh", {"-c", "echo \"$ONLY$HOME\""}, std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=1"}, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1\n");  // the environment was replaced whole
}

TEST(StartDetached, MissingProgram) {
  Error err = startDetached("kiv-no-such-program", {"x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "start kiv-no-such-program: no such file or directory");
  EXPECT_FALSE(startDetached("true", {}));
  EXPECT_TRUE(findExecutable("sh"));
  EXPECT_FALSE(findExecutable("kiv-no-such-program"));
}

}  // namespace
}  // namespace kiv::platform
