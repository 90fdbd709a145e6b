/*
 * Tests the credential store against real files in a temporary folder, with the environment
 * variables set anew for each test. The fixture's write helper plants file contents directly, so
 * that loading can be tried on records that saveCreds would not produce, and read shows what was
 * saved byte for byte. Error values convert to true on failure, hence ASSERT_FALSE around calls
 * that should succeed.
 */
#include "cmd/kiv/creds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/test_server.h"
#include "platform/fs.h"

namespace kiv {
namespace {

using net::testing::ScopedEnv;

// A fresh user configuration folder per test.
class CredsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::makeTempDir("", "kiv-creds-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The redirected folder keeps the tests away from the user's own credentials, and unsetting
    // the other two keeps a developer's settings from changing the results.
    env_.set("XDG_CONFIG_HOME", dir_ + "/config");
    env_.set("KIV_TOKEN", std::nullopt);
    env_.set("KIV_API_BASE", std::nullopt);
    path_ = dir_ + "/config/kiv/credentials.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read() {
    // A missing file reads as an empty string.
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void write(const std::string& data) {
    std::filesystem::create_directories(dir_ + "/config/kiv");
    std::ofstream(path_, std::ios::binary) << data;
  }

  static uint32_t perm(const std::string& p) {
    // A path that cannot be examined gives 0, which matches none of the expected modes.
    auto info = platform::stat(p);
    return info ? info->perm : 0;
  }

  ScopedEnv env_;
  std::string dir_, path_;
};

TEST_F(CredsTest, SaveWritesPrivateIndentedFile) {
  // RefreshToken, RefreshExpiresAt and APIBase stay unset, to show how empty strings and a zero
  // time are written.
  creds c;
  c.AccessToken = "acc";
  c.AccessExpiresAt = *parseRFC3339("2026-03-01T10:00:00.5+02:00");
  c.Username = "ann";
  ASSERT_FALSE(saveCreds(c));
  // The exact text fixes the key order, the two-space indent and the lack of a final line break,
  // and shows that the time keeps its fraction and its +02:00 offset.
  EXPECT_EQ(read(),
            "{\n"
            "  \"access_token\": \"acc\",\n"
            "  \"refresh_token\": \"\",\n"
            "  \"access_expires_at\": \"2026-03-01T10:00:00.5+02:00\",\n"
            "  \"refresh_expires_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"username\": \"ann\",\n"
            "  \"api_base\": \"\"\n"
            "}");
  EXPECT_EQ(perm(path_), 0600u);
  EXPECT_EQ(perm(dir_ + "/config/kiv"), 0700u);

  // loadCreds would refuse this record: it holds a token, and its empty api_base differs from the
  // default endpoint's origin.
  auto back = loadStoredCreds();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->AccessToken, "acc");
  EXPECT_EQ(back->AccessExpiresAt, c.AccessExpiresAt);
  EXPECT_TRUE(back->RefreshExpiresAt.isZero());

  // A shorter record replaces the longer one whole; an existing file that
  // was readable by others becomes private.
  ASSERT_FALSE(platform::chmod(path_, 0644));
  c = creds{};
  ASSERT_FALSE(saveCreds(c));
  EXPECT_EQ(read().back(), '}');
  // Left-over bytes of the longer record would end in a brace too, so it is the parse that shows
  // there are none.
  ASSERT_TRUE(decodeCreds(read()));
  EXPECT_EQ(perm(path_), 0600u);
}

TEST_F(CredsTest, TokenFromEnvironment) {
  // The file is present in all the cases, so the first two also show that the variable wins over
  // it.
  write("{\"access_token\":\"stored\",\"api_base\":\"https://api.example\"}");
  struct Case {
    std::optional<std::string> token, base;
    std::string wantToken, wantBase;
  } cases[] = {
      {" team-token ", std::nullopt, " team-token ", "http://127.0.0.1:8080"},
      {"t", "https://api.example/", "t", "https://api.example/"},
      {"", "https://api.example/", "stored", "https://api.example"},  // empty means unset
  };
  // In the last case the empty variable sends the load to the file. The endpoint's trailing slash
  // does not count in the comparison of origins, and APIBase comes back as stored, without the
  // slash.
  for (const auto& c : cases) {
    env_.set("KIV_TOKEN", c.token);
    env_.set("KIV_API_BASE", c.base);
    auto got = loadCreds();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->AccessToken, c.wantToken);
    EXPECT_EQ(got->APIBase, c.wantBase);
  }
}

