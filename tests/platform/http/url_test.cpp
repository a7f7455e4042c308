// The URL facility's split of an address as typed.

#include <gtest/gtest.h>

#include <string>

#include "platform/errors/errors.h"
#include "platform/http/url.h"

namespace marrowfen::http {
namespace {

TEST(SplitUrl, PartsAndLowerCasing) {
  UrlParts parts = split_url("HTTPS://User@Host.EXAMPLE:8443/Path?q#f");
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.netloc, "User@Host.EXAMPLE:8443");
  EXPECT_EQ(parts.host, "host.example");

  parts = split_url("http://[FE80::A%25Eth0]:1/");
  EXPECT_EQ(parts.host, "fe80::a%25Eth0");  // the zone keeps its case

  parts = split_url("https://:8443");
  EXPECT_EQ(parts.netloc, ":8443");
  EXPECT_EQ(parts.host, std::nullopt);
}

// Square brackets hold an IPv6 address in its textual form (an optional zone
// after it) or an IPvFuture literal; anything else fails the split.
TEST(SplitUrl, BracketedHosts) {
  for (const std::string host : {"::", "1::", "1:2:3:4:5:6:7:8", "::ffff:192.0.2.1", "fe80::1%eth0", "v7.x"}) {
    EXPECT_EQ(split_url("http://[" + host + "]:80/").host, host) << host;
  }
  for (const std::string host : {"", "1:2:3:4:5:6:7:8:9", ":::", "1::2::3", "12345::", "::g", "::1 ", "1.2.3.4",
                                 "::1.2.3", "::1%", "::1%a%b", "v.x", "v7."}) {
    EXPECT_THROW(split_url("http://[" + host + "]/"), ValueError) << host;
  }
}

}  // namespace
}  // namespace marrowfen::http
