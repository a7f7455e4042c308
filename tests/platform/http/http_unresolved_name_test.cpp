// A name that cannot be resolved is a transport failure. The request runs on a
// thread moved into a network namespace of its own, with no interface up, so the
// lookup fails there and no query leaves the machine. Needs root; kept apart from
// the other HttpSession tests so that it carries the `netns` label alone.

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace marrowfen::http {
namespace {

// The failure of one request to `url`, made on a thread in a network namespace
// of its own (curl's resolver threads inherit it).
std::optional<RequestFailure> isolated_failure(const std::string& url) {
  std::optional<RequestFailure> failure;
  bool isolated = false;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    HttpSession session;
    try {
      session.get(url, 5.0);
    } catch (const RequestFailure& caught) {
      failure = caught;
    }
  });
  worker.join();
  EXPECT_TRUE(isolated) << "unshare(CLONE_NEWNET) failed";
  return failure;
}

TEST(HttpFailures, UnresolvedNameIsTransportFailure) {
  MARROWFEN_REQUIRE_NETNS();
  // Straight to the name, whatever proxy the environment names.
  marrowfen::testing::ScopedEnv no_proxy("no_proxy", "*");
  marrowfen::testing::ScopedEnv no_proxy_upper("NO_PROXY", "*");
  const std::optional<RequestFailure> failure = isolated_failure("http://printer.invalid/status");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), FailureKind::TransportFailure) << failure->what();
  EXPECT_EQ(failure->cause(), FailureCause::unspecified) << failure->what();
}

// A proxy named by the environment whose name cannot be resolved: the proxy is
// the cause.
TEST(HttpFailures, UnresolvedProxyIsAProxyFailure) {
  MARROWFEN_REQUIRE_NETNS();
  marrowfen::testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  marrowfen::testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  marrowfen::testing::ScopedEnv http_proxy("http_proxy", "http://proxy.invalid:3128");
  const std::optional<RequestFailure> failure = isolated_failure("http://printer.invalid/status");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), FailureKind::TransportFailure) << failure->what();
  EXPECT_EQ(failure->cause(), FailureCause::proxy) << failure->what();
}

}  // namespace
}  // namespace marrowfen::http
