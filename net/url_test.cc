/*
 * Runs parsing, writing, joining and resolving over tables of literal URLs. The comparisons are on
 * exact text because components are kept escaped: an escape that got decoded or rewritten on the
 * way would show as a difference. Failures are compared by their whole message, which also pins
 * down what is left out of it.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace kiv::net {
namespace {

TEST(URL, ParseAndWriteBack) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
  } cases[] = {
      {"http://127.0.0.1:8080", "http", "127.0.0.1:8080", "", ""},
      {"https://api.example.com/prefix/", "https", "api.example.com", "/prefix/", ""},
      {"HTTPS://h/a%2Fb?X-Sig=ab%2Bc&e=1", "https", "h", "/a%2Fb", "X-Sig=ab%2Bc&e=1"},
      {"http://[::1]:9000/x", "http", "[::1]:9000", "/x", ""},
      {"http://user:pw@h/", "http", "h", "/", ""},
      {"/relative/path?q", "", "", "/relative/path", "q"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->query, c.query) << c.in;
    std::string back = c.in;
    // The scheme is the one piece that parsing rewrites, to lower case.
    if (back.starts_with("HTTPS")) back.replace(0, 5, "https");
    // The table has no column for the user part; for "user:pw@h" this comparison is what shows
    // that it was kept.
    EXPECT_EQ(u->str(), back);
  }
}

TEST(URL, HostnameAndPort) {
  auto u = parseURL("http://[::1]:9000/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->hostname(), "::1");
  EXPECT_EQ(u->port(), "9000");
  u = parseURL("https://Example.COM/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->hostname(), "Example.COM");
  EXPECT_EQ(u->port(), "");
}

TEST(URL, ParseErrors) {
  // In the "/p@q" case the path holds a second "@". The user part has to be looked for within the
  // authority, or the host would vanish from the message along with the password.
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://h:80x/", "parse \"http://h:80x/\": invalid port \":80x\" after host"},
      // A password in the user part is not shown.
      {"http://ann:s3cret@h:80x/p@q", "parse \"http://ann:xxxxx@h:80x/p@q\": invalid port \":80x\" after host"},
      {"http://h:80x/p?X-Signature=abc", "parse \"http://h:80x/p\": invalid port \":80x\" after host"},
      {"http://h/a%zz", "parse \"http://h/a%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "parse \"http://h/\\n\": invalid control character in URL"},
      {"127.0.0.1:8080", "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message(), c.msg);
  }
}

TEST(URL, JoinPathCleans) {
  // Joining "/api/" and "/v1/me" first gives "/api///v1/me", which cleaning reduces to
  // "/api/v1/me". The last case climbs three levels from a path of two elements and stops at the
  // root.
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"http://h:1", "/v1/me", "http://h:1/v1/me"},
      {"http://h:1/", "/v1/me", "http://h:1/v1/me"},
      {"http://h:1/api/", "/v1/me", "http://h:1/api/v1/me"},
      {"http://h:1/api?k=v", "/v1/apps/my game/saves/", "http://h:1/api/v1/apps/my%20game/saves?k=v"},
      {"http://h:1/a/b", "../../../v1//x/./y", "http://h:1/v1/x/y"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.base);
    ASSERT_TRUE(u);
    u->joinPath(c.path);
    EXPECT_EQ(u->str(), c.want) << c.base << " + " << c.path;
  }
}

TEST(URL, ResolveReference) {
  auto base = parseURL("http://a.example:8080/v1/builds/x/download?tok=1");
  ASSERT_TRUE(base);
  // The base's "tok=1" appears in no result: references with a path bring their own query, and
  // "?only" replaces it. "rel" takes the place of "download", the part after the base's last
  // slash. "é" is two bytes in UTF-8, hence two escapes.
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://s3.example/bucket/k?sig=1", "https://s3.example/bucket/k?sig=1"},
      {"//other:9/p", "http://other:9/p"},
      {"/abs/../path", "http://a.example:8080/path"},
      {"rel", "http://a.example:8080/v1/builds/x/rel"},
      {"../up?q=2", "http://a.example:8080/v1/builds/up?q=2"},
      {"?only", "http://a.example:8080/v1/builds/x/download?only"},
      {"/with space/é", "http://a.example:8080/with%20space/%C3%A9"},
  };
  for (const auto& c : cases) {
    auto u = resolveReference(*base, c.ref);
    ASSERT_TRUE(u) << c.ref << ": " << u.error().message();
    EXPECT_EQ(u->str(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace kiv::net
