// One agent as a front end holds it: how each way of ending shows in its
// status, on the calling thread and on a thread of its own, and an agent that
// cannot be built.

#include "client/agent_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_fakes.h"
#include "platform/http/http.h"
#include "platform/interrupt/interrupt.h"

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

enum class Ending { stopped_before_run, refused, interrupted };

struct EndingCase {
  const char* name;
  Ending ending;
  AgentState state;
  bool raises_request_failure;
  bool raises_interrupt;
};

class RunHereTest : public AgentControlTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RunHereTest, EndsAsTheRunEndedAndRaisesWhatEndedIt) {
  const EndingCase& c = GetParam();
  if (c.ending == Ending::refused) {
    service.on("heartbeat", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  }
  if (c.ending == Ending::interrupted) {
    // Ctrl-C while the heartbeat is on its way: the transfer is cut short.
    service.on("heartbeat", [](const httplib::Request&, httplib::Response& res) {
      request_interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      res.set_content("{}", "application/json");
    });
  }
  auto agent = std::make_shared<AgentControl>(service.enrol(), options());
  EXPECT_EQ(agent->status(), AgentStatus{});
  if (c.ending == Ending::stopped_before_run) agent->stop();

  std::string raised_text;
  bool raised_request_failure = false;
  bool raised_interrupt = false;
  try {
    agent->run();
  } catch (const http::RequestFailure& failure) {
    raised_request_failure = true;
    raised_text = failure.what();
  } catch (const Interrupted&) {
    raised_interrupt = true;
  }
  clear_interrupt();

  EXPECT_EQ(raised_request_failure, c.raises_request_failure);
  EXPECT_EQ(raised_interrupt, c.raises_interrupt);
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
    ::testing::Values(EndingCase{"stopped_before_run", Ending::stopped_before_run, AgentState::stopped, false, false},
                      EndingCase{"refused", Ending::refused, AgentState::failed, true, false},
                      EndingCase{"interrupted", Ending::interrupted, AgentState::stopped, false, true}),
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
