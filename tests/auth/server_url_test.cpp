// The rules on the server address a user types.

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/server_url.h"
#include "platform/http/url.h"
#include "support/test_support.h"

namespace marrowfen::auth {
namespace {

constexpr const char* INVALID = "Enter a valid Marrowfen server URL.";
constexpr const char* HTTPS = "Marrowfen Connect requires HTTPS except for localhost development.";

TEST(NormalizeServerUrl, AcceptedAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  marrowfen.example/ ", "https://marrowfen.example"},
      {"marrowfen.example:8443", "https://marrowfen.example:8443"},
      {"localhost:8000", "https://localhost:8000"},
      {"https://marrowfen.example///", "https://marrowfen.example"},
      {"HTTPS://Marrowfen.EXAMPLE", "HTTPS://Marrowfen.EXAMPLE"},
      {"HTTP://LOCALHOST:8000", "HTTP://LOCALHOST:8000"},
      {"http://localhost", "http://localhost"},
      {"http://LocalHost:1234/", "http://LocalHost:1234"},
      {"http://127.0.0.1:8700", "http://127.0.0.1:8700"},
      {"http://[::1]", "http://[::1]"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://user:pw@localhost:1/base?x=1#top", "http://user:pw@localhost:1/base?x=1#top"},
      {"https://", "https://https:"},  // slashes go, the prefix comes, the host is "https"
      {"https://[fe80::1%25Eth0]:8443", "https://[fe80::1%25Eth0]:8443"},
      {"https://[::ffff:192.0.2.1]", "https://[::ffff:192.0.2.1]"},
      {"https://[v1f.ab:c~]", "https://[v1f.ab:c~]"},
      {"\xc2\xa0\tmarrowfen.example\xe3\x80\x80", "https://marrowfen.example"},  // Unicode blanks around
  };
  for (const auto& [typed, normalized] : cases) {
    EXPECT_EQ(normalize_server_url(typed), normalized) << typed;
  }
}

TEST(NormalizeServerUrl, RefusedAddresses) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"ftp://marrowfen.example", INVALID},
      {"", INVALID},
      {"   ", INVALID},
      {"///", INVALID},
      {"https:///path", INVALID},
      {"://marrowfen.example", INVALID},
      {"1http://marrowfen.example", INVALID},  // not a scheme, so no network location
      {"http://marrowfen.example", HTTPS},
      {"http://127.0.0.2", HTTPS},
      {"http://[0:0:0:0:0:0:0:1]", HTTPS},  // the comparison is textual
      {"http://localhost.marrowfen.example", HTTPS},
      {"http://@:8000", HTTPS},  // no host at all is not local
      {"HTTP://192.168.1.10:8000", HTTPS},
  };
  for (const auto& [typed, message] : cases) {
    try {
      normalize_server_url(typed);
      ADD_FAILURE() << typed << " accepted";
    } catch (const ConnectLoginError& e) {
      EXPECT_STREQ(e.what(), message) << typed;
      EXPECT_EQ(e.status_code(), std::nullopt);
    }
  }
}

TEST(NormalizeServerUrl, MalformedBracketsFailTheSplitNotTheSignIn) {
  for (const std::string typed : {"https://[::1", "http://[::1", "https://::1]", "https://host[::1]",
                                  "https://[::1]8080", "https://[not-an-address]", "https://[127.0.0.1]",
                                  "https://[fe80::1%]", "https://[v1.]", "https://[vx.a]"}) {
    try {
      normalize_server_url(typed);
      ADD_FAILURE() << typed << " accepted";
    } catch (const ConnectLoginError& e) {
      ADD_FAILURE() << typed << " raised the sign-in error " << e.what();
    } catch (const ValueError&) {
    }
  }
}

// The desktop takes its locale from LANG and LC_ALL, and the address rules must
// not follow it: in Turkish the C library's case mapping of 'I' is not ASCII's.
// On Linux the build makes the locale under MARROWFEN_TEST_LOCALE_DIR; Windows
// has one of its own, Turkish_Turkey.1254.
class UnderTurkishLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr && std::setlocale(LC_ALL, "Turkish_Turkey.1254") != nullptr &&
        std::tolower('I') == 'i') {
      GTEST_SKIP() << "Windows' C library lower-cases 'I' as ASCII does even in its Turkish locale";
    }
    ASSERT_NE(std::setlocale(LC_ALL, nullptr), std::string("C"))
        << "no tr_TR.UTF-8 locale under " << MARROWFEN_TEST_LOCALE_DIR << " (the build makes it with localedef)";
    ASSERT_NE(std::tolower('I'), 'i') << "this locale lower-cases 'I' as ASCII does, so the test would show nothing";
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }

  ::marrowfen::testing::ScopedEnv locale_path{"LOCPATH", MARROWFEN_TEST_LOCALE_DIR};
};

TEST_F(UnderTurkishLocale, AddressRulesStayAscii) {
  http::UrlParts parts = http::split_url("HTTPS://PRINTIT.INTRANET.EXAMPLE:8443/Inbox");
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.host, "printit.intranet.example");
  EXPECT_EQ(http::split_url("HTTP://[FE80::A%25ETHI]:1/").host, "fe80::a%25ETHI");

  EXPECT_EQ(normalize_server_url(" HTTPS://PRINTIT.EXAMPLE/ "), "HTTPS://PRINTIT.EXAMPLE");
  EXPECT_EQ(normalize_server_url("HTTP://LOCALHOST:8000"), "HTTP://LOCALHOST:8000");
  EXPECT_THROW(normalize_server_url("HTTP://PRINTIT.EXAMPLE"), ConnectLoginError);
  EXPECT_NO_THROW(require_https_for_remote("HTTP://LOCALHOST:8000"));
  EXPECT_THROW(require_https_for_remote("HTTP://INTRANET.EXAMPLE"), ConnectLoginError);
  EXPECT_TRUE(is_local_host(http::split_url("HTTP://LOCALHOST").host));
}

}  // namespace
}  // namespace marrowfen::auth
