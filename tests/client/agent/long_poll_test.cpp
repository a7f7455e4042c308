// The agent loop with the program's own time-outs against a service that holds
// its long polls, on the virtual clock: every request goes through the HTTP
// facility's test seam, which answers after the hold the test chooses, or
// fails as libcurl would (ResponseTimedOut) once the hold passes the read
// time-out that the request was given. The service holds `jobs/next` for up
// to 30 s before it answers "no job".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "agent_fakes.h"
#include "client/agent_runner.h"
#include "support/test_exchange.h"

namespace marrowfen::client {
namespace {

using marrowfen::testing::AgentScope;
using marrowfen::testing::DiscoveryResponder;
using marrowfen::testing::TestExchange;
using marrowfen::testing::VirtualClock;

constexpr double T0 = VirtualClock::START;
const std::string PDF = "%PDF-1.4\n% label\n%%EOF\n";
// SHA-256 of PDF, computed by sha256sum.
constexpr const char* PDF_SHA256 = "22c56c1c2e527e92194778fddab316321a363a690c2b034ece321d16acec8191";

// A request as the service saw it, at virtual time (seconds after T0).
struct Seen {
  std::string what;   // the path's last part: heartbeat, printers, next, status, print, or the file
  double at;
  http::Timeout timeout{0.0};
};

// The agent with the program's own client and defaults, its discovery answered
// by a loopback responder for one printer, and a service behind the test seam.
class LongPoll : public ::testing::Test {
 protected:
  // `hold(n)` is how long the service holds the n-th poll (from 0) before it answers.
  void run(const std::function<double(int)>& hold, const std::function<http::Response(int)>& poll_answer,
           double until) {
    responder.set_answer(R"({"type": "marrowfen_printer_discovery_response_v1", "ip": "127.0.0.1", )"
                         R"("port": 9100, "printer_name": "Desk"})");
    clock->set_limit(T0 + until);
    int polls = 0;
    TestExchange exchange([&](const http::Request& request) {
      const std::string path = request.url.substr(request.url.find('/', std::string("http://").size()));
      const std::string what = path.substr(path.rfind('/') + 1);
      {
        std::lock_guard lock(mutex);
        seen.push_back({what, clock->now() - T0, request.timeout});
      }
      if (what == "next") {
        const int n = polls++;
        const double held = hold(n);
        if (held > request.timeout.read) {
          clock->set(clock->now() + request.timeout.read);
          throw http::RequestFailure(http::FailureKind::ResponseTimedOut,
                                     "Read timed out. (read timeout=" + std::to_string(request.timeout.read) + ")");
        }
        clock->set(clock->now() + held);
        return poll_answer(n);
      }
      if (what == "label.pdf") return TestExchange::answer(200, PDF, "application/pdf");
      if (what == "print") return TestExchange::answer(200, "printed", "text/plain");
      return TestExchange::answer(200, "{}");
    });
    auto client = std::make_shared<MarrowfenClient>(config);
    auto discovery = std::make_shared<discovery::PrinterDiscovery>(discovery::DEFAULT_STALE_SECONDS,
                                                                   responder.network());
    // The printer is known before the start (in real time), so the first pass
    // polls at once; the run's own start of discovery then finds it running.
    discovery->start();
    ASSERT_TRUE(marrowfen::testing::eventually([&] { return discovery->printers().size() == 1; }, 10));
    AgentRunner runner(client, discovery, DEFAULT_INTERVAL, clock, DISCOVERY_START_WAIT);
    runner.run_forever();
  }

  std::vector<double> times_of(const std::string& what) const {
    std::lock_guard lock(mutex);
    std::vector<double> times;
    for (const Seen& s : seen) {
      if (s.what == what) times.push_back(s.at);
    }
    return times;
  }

  static http::Response no_job(int) { return TestExchange::answer(204, "", ""); }

  AgentScope scope;
  DiscoveryResponder responder;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  config::AgentConfig config{"http://127.0.0.1:9", "agent-7", "Main", "wh-1", "ops@example.com", "admin"};
  mutable std::mutex mutex;
  std::vector<Seen> seen;

