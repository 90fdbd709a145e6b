#include "base/format.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace kiv {
namespace {

TEST(Format, Verbs) {
  Digest d = sha256("abc");
  struct Case {
    std::string got, want;
  } cases[] = {
      {sprintf("%s|%d|%v|%v", "a b", -42, true, 7u), "a b|-42|true|7"},
      {sprintf("unknown op byte 0x%02x", 2), "unknown op byte 0x02"},
      {sprintf("%x", d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {sprintf("%x", std::string("\x01\xff")), "01ff"},
      {sprintf("(%.1f%% of target)", 12.345), "(12.3% of target)"},
      {sprintf("%-5s|%5s|%05d", "ab", "cd", -42), "ab   |   cd|-0042"},
      {sprintf("%v", newError("boom")), "boom"},
      {sprintf("100%%"), "100%"},
      {sprintf("%d"), "%!d(MISSING)"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"sync", "\"sync\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},  // printable runes stay
      {"\xc2\xa0", "\"\\u00a0\""},                                // no-break space is escaped
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is not UTF-8
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Format, TrimWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t ann@example.com \r\n", "ann@example.com"},
      {"\xc2\xa0" "ann@example.com\xe3\x80\x80", "ann@example.com"},  // no-break and ideographic spaces
      {"a \xc2\xa0" "b", "a \xc2\xa0" "b"},  // inner spaces stay
      {"\xa0" "x\xa0", "\xa0" "x\xa0"},  // a lone byte is not a space
      {" \n\xe2\x80\xa9 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.want) << c.in;
}

TEST(Format, ASCIIRules) {
  // Only ASCII letters fold and only ASCII white space trims: a Unicode
  // capital or space is left as it is.
  struct Case {
    std::string in, lower, trimmed;
  } cases[] = {
      {"Content-TYPE", "content-type", "Content-TYPE"},
      {" \t\v\f\r\nHost\n ", " \t\v\f\r\nhost\n ", "Host"},
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},  // É and é stay
      {"\xc2\xa0" "A\xc2\xa0", "\xc2\xa0" "a\xc2\xa0", "\xc2\xa0" "A\xc2\xa0"},  // no-break spaces stay
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {" \t ", " \t ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(trimASCIISpace(c.in), c.trimmed) << c.in;
    EXPECT_TRUE(equalFoldASCII(c.in, c.lower)) << c.in;
  }
  EXPECT_FALSE(equalFoldASCII("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equalFoldASCII("ab", "abc"));
  EXPECT_FALSE(equalFoldASCII("@", "`"));
}

TEST(Format, ErrorfWrapsFirstW) {
  Error cause = newError("inner");
  Error e = errorf("open %q: %w", "x y", cause);
  EXPECT_EQ(e.message(), "open \"x y\": inner");
  EXPECT_TRUE(is(e, cause));
}

}  // namespace
}  // namespace kiv
