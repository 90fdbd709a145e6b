/*
 * Runs real programs through the three ways of starting a child and checks what comes back. The
 * captured runs compare both streams and the exit status, the detached one only whether the start
 * succeeded, and the attached ones the status or the kind of start error. The cases need sh and
 * true on PATH, and the last one reads /proc to see which descriptors the child holds.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.h"

namespace kiv::platform {
namespace {

// Passes only if runCaptured writes and reads in turns through poll: feeding all the input first
// would leave cat blocked on a full output pipe and the parent blocked on a full input pipe.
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
  // An Error converts to true when it holds a failure, so false here means the program was
  // started.
  EXPECT_FALSE(startDetached("true", {}));
  EXPECT_TRUE(findExecutable("sh"));
  EXPECT_FALSE(findExecutable("kiv-no-such-program"));
}

// A temporary folder removed at the end of the test.
struct TempFolder {
  std::string path = makeTempDir("", "kiv-run-").value();
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string join(const std::string& name) const { return path + "/" + name; }
};

TEST(RunAttached, StatusAndWhatCanNotStart) {
  TempFolder dir;
  const std::string plain = dir.join("plain.txt");
  // Mode 0644 has no execute bit, so running the file is refused. A failed open gives -1, which
  // close rejects, so the assertion covers both calls.
  ASSERT_EQ(::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;  // -1: a start error of that kind
    StartFailure why = StartFailure::notFound;
    std::string message;
  } cases[] = {
      {"sh", {"-c", "exit 7"}, 7},
      {"sh", {"-c", "exit 0"}, 0},
      {"sh", {"-c", "kill -TERM $$"}, 128 + SIGTERM},
      {"kiv-no-such-program", {}, -1, StartFailure::notFound, "start kiv-no-such-program: no such file or directory"},
      {dir.join("missing"), {}, -1, StartFailure::notFound, "start " + dir.join("missing") + ": no such file or directory"},
      {plain, {}, -1, StartFailure::notExecutable, "start " + plain + ": permission denied"},
      {dir.path, {}, -1, StartFailure::notExecutable, "start " + dir.path + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Result<int> r = runAttached(c.program, c.args);
    if (c.status >= 0) {
      ASSERT_TRUE(r) << r.error().message();
      // The shell that sends itself SIGTERM (15) has no exit status of its own, so 128 + 15 = 143
      // is expected.
      EXPECT_EQ(*r, c.status);
      continue;
    }
    ASSERT_FALSE(r);
    const startError* se = as<startError>(r.error());
    ASSERT_NE(se, nullptr) << r.error().message();
    EXPECT_EQ(se->why, c.why);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RunAttached, TheChildHoldsNoOtherFileOfThisProcess) {
  // Not even one opened without close-on-exec: a lock taken on it would
  // outlive this process in the child.
  TempFolder dir;
  int fd = ::open(dir.join("held").c_str(), O_CREAT | O_RDWR, 0600);
  // Descriptors 0 to 2 are passed on to the child on purpose, so only a number from 3 up can show
  // that the rest were closed.
  ASSERT_GE(fd, 3);
  auto r = runAttached("sh", {"-c", "test -e /proc/self/fd/" + std::to_string(fd) + " && exit 1; exit 0"});
  ::close(fd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
}

}  // namespace
}  // namespace kiv::platform
