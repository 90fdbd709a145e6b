#include "net/presigned_put.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// A presigned URL that does not parse is named without its query, which
// carries the signature.
TEST(PresignedPut, BadURLHidesTheSignature) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:port/objects/k?expires=1&sig=topsecret",
       "parse \"http://127.0.0.1:port/objects/k\": invalid port \":port\" after host"},
      {"http://127.0.0.1:9/objects/k?expires=1&sig=topsecret\x01",
       "parse \"http://127.0.0.1:9/objects/k?…\": invalid query in presigned URL"},
  };
  for (const auto& c : cases) {
    auto req = presignedPut(c.url, "application/octet-stream");
    ASSERT_FALSE(req) << c.url;
    EXPECT_EQ(req.error().message(), c.want);
  }
  auto ok = presignedPut("http://127.0.0.1:9/objects/k?sig=s", "application/zip");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->url, "http://127.0.0.1:9/objects/k?sig=s");  // exactly as received
  EXPECT_EQ(ok->headers.fields().size(), 1u);
  EXPECT_EQ(ok->headers.get("Content-Type"), "application/zip");
}

}  // namespace
}  // namespace kiv
