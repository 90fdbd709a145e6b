/*
 * Tables of inputs pin down how server addresses are normalised and which slugs are accepted, both
 * by the plain check and by the two argument readers with their usage messages.
 */
#include <gtest/gtest.h>

#include "saves/record/owner.h"
#include "saves/record/slug.h"

namespace kiv {
namespace {

TEST(NormalizeServer, Table) {
  // A port goes only when it is the default of its own scheme: 80 is dropped for http but kept for
  // https. The rows without a scheme show the fallback, where blanks stay and so protect the slash
  // before them.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"HTTPS://API.Example.COM:443/", "https://api.example.com"},
      {"https://api.example.com", "https://api.example.com"},
      {"  https://api.example.com/v1//  ", "https://api.example.com/v1"},
      {"http://Host:80/", "http://host"},
      {"https://host:80/", "https://host:80"},
      {"http://host:443", "http://host:443"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://[FE80::1]:443/", "https://[fe80::1]"},
      {"https://user@Host/x?q=1", "https://user@host/x?q=1"},
      {"api.example.com//", "api.example.com"},
      {" api.example.com/ ", " api.example.com/ "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeServer(c.in), c.want) << c.in;
  // The legacy form keeps the capitals and the default port.
  EXPECT_EQ(legacyServer("HTTP://H:80//"), "HTTP://H:80");
}

TEST(Slugs, ValidAndUsage) {
  for (const char* ok : {"mygame", "My Game", "épic", "a.b", "-x", "..."}) EXPECT_TRUE(validSlug(ok)) << ok;
  // The explicit length keeps the text after the NUL, which would otherwise cut the string to a
  // valid "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:x", std::string("a\0b", 3)}) {
    EXPECT_FALSE(validSlug(bad)) << bad;
  }
  struct {
    Args args;
    bool ok;
  } cases[] = {
      {{"mygame"}, true}, {{}, false},        {{"a", "b"}, false}, {{"-x"}, false},
      {{"."}, false},     {{"c:x"}, false},   {{""}, false},
  };
  for (const auto& c : cases) {
    auto s = savesSlug(c.args, "status");
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().message(), "usage: kiv saves status SLUG");
    }
  }
}

TEST(Slugs, WithFlags) {
  bool force = false;
  // In this mode a flag error comes back as a result and doesn't end the test process.
  FlagSet fs("saves push", FlagSet::Mode::ret);
  fs.boolVar(&force, "force", false, "overwrite");
  // "extra" is left over after the flags and must not cause an error.
  auto s = savesSlugFlags({"mygame", "--force", "extra"}, "push", fs);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "mygame");
  EXPECT_TRUE(force);
  // The second case shows that the slug must come before the flags.
  for (Args bad : {Args{}, Args{"--force", "mygame"}, Args{"a/b"}}) {
    auto r = savesSlugFlags(bad, "pull", fs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "usage: kiv saves pull SLUG [flags]");
  }
  EXPECT_EQ(shortHash(""), "(none)");
  EXPECT_EQ(shortHash("abc"), "abc");
  EXPECT_EQ(shortHash("0123456789abcdef"), "0123456789ab");
}

}  // namespace
}  // namespace kiv
