/*
 * Checks the JSON layer through its public functions: encoding, lenient reading, parse errors,
 * times and the hand-written string writer. Expected texts are compared byte for byte, so they
 * also fix key order and the choice between an escape and raw UTF-8. An Error tests true when it
 * holds an error, which is why a successful read appears as EXPECT_FALSE.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Json, CompactEncodingSortsMapsAndEscapes) {
  Json body = {{"size_bytes", 12}, {"base_sha256", "<a&b>"}, {"force", false}};
  EXPECT_EQ(encodeCompact(body), R"({"base_sha256":"\u003ca\u0026b\u003e","force":false,"size_bytes":12})");
  EXPECT_EQ(encodeCompact(body, false), R"({"base_sha256":"<a&b>","force":false,"size_bytes":12})");
  // The two bad bytes in a row must give two U+FFFD, not one for the pair, and U+2028 must come
  // out as an escape.
  Json odd = {{"s", "x\xe2\x80\xa8y\xff\xfez\x01\n"}};
  EXPECT_EQ(encodeCompact(odd), "{\"s\":\"x\\u2028y\xef\xbf\xbd\xef\xbf\xbdz\\u0001\\n\"}");
  EXPECT_EQ(encodeCompact(Json::object()), "{}");
}

// zeta stays before alpha, which a sorted Json would swap. The empty array stays on one line as
// [].
TEST(Json, IndentedRecordKeepsDeclarationOrder) {
  OrderedJson rec;
  rec["zeta"] = "";
  rec["alpha"] = nullptr;
  rec["list"] = OrderedJson::array();
  EXPECT_EQ(encodeIndent(rec), "{\n  \"zeta\": \"\",\n  \"alpha\": null,\n  \"list\": []\n}");
}

TEST(Json, LenientReading) {
  auto v = parseJson(R"({"Access_Token":"a","email":"exact","EMAIL":"folded","n":null,"extra":[1]})");
  ASSERT_TRUE(v);
  std::string tok, email = "keep", missing = "keep", n = "keep";
  EXPECT_FALSE(readString(*v, "access_token", tok));
  EXPECT_EQ(tok, "a");
  // "EMAIL" sorts before "email", so a reader that only scanned without regard to case would
  // return "folded" here.
  EXPECT_FALSE(readString(*v, "email", email));
  EXPECT_EQ(email, "exact");
  EXPECT_FALSE(readString(*v, "missing", missing));
  EXPECT_EQ(missing, "keep");
  EXPECT_FALSE(readString(*v, "n", n));
  EXPECT_EQ(n, "keep");
  ASSERT_NE(jsonField(*v, "n"), nullptr);  // null is present, unlike missing
  EXPECT_EQ(jsonField(*v, "missing"), nullptr);
  int64_t i = 0;
  EXPECT_EQ(readInt(*v, "email", i).message(),
            "json: cannot unmarshal string into field \"email\" of type int64");
}

TEST(Json, ParseErrors) {
  EXPECT_EQ(parseJson("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(parseJson("  {\"a\":").error().message(), "unexpected end of JSON input");
  EXPECT_TRUE(parseJson("<html>").error().message().starts_with("invalid character '<'"));
  // A complete value followed by more text must fail as a whole, not return the leading {}.
  EXPECT_FALSE(parseJson("{} x").has_value());
  // A number beyond the range of a double is an error, not an exception.
  EXPECT_EQ(parseJson("4e544").error().message(), "JSON number 4e544 is out of range");
  // The number is reported as it was written, with its sign, capital E and plus.
  EXPECT_EQ(parseJson(R"({"size":[-1E+999]})").error().message(), "JSON number -1E+999 is out of range");
  // Nesting is bounded, so that copying or writing a value can't use up
  // the stack; brackets inside strings don't count.
  auto nested = [](size_t n, std::string_view open, std::string_view leaf, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += open;
    s += leaf;
    for (size_t i = 0; i < n; i++) s += close;
    return s;
  };
  // Exactly 1000 levels are still accepted; 1001, further down, are not.
  EXPECT_TRUE(parseJson(nested(1000, "[", "", "]")));
  // 999 objects and the innermost array make 1000 levels. If the escaped quote ended the string,
  // the brace after it would count as level 1001 and the text would be refused.
  EXPECT_TRUE(parseJson(nested(999, "{\"a\":", R"(["[[[{\"{"])", "}")));
  EXPECT_EQ(parseJson(nested(1001, "[", "", "]")).error().message(), "JSON input nests deeper than 1000 levels");
  EXPECT_EQ(parseJson(nested(100000, "{\"a\":", "1", "}")).error().message(),
            "JSON input nests deeper than 1000 levels");
  // The byte E9 stands right before the closing quote. Replacing it alone keeps that quote, so the
  // string still ends where it should.
  auto latin1 = parseJson("{\"name\":\"Jos\xe9\"}");
  ASSERT_TRUE(latin1) << latin1.error().message();
  EXPECT_EQ((*latin1)["name"], "Jos\xef\xbf\xbd");
  // The largest uint64 parses, but it is above INT64_MAX, so readInt must return an error rather
  // than a wrapped value.
  auto big = parseJson("18446744073709551615");
  ASSERT_TRUE(big);
  int64_t i = 0;
  Json wrap = {{"v", *big}};
  EXPECT_TRUE(readInt(wrap, "v", i));
}

TEST(Json, Times) {
  auto v = parseJson(R"({"t":"2024-05-01T12:00:00.120+02:00","bad":"yesterday"})");
  ASSERT_TRUE(v);
  Time t;
  ASSERT_FALSE(readTime(*v, "t", t));
  // The trailing zero of the fraction goes, .120 becoming .12, while the +02:00 offset is kept.
  EXPECT_EQ(formatRFC3339Nano(t), "2024-05-01T12:00:00.12+02:00");
  EXPECT_TRUE(readTime(*v, "bad", t));
}

// The initializers follow the field order: bad bytes, line separators, HTML. The lone C3 at the
// end of a case is a cut-off sequence and counts as one bad byte, while the real U+FFFD in the
// last case is copied although the style escapes bad bytes.
TEST(JSONStringWriter, Styles) {
  const JsonStringStyle copy{JsonStringStyle::BadUTF8::copy, false, false};
  const JsonStringStyle replace{JsonStringStyle::BadUTF8::replace, false, false};
  const JsonStringStyle html{JsonStringStyle::BadUTF8::escape, true, true};
  struct {
    std::string in;
    JsonStringStyle style;
    std::string want;
  } cases[] = {
      {"a\"b\\c", kCanonicalStyle, R"("a\"b\\c")"},
      {"\b\f\n\r\t", kCanonicalStyle, R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), kCanonicalStyle, "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), kCanonicalStyle, R"("\u0000")"},
      {"<&>", kCanonicalStyle, R"("<&>")"},
      {"<&>", html, R"("\u003c\u0026\u003e")"},
      {"x\xffy\xc3", kCanonicalStyle, R"("x\ufffdy\ufffd")"},
      {"x\xffy", replace, "\"x\xef\xbf\xbdy\""},
      {"x\xffy", copy, "\"x\xffy\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", kCanonicalStyle, R"("\u2028\u2029")"},
      {"\xe2\x80\xa8", copy, "\"\xe2\x80\xa8\""},
      {"é€😀\xef\xbf\xbd", kCanonicalStyle, "\"é€😀\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONStringWith(out, c.in, c.style);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONStringWriter, CanonicalDocument) {
  OrderedJson rec;
  rec["z"] = "\xff";
  rec["a"] = Json::array({1, true, nullptr, "<"});
  // Built as a sorted Json, so a comes before b even inside an OrderedJson, whose own members stay
  // in the order z, a, m.
  rec["m"] = Json{{"b", 2}, {"a", -1}};
  EXPECT_EQ(encodeCanonical(rec), R"({"z":"\ufffd","a":[1,true,null,"<"],"m":{"a":-1,"b":2}})");
}

}  // namespace
}  // namespace kiv
