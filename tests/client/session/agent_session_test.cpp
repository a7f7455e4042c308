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

// How long sign-out may wait for an agent here: far more than it takes.
constexpr double AGENT_WAIT = 10.0;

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
  EXPECT_EQ(session.sign_out(AGENT_WAIT), std::nullopt);
  EXPECT_TRUE(session.printers().empty());
  EXPECT_EQ(session.discovery(), nullptr);
}

// Sign-out while the agent waits in a long poll: the stop cuts the poll short
// and the agent has ended when sign-out returns, and what it told on its way
// out reached no one.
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

  EXPECT_EQ(session.sign_out(AGENT_WAIT), std::nullopt);

  EXPECT_TRUE(agent->wait_until_ended(0)) << "sign-out returned before the agent ended";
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

// Sign-out ends the agent's journal: what it still owes the service has one
// last try, then the journal is gone from the disk; what the service did not
// take is given up with a warning naming it.
TEST_F(AgentSessionTest, SignOutGivesTheOwedOutcomesALastTryAndDiscardsTheJournal) {
  struct Case {
    const char* name;
    bool service_takes;   // the last try
    std::vector<std::string> given_up;
  };
  const Case cases[] = {
      {"taken", true, {}},
      {"refused", false, {"Gave up reporting the outcome of print job 5 (succeeded) to Marrowfen: the agent's job "
                          "journal is discarded."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scope.capture.clear();
    std::mutex mutex;
    bool take = false;
    std::vector<std::string> taken;
    service.on("status", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = take ? 200 : 503;
      if (take) taken.push_back(req.matches[1]);
      res.set_content("{}", "application/json");
    });
    const config::AgentConfig enrolled = service.enrol();
    const std::filesystem::path file = scope.journal_dir() / journal::journal_file_name(enrolled.credential_key());
    // An outcome an earlier run left owed, which this agent cannot report.
    open_agent_journal(enrolled)->outcome("5", "succeeded", "printed");
    RecordingListener listener;
    AgentSession session(options());
    session.take_config(enrolled);
    ASSERT_TRUE(session.start_agent(listener));
    ASSERT_TRUE(marrowfen::testing::eventually([&] { return logged("The outcome of print job 5 (succeeded) is"); }, 10));
    {
      std::lock_guard lock(mutex);
      take = c.service_takes;
    }

    session.sign_out(AGENT_WAIT);

    EXPECT_FALSE(std::filesystem::exists(file));
    std::lock_guard lock(mutex);
    EXPECT_EQ(taken, c.service_takes ? std::vector<std::string>{"5"} : std::vector<std::string>{});
    std::vector<std::string> given_up;
    for (const auto& line : scope.capture.messages(log::WARNING)) {
      if (line.rfind("Gave up reporting", 0) == 0) given_up.push_back(line);
    }
    EXPECT_EQ(given_up, c.given_up);
  }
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

  const std::optional<std::string> failure = session.sign_out(AGENT_WAIT);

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

}  // namespace
}  // namespace marrowfen::client