  void SetUp() override { config.save("agent-token"); }
};

// A poll held the full 30 s is an answer, not an outage; the heartbeat that
// came due meanwhile goes out in the very next pass, and every 10 s after.
TEST_F(LongPoll, PollHeldThirtySecondsIsAnsweredAndTheHeartbeatFollowsIt) {
  ASSERT_NO_FATAL_FAILURE(run([](int n) { return n == 0 ? 30.0 : 0.0; }, no_job, 60));

  EXPECT_FALSE(scope.capture.contains_prefix("Marrowfen is temporarily unavailable"));
  const std::vector<double> polls = times_of("next");
  ASSERT_GE(polls.size(), 3u);
  const double first = polls[0];
  EXPECT_EQ(polls[1], first + 30 + DEFAULT_INTERVAL);
  EXPECT_EQ(polls[2], first + 30 + 2 * DEFAULT_INTERVAL);
  const std::vector<double> heartbeats = times_of("heartbeat");
  ASSERT_GE(heartbeats.size(), 3u);
  EXPECT_EQ(heartbeats[0], 0);
  EXPECT_EQ(heartbeats[1], first + 30 + DEFAULT_INTERVAL);
  EXPECT_EQ(heartbeats[2], heartbeats[1] + 10);
}

// Held past the read time-out, the poll fails as ResponseTimedOut: an outage,
// retried after a second, and the next pass (heartbeat first) finds the service back.
TEST_F(LongPoll, PollHeldPastTheReadTimeOutIsAnOutageRetriedAfterASecond) {
  ASSERT_NO_FATAL_FAILURE(run([](int n) { return n == 0 ? 45.0 : 0.0; }, no_job, 80));

  const std::vector<double> polls = times_of("next");
  ASSERT_GE(polls.size(), 2u);
  const double read_timeout = 35;   // what the poll is given
  EXPECT_EQ(polls[1], polls[0] + read_timeout + 1);
  const std::vector<double> heartbeats = times_of("heartbeat");
  ASSERT_GE(heartbeats.size(), 2u);
  EXPECT_EQ(heartbeats[1], polls[0] + read_timeout + 1);
  EXPECT_TRUE(scope.capture.contains_prefix("Marrowfen is temporarily unavailable: Read timed out.", log::WARNING));
  EXPECT_TRUE(scope.capture.contains("Marrowfen is temporarily unavailable: Read timed out. (read timeout=35.000000). "
                                 "Retrying in 1 second(s).",
                                 log::WARNING));
  EXPECT_TRUE(scope.capture.contains("Connection to Marrowfen restored.", log::INFO));
}

// A job handed out after a long poll: each request of the job carries the
// time-out the program gives it (download, status, the printer, the outcome).
TEST_F(LongPoll, EachRequestOfAJobIsGivenTheProgramsOwnTimeOut) {
  const auto one_job = [](int n) {
    if (n != 0) return no_job(n);
    return TestExchange::answer(200, json::dumps(Json{{"id", 12},
                                                      {"download_url", "http://127.0.0.1:9/files/label.pdf"},
                                                      {"sha256", PDF_SHA256}}));
  };
  ASSERT_NO_FATAL_FAILURE(run([](int n) { return n == 0 ? 30.0 : 0.0; }, one_job, 40));
  std::vector<Seen> job;
  {
    std::lock_guard lock(mutex);
    for (const Seen& s : seen) {
      if (s.what == "status" || s.what == "label.pdf" || s.what == "print") job.push_back(s);
    }
  }
  ASSERT_EQ(job.size(), 4u) << ::testing::PrintToString(scope.capture.messages());
  const struct {
    const char* what;
    double connect, read;
    std::optional<double> total;
  } expected[] = {
      {"label.pdf", 60, 60, 900},
      {"status", 15, 15, std::nullopt},   // printing
      {"print", 10, 90, 600},
      {"status", 15, 15, std::nullopt},   // succeeded
  };
  for (std::size_t i = 0; i < job.size(); ++i) {
    SCOPED_TRACE(expected[i].what);
    EXPECT_EQ(job[i].what, expected[i].what);
    EXPECT_EQ(job[i].timeout.connect, expected[i].connect);
    EXPECT_EQ(job[i].timeout.read, expected[i].read);
    EXPECT_EQ(job[i].timeout.total, expected[i].total);
  }
  EXPECT_TRUE(scope.capture.contains("Print job 12 finished with status succeeded: printed", log::INFO));
}

}  // namespace
}  // namespace marrowfen::client
