// The signed-in agent as the desktop holds it, without Qt: the state its
// agents' reports lead to, the agent let go of (at sign-out, at a new start)
// telling its listener nothing more, sign-out's steps, and a start without
// the token.

#include "client/agent_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../agent/agent_fakes.h"

namespace marrowfen::client {

void PrintTo(const AgentStatus& status, std::ostream* out) {
  *out << state_text(status.state) << (status.failure.empty() ? "" : ": " + status.failure);
}

namespace {

using ::testing::IsEmpty;
using marrowfen::testing::AgentScope;
using marrowfen::testing::DiscoveryResponder;
using marrowfen::testing::FakeService;

// What one agent told, from whichever thread.
class RecordingListener : public AgentListener {
 public:
  void status_changed(const AgentStatus& status) override {
    std::lock_guard lock(_mutex);
    _statuses.push_back(status);
  }
  void job_finished(JobStatus status, const std::string& detail) override {
    std::lock_guard lock(_mutex);
    _jobs.emplace_back(status, detail);
  }
  std::vector<AgentStatus> statuses() const {
    std::lock_guard lock(_mutex);
    return _statuses;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<AgentStatus> _statuses;
  std::vector<std::pair<JobStatus, std::string>> _jobs;
};

// Holds every long poll until let go (at the latest when it goes away).
class HeldPolls {
 public:
  ~HeldPolls() { release(); }
  void hold(httplib::Response& res) {
    std::unique_lock lock(_mutex);
    ++_held;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _released; });
    res.status = 204;
  }
  bool wait_until_held() {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(10), [this] { return _held > 0; });
  }
  void release() {
    std::lock_guard lock(_mutex);
    _released = true;
    _changed.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _held = 0;
  bool _released = false;
};

class AgentSessionTest : public ::testing::Test {
 protected:
  AgentOptions options() {
    AgentOptions made;
    made.make_discovery = [network = responder.network()] {
      return std::make_shared<discovery::PrinterDiscovery>(discovery::DEFAULT_STALE_SECONDS, network);
    };
    made.interval = 0.05;
    made.discovery_start_wait = 0;
    return made;
  }
  // A session connected to the service with its agent started.
  void start(AgentSession& session, RecordingListener& listener) {
    session.take_config(service.enrol());
    ASSERT_TRUE(session.start_agent(listener));
  }
  bool logged(const std::string& prefix) const { return scope.capture.contains_prefix(prefix); }

