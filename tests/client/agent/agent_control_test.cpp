// One agent as a front end holds it: how each way of ending shows in its
// status, on the calling thread and on a thread of its own, and an agent that
// cannot be built.

#include "client/agent_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_fakes.h"
#include "platform/http/http.h"

namespace marrowfen::client {

void PrintTo(const AgentStatus& status, std::ostream* out) {
  static const char* const names[] = {"ready", "running", "stopped", "failed"};
  *out << names[static_cast<int>(status.state)] << (status.failure.empty() ? "" : ": " + status.failure);
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using marrowfen::testing::AgentScope;
using marrowfen::testing::DiscoveryResponder;
using marrowfen::testing::FakeService;

// The statuses an agent reported, in order, from whichever thread.
class StatusLog {
 public:
  std::vector<AgentStatus> seen() const {
    std::lock_guard lock(_mutex);
    return _seen;
  }
  void add(const AgentStatus& status) {
    std::lock_guard lock(_mutex);
    _seen.push_back(status);
  }

 private:
  mutable std::mutex _mutex;
  std::vector<AgentStatus> _seen;
};

class AgentControlTest : public ::testing::Test {
 protected:
  // Options whose discovery asks only the loopback responder (silent) and whose
  // changes go to `statuses`.
  AgentOptions options() {
    AgentOptions made;
    made.make_discovery = [network = responder.network()] {
      return std::make_shared<discovery::PrinterDiscovery>(discovery::DEFAULT_STALE_SECONDS, network);
    };
    made.on_change = [statuses = statuses](const AgentStatus& status) { statuses->add(status); };
    return made;
  }

  bool logged(const std::string& prefix) const { return scope.capture.contains_prefix(prefix); }

  AgentScope scope;
  FakeService service;
  DiscoveryResponder responder;
  std::shared_ptr<StatusLog> statuses = std::make_shared<StatusLog>();
};

// --- On the calling thread (the command line) ----------------------------------

enum class Ending { stopped_before_run, refused, stopped_during_a_request };

struct EndingCase {
  const char* name;
  Ending ending;
  AgentState state;
  bool raises_request_failure;
};

class RunHereTest : public AgentControlTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RunHereTest, EndsAsTheRunEndedAndRaisesWhatEndedIt) {
  const EndingCase& c = GetParam();
  if (c.ending == Ending::refused) {
    service.on("heartbeat", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  }
  auto agent = std::make_shared<AgentControl>(service.enrol(), options());
  if (c.ending == Ending::stopped_during_a_request) {
    // The stop while the heartbeat is on its way: the transfer is cut short.
    service.on("heartbeat", [agent](const httplib::Request&, httplib::Response& res) {
      agent->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      res.set_content("{}", "application/json");
    });
  }
  EXPECT_EQ(agent->status(), AgentStatus{});
  if (c.ending == Ending::stopped_before_run) agent->stop();

  std::string raised_text;
  bool raised_request_failure = false;
  try {
    agent->run();
  } catch (const http::RequestFailure& failure) {
    raised_request_failure = true;
    raised_text = failure.what();
  }

  EXPECT_EQ(raised_request_failure, c.raises_request_failure);
  const AgentStatus end{c.state, raised_text};
  EXPECT_EQ(agent->status(), end);
  EXPECT_THAT(statuses->seen(), ElementsAre(AgentStatus{AgentState::running, ""}, end));
  EXPECT_TRUE(agent->wait_until_ended(0));
  EXPECT_TRUE(logged("Stopping Marrowfen Connect."));
  // The command line reports a failure itself.
  EXPECT_FALSE(logged("Connection stopped"));
}

INSTANTIATE_TEST_SUITE_P(
    AgentControl, RunHereTest,
    ::testing::Values(EndingCase{"stopped_before_run", Ending::stopped_before_run, AgentState::stopped, false},
                      EndingCase{"refused", Ending::refused, AgentState::failed, true},
                      EndingCase{"stopped_during_a_request", Ending::stopped_during_a_request, AgentState::stopped,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- On a thread of its own (the desktop) --------------------------------------

TEST_F(AgentControlTest, OnItsOwnThreadAFailureIsLoggedBeforeItIsTold) {
  service.on("heartbeat", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  AgentOptions with_check = options();
  bool logged_before_told = false;
  with_check.on_change = [&, statuses = statuses](const AgentStatus& status) {
    if (status.state == AgentState::failed) logged_before_told = logged("Connection stopped: " + status.failure);
    statuses->add(status);
  };
  auto agent = std::make_shared<AgentControl>(service.enrol(), with_check);

  agent->start();

  ASSERT_TRUE(agent->wait_until_ended(10));
  const AgentStatus end = agent->status();
  EXPECT_EQ(end.state, AgentState::failed);
  EXPECT_THAT(end.failure, HasSubstr("401"));
  EXPECT_TRUE(logged_before_told);
  EXPECT_THAT(statuses->seen(), ElementsAre(AgentStatus{AgentState::running, ""}, end));
  // The line carries the failure's description on further lines.
  for (const auto& line : scope.capture.records()) {
    if (line.message.rfind("Connection stopped: ", 0) == 0) {
      EXPECT_THAT(line.exc_text.value_or(""), HasSubstr(end.failure));
    }
  }
}

// The owner lets go of a started agent at once, as sign-out does: the agent
// keeps itself (and its discovery) alive until its thread has ended.
TEST_F(AgentControlTest, OnItsOwnThreadItOutlivesItsOwnerAndEndsWhenStopped) {
  auto agent = std::make_shared<AgentControl>(service.enrol(), options());
  std::weak_ptr<AgentControl> held = agent;
  std::weak_ptr<discovery::PrinterDiscovery> discovery = agent->discovery();
  agent->start();
  ASSERT_TRUE(marrowfen::testing::eventually([&] { return !service.calls_to("/heartbeat").empty(); }, 10));

  agent->stop();
  agent.reset();

  EXPECT_TRUE(marrowfen::testing::eventually([&] { return held.expired() && discovery.expired(); }, 10));
  EXPECT_THAT(statuses->seen(),
              ElementsAre(AgentStatus{AgentState::running, ""}, AgentStatus{AgentState::stopped, ""}));
  EXPECT_TRUE(logged("Stopping Marrowfen Connect."));
  EXPECT_FALSE(logged("Connection stopped"));
}

// Two agents in one process, as the desktop holds one while another signs in:
// the stop of one cuts only its own long poll short, and the other's held poll
// goes on to its answer.
TEST_F(AgentControlTest, StoppingOneAgentLeavesTheOthersRequestsAlone) {
  // The first agent's polls are held until the test ends, before the services stop.
  std::promise<void> let_go;
  std::shared_future<void> held = let_go.get_future().share();
  struct LetGo {
    std::promise<void>& promise;
    ~LetGo() { promise.set_value(); }
  } let_go_at_end{let_go};
  FakeService other_service;
  other_service.on("next", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    res.status = 204;
  });
  service.on("next", [held](const httplib::Request&, httplib::Response& res) {
    held.wait_for(std::chrono::seconds(20));
    res.status = 204;
  });
  AgentOptions polling_at_once = options();
  polling_at_once.discovery_start_wait = 0;
  auto agent = std::make_shared<AgentControl>(service.enrol(), polling_at_once);
  auto other = std::make_shared<AgentControl>(other_service.enrol("other-token"), polling_at_once);
  agent->start();
  other->start();
  ASSERT_TRUE(marrowfen::testing::eventually(
      [&] { return !service.calls_to("/jobs/next").empty() && !other_service.calls_to("/jobs/next").empty(); }, 10));

  agent->stop();
  EXPECT_TRUE(agent->join(10));   // far less than the 20 s its poll is held
  EXPECT_EQ(agent->status().state, AgentState::stopped);
  // The other's held poll was answered, and its agent went on to the next one.
  EXPECT_TRUE(marrowfen::testing::eventually([&] { return other_service.calls_to("/jobs/next").size() >= 2; }, 10));
  EXPECT_FALSE(other->wait_until_ended(0));
  EXPECT_EQ(other->status().state, AgentState::running);

  other->stop();
  EXPECT_TRUE(other->join(10));
}

// --- An agent that cannot be built -----------------------------------------------

TEST_F(AgentControlTest, WithoutItsTokenNothingStarts) {
  const config::AgentConfig enrolled = service.enrol();
  scope.vault->remove(config::SERVICE_NAME, enrolled.credential_key());

  try {
    AgentControl agent(enrolled, options());
    ADD_FAILURE() << "built without a token";
  } catch (const config::ConfigError& failure) {
    EXPECT_STREQ(failure.what(), config::CREDENTIAL_MISSING);
  }
  EXPECT_FALSE(logged("Connection stopped"));

  // The desktop's start logs it as the end of the connection.
  EXPECT_EQ(start_agent_thread(enrolled, options()), nullptr);
  EXPECT_TRUE(logged(std::string("Connection stopped: ") + config::CREDENTIAL_MISSING));
  EXPECT_TRUE(statuses->seen().empty());
  EXPECT_TRUE(service.calls().empty());
}

}  // namespace
}  // namespace marrowfen::client
