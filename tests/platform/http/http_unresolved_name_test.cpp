// A name that cannot be resolved is a transport failure. The request runs on a
// thread moved into a network namespace of its own, with no interface up, so the
// lookup fails there and no query leaves the machine. Needs root; kept apart from
// the other HttpSession tests so that it carries the `netns` label alone.

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <thread>

#include "platform/http/http.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace marrowfen::http {
namespace {

TEST(HttpFailures, UnresolvedNameIsTransportFailure) {
  MARROWFEN_REQUIRE_NETNS();
  // Straight to the name, whatever proxy the environment names.
  marrowfen::testing::ScopedEnv no_proxy("no_proxy", "*");
  marrowfen::testing::ScopedEnv no_proxy_upper("NO_PROXY", "*");
  // curl's resolver threads inherit the namespace.
  std::optional<RequestFailure> failure;
  bool isolated = false;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    HttpSession session;
    try {
      session.get("http://printer.invalid/status", 5.0);
    } catch (const RequestFailure& caught) {
      failure = caught;
    }
  });
  worker.join();
  ASSERT_TRUE(isolated) << "unshare(CLONE_NEWNET) failed";
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), FailureKind::TransportFailure) << failure->what();
}

}  // namespace
}  // namespace marrowfen::http