  AgentScope scope;
  FakeService service;
  DiscoveryResponder responder;
};

// The reports of the current agent, as its listener passes them on, and the
// state each leaves.
TEST_F(AgentSessionTest, TheStateFollowsTheAgentUntilItFails) {
  struct Case {
    const char* name;
    std::vector<AgentStatus> reports;
    AgentState state;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"started", {}, AgentState::running, ""},
      {"outage", {{AgentState::running, ""}, {AgentState::reconnecting, ""}}, AgentState::reconnecting, ""},
      {"outage_over", {{AgentState::reconnecting, ""}, {AgentState::running, ""}}, AgentState::running, ""},
      {"failed", {{AgentState::running, ""}, {AgentState::failed, "401 Client Error"}}, AgentState::failed,
       "401 Client Error"},
      {"failed_stays_failed",
       {{AgentState::failed, "401 Client Error"}, {AgentState::running, ""}, {AgentState::reconnecting, ""}},
       AgentState::failed, "401 Client Error"},
      // Its own stop, and an agent not yet running, say nothing of the session.
      {"stopped_and_ready_ignored", {{AgentState::reconnecting, ""}, {AgentState::stopped, ""}, {AgentState::ready, ""}},
       AgentState::reconnecting, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingListener listener;
    AgentSession session(options());
    start(session, listener);
    for (const AgentStatus& report : c.reports) session.note(report);
    EXPECT_EQ(session.state(), c.state);
    EXPECT_EQ(session.failure(), c.failure);
  }
}

TEST_F(AgentSessionTest, WithoutAConfigurationNothingCounts) {
  AgentSession session(options());
  EXPECT_EQ(session.state(), AgentState::stopped);
  EXPECT_FALSE(session.note({AgentState::failed, "boom"}));
  EXPECT_EQ(session.state(), AgentState::stopped);
  EXPECT_EQ(session.sign_out(), std::nullopt);
  EXPECT_TRUE(session.printers().empty());
  EXPECT_EQ(session.discovery(), nullptr);
}

// Sign-out while the agent waits in a long poll: the agent finishes it and
// ends by itself later, and what it tells then reaches no one.
TEST_F(AgentSessionTest, SignOutLetsGoOfTheAgentAndClearsTheConfiguration) {
  HeldPolls polls;
  service.on("next", [&](const httplib::Request&, httplib::Response& res) { polls.hold(res); });
  RecordingListener listener;
  AgentSession session(options());
  ASSERT_NO_FATAL_FAILURE(start(session, listener));
  const config::AgentConfig connected = *session.config();
  ASSERT_TRUE(polls.wait_until_held());
  const std::shared_ptr<AgentControl> agent = session.agent();
  ASSERT_TRUE(marrowfen::testing::eventually([&] { return !listener.statuses().empty(); }, 10));
  const std::vector<AgentStatus> before = listener.statuses();

  EXPECT_EQ(session.sign_out(), std::nullopt);

  EXPECT_EQ(session.state(), AgentState::stopped);
  EXPECT_FALSE(session.config().has_value());
  EXPECT_EQ(session.agent(), nullptr);
  EXPECT_THROW(connected.token(), config::ConfigError);
  EXPECT_FALSE(std::filesystem::exists(scope.dir / "config.json"));
  polls.release();
  ASSERT_TRUE(agent->wait_until_ended(10));
  EXPECT_EQ(agent->status().state, AgentState::stopped);
  EXPECT_EQ(listener.statuses(), before) << "the agent let go of still reached its listener";
}

TEST_F(AgentSessionTest, ANewStartLetsGoOfTheAgentBefore) {
  RecordingListener first_listener;
  RecordingListener second_listener;
  AgentSession session(options());
  ASSERT_NO_FATAL_FAILURE(start(session, first_listener));
  const std::shared_ptr<AgentControl> first = session.agent();
  ASSERT_TRUE(marrowfen::testing::eventually([&] { return !first_listener.statuses().empty(); }, 10));
  const std::vector<AgentStatus> before = first_listener.statuses();

  ASSERT_TRUE(session.start_agent(second_listener));

  EXPECT_NE(session.agent(), first);
  ASSERT_TRUE(first->wait_until_ended(10)) << "the first agent runs on beside the second";
  EXPECT_EQ(first_listener.statuses(), before);
  EXPECT_TRUE(marrowfen::testing::eventually([&] { return !second_listener.statuses().empty(); }, 10));
}

TEST_F(AgentSessionTest, AFailureToClearIsReturnedAndSignOutGoesOn) {
  RecordingListener listener;
  AgentSession session(options());
  ASSERT_NO_FATAL_FAILURE(start(session, listener));
  scope.vault->set_fail(true);

  const std::optional<std::string> failure = session.sign_out();

  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(failure->empty());
  EXPECT_FALSE(session.config().has_value());
  EXPECT_EQ(session.agent(), nullptr);
  EXPECT_EQ(session.state(), AgentState::stopped);
}

TEST_F(AgentSessionTest, WithoutItsTokenTheAgentCannotStartAndTheSessionHasFailed) {
  const config::AgentConfig enrolled = service.enrol();
  scope.vault->remove(config::SERVICE_NAME, enrolled.credential_key());
  RecordingListener listener;
  AgentSession session(options());
  session.take_config(enrolled);

  EXPECT_FALSE(session.start_agent(listener));

  EXPECT_EQ(session.state(), AgentState::failed);
  EXPECT_EQ(session.agent(), nullptr);
  EXPECT_TRUE(logged(std::string("Connection stopped: ") + config::CREDENTIAL_MISSING));
  EXPECT_THAT(listener.statuses(), IsEmpty());
  // Signing in again is the way out.
  session.take_config(service.enrol());
  EXPECT_EQ(session.state(), AgentState::running);
}

TEST(AgentSessionWords, EveryJobStatusIsReadBackFromItsWord) {
  for (JobStatus status : {JobStatus::printing, JobStatus::succeeded, JobStatus::failed, JobStatus::unknown}) {
    EXPECT_EQ(job_status_from_text(job_status_text(status)), status) << job_status_text(status);
  }
  EXPECT_EQ(job_status_from_text("done"), std::nullopt);
  EXPECT_EQ(job_status_from_text(""), std::nullopt);
}

}  // namespace
}  // namespace marrowfen::client