TEST_F(CredsTest, LoadFailures) {
  // Nothing has been written yet, so this is the load without a file.
  auto got = loadCreds();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errNoStoredCredentials));
  EXPECT_EQ(got.error().message(), "no stored credentials — run `kiv login` first");

  struct Case {
    std::string content;
    std::string cause;
  } cases[] = {
      {"{not json", ""},
      {"{\"access_expires_at\":\"yesterday\"}", ""},
      {"[]", "json: cannot unmarshal array into credentials"},
  };
  // An empty cause means that only the prefix is compared, leaving the wording of the detail free.
  for (const auto& c : cases) {
    write(c.content);
    got = loadCreds();
    ASSERT_FALSE(got) << c.content;
    std::string prefix = "corrupt credentials at " + path_ + ": ";
    EXPECT_TRUE(got.error().message().starts_with(prefix)) << got.error().message();
    if (!c.cause.empty()) {
      EXPECT_EQ(got.error().message(), prefix + c.cause);
    }
  }

  // Absent fields keep their defaults, and without tokens the empty api_base is not compared with
  // the endpoint.
  write("{}");
  got = loadCreds();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AccessToken, "");

  // A folder where the file should be: the read error as it comes.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  got = loadCreds();
  ASSERT_FALSE(got);
  EXPECT_FALSE(is(got.error(), errNoStoredCredentials));
  EXPECT_EQ(got.error().message().find("corrupt"), std::string::npos);
}

TEST_F(CredsTest, StoredSignInOnlyForItsOwnServer) {
  write(R"({"access_token":"stored","api_base":"https://API.example:443/v2/"})");
  struct Case {
    std::string base;
    bool same;
  } cases[] = {
      {"https://api.example", true},
      {"https://api.example/other/prefix?x=1", true},
      {"HTTPS://api.EXAMPLE:443", true},
      {"http://api.example", false},
      {"https://api.example:8443", false},
      {"https://api.example.evil", false},
      {"https://evil.example/api.example", false},
      {"not a url", false},
  };
  // Paths, queries and letter case do not matter; another scheme, port or host does. The .evil
  // host only begins with the stored one, and the address with api.example in its path has another
  // host, so a comparison by prefix or substring would let them through.
  for (const auto& c : cases) {
    env_.set("KIV_API_BASE", c.base);
    auto got = loadCreds();
    EXPECT_EQ(bool(got), c.same) << c.base;
    if (!c.same) {
      auto* other = as<notSignedInError>(got.error());
      ASSERT_TRUE(other) << c.base;
      EXPECT_EQ(other->storedServer, "https://api.example");
      // For "not a url" the origin is the text itself, so the message shows it as the user set it.
      EXPECT_EQ(got.error().message(), "not signed in to " + serverOrigin(c.base) + " — run `kiv login` first");
    }
  }
  // A team token goes where the caller sends it; a record without tokens
  // has nothing to keep from any server.
  env_.set("KIV_API_BASE", "http://elsewhere.example");
  env_.set("KIV_TOKEN", "t");
  EXPECT_TRUE(loadCreds());
  env_.set("KIV_TOKEN", std::nullopt);
  // The endpoint is still the other server, so this load succeeds only because the record has no
  // tokens.
  write(R"({"username":"ann","api_base":"https://api.example"})");
  EXPECT_TRUE(loadCreds());
}

TEST_F(CredsTest, ClearTwiceAndWithoutFolder) {
  // With both variables gone the file has no place, and clearCreds must report that instead of
  // taking it for a missing file.
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  Error err = clearCreds();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  env_.set("KIV_TOKEN", "t");
  EXPECT_TRUE(loadCreds());  // the token needs no folder

  // The first clearCreds below removes the file and the second finds none; both succeed.
  env_.set("XDG_CONFIG_HOME", dir_ + "/config");
  write("{}");
  EXPECT_FALSE(clearCreds());
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(clearCreds());
}

}  // namespace
}  // namespace kiv
