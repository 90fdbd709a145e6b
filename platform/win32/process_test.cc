// Processes, arguments, the console and the environment, tested by running
// this test program again as a child (see ChildMode below).
#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/process_init.h"
#include "platform/random.h"
#include "platform/win32/win.h"

namespace kiv::platform {
namespace {

constexpr const char* kChildVar = "KIV_WIN_TEST_CHILD";

// When started with KIV_WIN_TEST_CHILD set, this program runs as a child
// before GoogleTest starts: it takes its arguments through initProcess,
// writes one line per argument to standard error, copies standard input to
// standard output, reports what reading a secret from a non-console gives,
// and exits with the status in the variable.
struct ChildMode {
  ChildMode() {
    std::string status = getEnv(kChildVar);
    if (status.empty()) return;
    int argc = 0;
    char** argv = nullptr;
    initProcess(argc, argv);
    for (int i = 1; i < argc; i++) std::fprintf(stderr, "[%s]\n", argv[i]);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    auto secret = readSecretLine();
    std::fprintf(stderr, "secret:%s\n", secret ? "read" : "error");
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(std::atoi(status.c_str()));
  }
} childMode;

std::string selfPath() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
  return win::toUTF8(std::wstring_view(buf, n));
}

// Sets a variable for the duration of a test.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(lookupEnv(name_)) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) setEnv(name_, *v).ignore();
    else unsetEnv(name_).ignore();
  }
  std::string name_;
  std::optional<std::string> old_;
};

TEST(WinProcess, ArgumentsStreamsAndStatusOfAChild) {
  ScopedEnv child(kChildVar, "7");
  std::vector<std::string> args = {"plain", "two words", "", "quote\"d", "trail\\",
                                   "caf\xc3\xa9 \xe2\x86\x92", "a&b|c"};
  auto r = runCaptured(selfPath(), args, std::nullopt, "line1\nline2\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 7);
  // Arguments arrive unchanged in UTF-8; "\n" stays one byte in binary mode.
  EXPECT_EQ(r->err,
            "[plain]\n[two words]\n[]\n[quote\"d]\n[trail\\]\n[caf\xc3\xa9 \xe2\x86\x92]\n[a&b|c]\n"
            "secret:error\n");
  EXPECT_EQ(r->out, "line1\nline2\r\n");
}

TEST(WinProcess, ReplacedEnvironmentReachesTheChild) {
  ScopedEnv child(kChildVar, std::nullopt);
  auto r = runCaptured(selfPath(), {"x"}, std::vector<std::string>{std::string(kChildVar) + "=3"}, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 3);
}

TEST(WinProcess, StartingAMissingProgramFails) {
  Error err = startDetached("kiv-no-such-program-" + randomHex(4), {"x"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("start kiv-no-such-program-")) << err.message();
  EXPECT_FALSE(findExecutable("kiv-no-such-program"));
  auto cmd = findExecutable("cmd");
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->ends_with(".exe") || cmd->ends_with(".EXE")) << *cmd;
}

TEST(WinEnv, UnsetEmptyAndNonAscii) {
  ScopedEnv v("KIV_WIN_TEST_VAR", std::nullopt);
  EXPECT_EQ(lookupEnv("KIV_WIN_TEST_VAR"), std::nullopt);
  ASSERT_FALSE(setEnv("KIV_WIN_TEST_VAR", ""));
  EXPECT_EQ(lookupEnv("KIV_WIN_TEST_VAR"), "");
  std::string value = "C:\\Users\\J\xc3\xbcrgen\\AppData\\" + std::string(300, 'x');
  ASSERT_FALSE(setEnv("KIV_WIN_TEST_VAR", value));
  EXPECT_EQ(getEnv("KIV_WIN_TEST_VAR"), value);
  ASSERT_FALSE(unsetEnv("KIV_WIN_TEST_VAR"));
  EXPECT_EQ(lookupEnv("KIV_WIN_TEST_VAR"), std::nullopt);
  EXPECT_TRUE(setEnv("A=B", "x"));
}

TEST(WinFolders, FromTheEnvironment) {
  struct Case {
    const char* var;
    Result<std::string> (*get)();
    const char* missing;
  } cases[] = {
      {"APPDATA", userConfigDir, "%AppData% is not defined"},
      {"LOCALAPPDATA", userCacheDir, "%LocalAppData% is not defined"},
      {"USERPROFILE", homeDir, "%userprofile% is not defined"},
  };
  for (const auto& c : cases) {
    {
      ScopedEnv v(c.var, std::nullopt);
      auto r = c.get();
      ASSERT_FALSE(r) << c.var;
      EXPECT_EQ(r.error().message(), c.missing);
    }
    ScopedEnv v(c.var, "D:\\Roaming \xc3\xa9");
    auto r = c.get();
    ASSERT_TRUE(r) << c.var;
    EXPECT_EQ(*r, "D:\\Roaming \xc3\xa9");
  }
}

TEST(WinFolders, KnownFoldersAreAbsolute) {
  for (KnownFolder k : {KnownFolder::documents, KnownFolder::localAppData}) {
    auto r = knownFolder(k);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->size() > 3 && (*r)[1] == ':' && (*r)[2] == '\\') << *r;
  }
  std::string tmp = tempDir();
  EXPECT_TRUE(tmp.size() > 3 && tmp.back() != '\\') << tmp;
}

TEST(WinRandom, Distinct) {
  std::string a = randomHex(16), b = randomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kiv::platform
