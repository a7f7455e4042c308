#include "service/progress_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace marrowfen::service {
namespace {

using ::marrowfen::testing::VirtualClock;
constexpr double START = VirtualClock::START;

// Runs the watchdog's pinging on the virtual clock until `until`, calling
// `at_time` after each of its waits; the times of the pings.
std::vector<double> pings_until(double until, const std::function<void(ProgressWatchdog&, double)>& at_time,
                                const std::function<void(ProgressWatchdog&)>& before = {}) {
  auto clock = std::make_shared<VirtualClock>(VirtualClock::Options{.limit = until});
  std::vector<double> pings;
  ProgressWatchdog watchdog([&] { pings.push_back(clock->now()); }, 1.0, clock);
  clock->on_wait = [&](double) { at_time(watchdog, clock->now()); };
  if (before) before(watchdog);
  watchdog.run();
  return pings;
}

TEST(ProgressWatchdog, PingsOnlyWhileTheLoopKeepsWithinItsBound) {
  // Nothing before the loop's first sign of life: the service is not ready yet.
  EXPECT_TRUE(pings_until(START + 50, [](ProgressWatchdog&, double) {}).empty());

  // One sign of life due again within 10 s: pings up to that time, then none,
  // however long the hung loop stays silent.
  auto pings = pings_until(START + 100, [](ProgressWatchdog&, double) {},
                           [](ProgressWatchdog& watchdog) { watchdog.progress(10); });
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings.front(), START);
  EXPECT_EQ(pings.back(), START + 10);
  EXPECT_EQ(pings.size(), 12u) << "one at the sign of life, one a second from then to its bound";

  // A healthy loop renews the bound before it runs out: a long step (a job of
  // 30 minutes' bound) keeps it fed all along.
  pings = pings_until(
      START + 3000,
      [](ProgressWatchdog& watchdog, double now) {
        if (now == START + 8) watchdog.progress(1800);
      },
      [](ProgressWatchdog& watchdog) { watchdog.progress(10); });
  EXPECT_EQ(pings.back(), START + 8 + 1800);
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LE(pings[i] - pings[i - 1], 1.0) << "gap before ping " << i;
}

TEST(ProgressWatchdog, PingsOnAThreadOfItsOwnUntilStopped) {
  std::atomic<int> pings{0};
  ProgressWatchdog watchdog([&] { ++pings; }, 0.01, system_clock());
  watchdog.start();
  watchdog.progress(60);
  ASSERT_TRUE(::marrowfen::testing::eventually([&] { return pings.load() >= 5; }, 10));
  const auto asked = std::chrono::steady_clock::now();
  watchdog.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  const int stopped_at = pings.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pings.load(), stopped_at);
}

}  // namespace
}  // namespace marrowfen::service
