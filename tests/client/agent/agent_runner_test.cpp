// The agent loop against a loopback service with a virtual clock: cadence of
// heartbeats and activity lines, retries, failures that end the run, stopping.

#include "client/agent_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agent_fakes.h"
#include "support/udp_hook.h"

namespace marrowfen::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using marrowfen::testing::AgentScope;
using marrowfen::testing::DiscoveryResponder;
using marrowfen::testing::FakePrinter;
using marrowfen::testing::FakeService;
using marrowfen::testing::VirtualClock;

constexpr double T0 = VirtualClock::START;

http::Response answer_with(int status) {
  http::Response response;
  response.status_code = status;
  return response;
}

TEST(RetryRule, TellsOutagesFromFailuresThatEndTheRun) {
  using http::FailureKind;
  struct Case {
    FailureKind kind;
    int status;
    bool retryable;
  };
  const Case cases[] = {
      {FailureKind::TransportFailure, 0, true},   {FailureKind::ConnectTimedOut, 0, true},
      {FailureKind::ResponseTimedOut, 0, true},   {FailureKind::StatusFailure, 404, true},
      {FailureKind::StatusFailure, 429, true},    {FailureKind::StatusFailure, 500, true},
      {FailureKind::StatusFailure, 503, true},    {FailureKind::StatusFailure, 599, true},
      {FailureKind::StatusFailure, 400, false},   {FailureKind::StatusFailure, 401, false},
      {FailureKind::StatusFailure, 403, false},   {FailureKind::StatusFailure, 409, false},
      {FailureKind::StatusFailure, 499, false},   {FailureKind::BodyNotJson, 200, false},
      {FailureKind::OtherRequestFailure, 0, false},
  };
  for (const auto& c : cases) {
    std::optional<http::Response> response;
    if (c.status) response = answer_with(c.status);
    http::RequestFailure failure(c.kind, "failure", response);
    EXPECT_EQ(is_retryable_server_error(failure), c.retryable)
        << "kind " << static_cast<int>(c.kind) << " status " << c.status;
  }
  EXPECT_FALSE(is_retryable_server_error(std::runtime_error("other")));
  EXPECT_FALSE(is_retryable_server_error(ValueError("value")));
}

// One agent over the fake service, with discovery sent to a loopback responder.
// Unless given, the start's wait for discovery is left out, so that tests of
// later behaviour begin with the first job at once.
struct Agent {
  explicit Agent(double limit = 1e18, double discovery_start_wait = 0,
                 std::optional<discovery::DiscoveryNetwork> network = std::nullopt,
                 http::Timeout printer_timeout = {SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT})
      : clock(std::make_shared<VirtualClock>(VirtualClock::Options{.limit = limit})),
        service(clock),
        client(std::make_shared<MarrowfenClient>(service.enrol())),
        discovery(std::make_shared<discovery::PrinterDiscovery>(discovery::DEFAULT_STALE_SECONDS,
                                                                 network.value_or(responder.network()))),
        runner(std::make_shared<AgentRunner>(client, discovery, DEFAULT_INTERVAL, clock, discovery_start_wait,
                                             printer_timeout)) {}

  // Runs the loop and hands back what escaped it, if anything.
  std::exception_ptr run() {
    try {
      runner->run_forever();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Waits (in real time) until discovery lists `count` printers.
  void await_printers(size_t count) {
    for (int i = 0; i < 400 && discovery->printers().size() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(discovery->printers().size(), count);
  }

  // Lets discovery find `printer` as "Alpha" before the run.
  void discover(const FakePrinter& printer) {
    answer_for(printer);
    discovery->start();
    await_printers(1);
    discovery->stop();
  }

  // Has the responder answer for `printer` as "Alpha".
  void answer_for(const FakePrinter& printer) {
    responder.set_answer(R"({"type": "marrowfen_printer_discovery_response_v1", "ip": "127.0.0.1", "port": )" +
                         printer.endpoint().substr(printer.endpoint().rfind(':') + 1) +
                         R"(, "printer_name": "Alpha"})");
  }

  std::vector<double> heartbeat_times() const {
    std::vector<double> times;
    for (auto& call : service.calls_to("/heartbeat")) times.push_back(call.at - T0);
    return times;
  }

  AgentScope scope;
  DiscoveryResponder responder;
  std::shared_ptr<VirtualClock> clock;
  FakeService service;
  std::shared_ptr<MarrowfenClient> client;
  std::shared_ptr<discovery::PrinterDiscovery> discovery;
  std::shared_ptr<AgentRunner> runner;
};

TEST(AgentRunner, SteadyCadenceOfHeartbeatsAndActivityLines) {
  Agent agent(T0 + 130);
  ASSERT_EQ(agent.run(), nullptr);

  // Passes every 2 s; a heartbeat (with its printer report) every 10 s.
  std::vector<double> expected;
  for (double t = 0; t < 130; t += 10) expected.push_back(t);
  EXPECT_THAT(agent.heartbeat_times(), ElementsAreArray(expected));
  EXPECT_EQ(agent.service.calls_to("/printers").size(), expected.size());
  for (double wait : agent.clock->waits()) EXPECT_EQ(wait, DEFAULT_INTERVAL);

  auto& log = agent.scope.capture;
  EXPECT_THAT(log.messages(log::INFO),
              ElementsAre("Starting local Marrowfen printer discovery.",
                          "Connected to Marrowfen; waiting for local printer discovery.",
                          "Agent is running; connected to Marrowfen with 0 local printer(s).",
                          "Agent is running; connected to Marrowfen with 0 local printer(s).",
                          "Stopping Marrowfen Connect."));
  auto debug = log.messages(log::DEBUG);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Heartbeat sent; 0 local printer(s) available."), 13 - 3);
}

TEST(AgentRunner, NewPrinterIsReportedOnTheNextPass) {
  Agent agent(T0 + 20);
  std::string answer = R"({"type": "marrowfen_printer_discovery_response_v1", "ip": "127.0.0.1", )"
                       R"("port": 9100, "printer_name": "Alpha", "hostname": "bench"})";
  agent.clock->on_wait = [&](double) {
    if (agent.clock->now() == T0 + 4) {
      agent.responder.set_answer(answer);
      agent.await_printers(1);
    }
  };
  ASSERT_EQ(agent.run(), nullptr);

  EXPECT_THAT(agent.heartbeat_times(), ElementsAre(0, 4, 14));
  auto reports = agent.service.calls_to("/printers");
  ASSERT_EQ(reports.size(), 3u);
  Json printers = Json::parse(reports[1].body)["printers"];
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0]["external_key"], "http://127.0.0.1:9100|Alpha");
  EXPECT_TRUE(agent.scope.capture.contains(
      "Connected to Marrowfen; discovered 1 local printer(s): Alpha (http://127.0.0.1:9100)", log::INFO));
}

// A printer that announces something else while the number of printers stays
// the same, or that is replaced by another one within one pass, is reported on
// the very next pass: what the service was told is compared, not how many.
TEST(AgentRunner, ChangedOrReplacedPrinterIsReportedOnTheNextPass) {
  const std::string answer = R"({"type": "marrowfen_printer_discovery_response_v1", "ip": "127.0.0.1", )"
                             R"("port": 9100, )";
  struct Case {
    const char* name;
    std::string before, after;
    bool replaced;               // the first one is gone from the listing that holds the second
    const char* member;          // of the reported printer
    const char* value;
    int lines_naming_it;         // "Connected to Marrowfen; discovered ..." lines for the printer after
  };
  const Case cases[] = {
      {"page size changes", answer + R"("printer_name": "Alpha", "default_page_size": "A6"})",
       answer + R"("printer_name": "Alpha", "default_page_size": "4x6"})", false, "default_page_size", "4x6", 2},
      {"host changes", answer + R"("printer_name": "Alpha", "hostname": "bench"})",
       answer + R"("printer_name": "Alpha", "hostname": "dock"})", false, "host", "dock", 2},
      {"replaced by another", answer + R"("printer_name": "Alpha"})", answer + R"("printer_name": "Beta"})", true,
       "name", "Beta", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(T0 + 20);
    // Discovery on a clock of its own, so that a printer goes stale when the test says.
    auto discovery_clock = std::make_shared<VirtualClock>(VirtualClock::Options{.waits = VirtualClock::Waits::Hold});
    agent.discovery = std::make_shared<discovery::PrinterDiscovery>(discovery::DEFAULT_STALE_SECONDS,
                                                                     agent.responder.network(), discovery_clock);
    agent.runner = std::make_shared<AgentRunner>(agent.client, agent.discovery, DEFAULT_INTERVAL, agent.clock, 0);
    const auto listed = [&](const std::string& datagram) {
      const Json want = Json::parse(datagram);
      return marrowfen::testing::eventually(
          [&] {
            const auto printers = agent.discovery->printers();
            return printers.size() == 1 && printers[0].name == want["printer_name"] &&
                   printers[0].default_page_size == want.value("default_page_size", "") &&
                   printers[0].host == want.value("hostname", "");
          },
          10);
    };
    agent.responder.set_answer(c.before);
    double changed_at = 0;   // the pass that first lists the printer after
    agent.clock->on_wait = [&](double) {
      const double now = agent.clock->now();
      if (now == T0 + 2) {
        ASSERT_TRUE(listed(c.before));
      } else if (now == T0 + 6) {
        agent.responder.set_answer(c.after);
        if (c.replaced) {
          // Answers already under way land first; then the first printer goes stale.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          discovery_clock->set(discovery_clock->now() + discovery::DEFAULT_STALE_SECONDS + 1);
        }
        ASSERT_TRUE(listed(c.after));
        changed_at = now;
      }
    };
    ASSERT_EQ(agent.run(), nullptr);

    ASSERT_GT(changed_at, 0);
    EXPECT_THAT(agent.heartbeat_times(), ::testing::Contains(changed_at - T0));
    bool reported = false;
    for (const auto& report : agent.service.calls_to("/printers")) {
      if (report.at != changed_at) continue;
      reported = true;
      const Json printers = Json::parse(report.body)["printers"];
      ASSERT_EQ(printers.size(), 1u);
      EXPECT_EQ(printers[0][c.member], c.value);
    }
    EXPECT_TRUE(reported) << "no printer report in the pass that first listed the change";
    const std::string line = std::string("Connected to Marrowfen; discovered 1 local printer(s): ") +
                             (c.replaced ? "Beta" : "Alpha") + " (http://127.0.0.1:9100)";
    const auto info = agent.scope.capture.messages(log::INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(), line), c.lines_naming_it);
  }
}

// Jobs queued before the start: the first job is asked for only once discovery
// has had its first answers, in a pass that reports the printers afresh.
TEST(AgentRunner, QueuedJobWaitsForThePrinterAnsweringDiscovery) {
  Agent agent(T0 + 20, DISCOVERY_START_WAIT);
  FakePrinter printer;
  const std::string pdf = "%PDF-1.4 label";
  agent.service.put_file("a.pdf", pdf);
  agent.service.queue_job({{"id", 41}, {"download_url", agent.service.file_url("a.pdf")},
                           {"sha256", marrowfen::testing::sha256_hex(pdf)}});
  // The printer answers late in the wait; until then the responder is silent.
  const double answer_at = T0 + DISCOVERY_START_WAIT - 0.2;
  bool answered = false;
  agent.clock->on_wait = [&](double) {
    if (answered || agent.clock->now() < answer_at) return;
    answered = true;
    agent.answer_for(printer);
    agent.await_printers(1);
  };
  ASSERT_EQ(agent.run(), nullptr);

  EXPECT_EQ(agent.service.statuses(), (std::vector<std::vector<std::string>>{
                                          {"41", "printing", "Submitting to Alpha"},
                                          {"41", "succeeded", "{\"ok\": true}"}}));
  ASSERT_EQ(printer.submissions().size(), 1u);
  auto polls = agent.service.calls_to("/jobs/next");
  ASSERT_FALSE(polls.empty());
  EXPECT_GE(polls[0].at, answer_at);
  auto reports = agent.service.calls_to("/printers");
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(Json::parse(reports[0].body)["printers"].size(), 0u);
  EXPECT_EQ(Json::parse(reports[1].body)["printers"].size(), 1u);
  EXPECT_LT(reports[1].at, polls[0].at + 1e-9);
  // The wait is made of short waits on the stop event.
  for (double wait : agent.clock->waits()) {
    if (wait != DEFAULT_INTERVAL) {
      EXPECT_LE(wait, 0.05 + 1e-9);
    }
  }
  EXPECT_THAT(agent.scope.capture.messages(log::INFO),
              ::testing::IsSupersetOf(std::vector<std::string>{
                  "Connected to Marrowfen; waiting for local printer discovery.",
                  "Connected to Marrowfen; discovered 1 local printer(s): Alpha (" + printer.endpoint() + ")"}));
}

// A discovery answer for `printer` under `name`.
std::string answer_as(const FakePrinter& printer, const std::string& name) {
  return R"({"type": "marrowfen_printer_discovery_response_v1", "ip": "127.0.0.1", "port": )" +
         printer.endpoint().substr(printer.endpoint().rfind(':') + 1) + R"(, "printer_name": ")" + name + "\"}";
}

// Several printer services answer the first request a little apart: the first
// job waits for its own printer for up to about a second after that request,
// so a job for a printer answering 300 ms after another one is printed on it,
// as soon as it has answered.
TEST(AgentRunner, QueuedJobForAPrinterAnsweringAfterAnotherIsPrinted) {
  Agent agent(T0 + 20, DISCOVERY_START_WAIT);
  FakePrinter alpha, beta;
  const std::string pdf = "%PDF-1.4 label";
  agent.service.put_file("a.pdf", pdf);
  const std::string beta_key = "http://127.0.0.1:" + beta.endpoint().substr(beta.endpoint().rfind(':') + 1) + "|Beta";
  agent.service.queue_job({{"id", 43}, {"download_url", agent.service.file_url("a.pdf")},
                           {"sha256", marrowfen::testing::sha256_hex(pdf)},
                           {"printer", {{"external_key", beta_key}, {"name", "Beta"}}}});
  // Alpha answers the first request at once, Beta 300 ms later.
  double first_answer = 0;
  bool beta_answered = false;
  agent.clock->on_wait = [&](double) {
    if (first_answer == 0) {
      for (int i = 0; i < 400 && !agent.discovery->first_request_sent(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      agent.responder.set_answer(answer_as(alpha, "Alpha"));
      agent.await_printers(1);
      first_answer = agent.clock->now();
    } else if (!beta_answered && agent.clock->now() >= first_answer + 0.3) {
      beta_answered = true;
      agent.responder.set_answer(answer_as(beta, "Beta"));
      agent.await_printers(2);
    }
  };
  ASSERT_EQ(agent.run(), nullptr);

  EXPECT_EQ(agent.service.statuses(), (std::vector<std::vector<std::string>>{
                                          {"43", "printing", "Submitting to Beta"},
                                          {"43", "succeeded", "{\"ok\": true}"}}));
  EXPECT_EQ(beta.submissions().size(), 1u);
  EXPECT_TRUE(alpha.submissions().empty());
  // The first job is asked for once Alpha has answered, and goes to Beta once
  // Beta has: neither waits out the second the site is given.
  auto polls = agent.service.calls_to("/jobs/next");
  ASSERT_FALSE(polls.empty());
  EXPECT_LE(polls[0].at - first_answer, 0.05 + 1e-9);
  auto statuses = agent.service.calls_to("/status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_GE(statuses[0].at - first_answer, 0.3 - 1e-9);
  EXPECT_LE(statuses[0].at - first_answer, 0.3 + 0.05 + 1e-9);
}

// The first job goes as soon as its printer is listed: on a printer that
// answers at once it is printed at once, with no settling time, and a job that
// names no printer goes to the first one that answered.
TEST(AgentRunner, FirstJobGoesAsSoonAsItsPrinterIsListed) {
  struct Case {
    const char* name;
    bool names_alpha;
  };
  const Case cases[] = {{"its printer answered", true}, {"no printer named", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(T0 + 20, DISCOVERY_START_WAIT);
    FakePrinter alpha;
    const std::string pdf = "%PDF-1.4 label";
    agent.service.put_file("a.pdf", pdf);
    Json job = {{"id", 44}, {"download_url", agent.service.file_url("a.pdf")},
                {"sha256", marrowfen::testing::sha256_hex(pdf)}};
    if (c.names_alpha) {
      const std::string key =
          "http://127.0.0.1:" + alpha.endpoint().substr(alpha.endpoint().rfind(':') + 1) + "|Alpha";
      job["printer"] = {{"external_key", key}, {"name", "Alpha"}};
    }
    agent.service.queue_job(job);
    // Alpha answers the first request 0.1 s after it went out.
    std::optional<double> request_at;
    bool answered = false;
    agent.clock->on_wait = [&](double) {
      if (!request_at) {
        for (int i = 0; i < 400 && !agent.discovery->first_request_sent(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        request_at = agent.clock->now();
      } else if (!answered && agent.clock->now() >= *request_at + 0.1) {
        answered = true;
        agent.responder.set_answer(answer_as(alpha, "Alpha"));
        agent.await_printers(1);
      }
    };
    ASSERT_EQ(agent.run(), nullptr);

    EXPECT_EQ(agent.service.statuses(), (std::vector<std::vector<std::string>>{
                                            {"44", "printing", "Submitting to Alpha"},
                                            {"44", "succeeded", "{\"ok\": true}"}}));
    EXPECT_EQ(alpha.submissions().size(), 1u);
    auto statuses = agent.service.calls_to("/status");
    ASSERT_FALSE(statuses.empty());
    ASSERT_TRUE(request_at);
    EXPECT_LE(statuses[0].at - *request_at, 0.1 + 0.05 + 1e-9);
  }
}

// The first job sees the printers listed after its long poll when its printer
// was not listed before it: one first heard while the service held that poll
// is known to it. Every later job has the listing taken before its own poll.
TEST(AgentRunner, PrinterHeardDuringTheFirstPollIsKnownToTheFirstJobOnly) {
  Agent agent(T0 + 20, DISCOVERY_START_WAIT);
  FakePrinter first, second;
  agent.service.put_file("a.pdf", "%PDF");
  std::atomic<int> polls{0};
  agent.service.on("next", [&](const httplib::Request&, httplib::Response& res) {
    const int poll = ++polls;
    if (poll > 2) {
      res.status = 204;
      return;
    }
    FakePrinter& printer = poll == 1 ? first : second;
    const std::string name = poll == 1 ? "First" : "Second";
    agent.responder.set_answer(answer_as(printer, name));
    const std::string key = "http://127.0.0.1:" + printer.endpoint().substr(printer.endpoint().rfind(':') + 1) + "|" + name;
    for (int i = 0; i < 400; ++i) {
      const auto listed = agent.discovery->printers();
      if (std::any_of(listed.begin(), listed.end(), [&](const discovery::Printer& p) { return p.external_key == key; }))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Json job = {{"id", 70 + poll}, {"download_url", agent.service.file_url("a.pdf")},
                {"sha256", marrowfen::testing::sha256_hex("%PDF")},
                {"printer", {{"external_key", key}, {"name", name}}}};
    res.set_content(job.dump(), "application/json");
  });
  ASSERT_EQ(agent.run(), nullptr);

  EXPECT_EQ(agent.service.statuses(), (std::vector<std::vector<std::string>>{
                                          {"71", "printing", "Submitting to First"},
                                          {"71", "succeeded", "{\"ok\": true}"},
                                          {"72", "failed", "The selected local printer is unavailable."}}));
  EXPECT_EQ(first.submissions().size(), 1u);
  EXPECT_TRUE(second.submissions().empty());
}

// The start's wait is measured on the steady clock: a wall clock set back
// meanwhile (a clock correction at boot) neither lengthens nor ends it. Here
// the first job waits for a printer that never answers while another does:
// the second that the site is given.
TEST(AgentRunner, StartWaitIsMeasuredOnTheSteadyClock) {
  Agent agent(T0 + 20);
  auto steady = std::make_shared<VirtualClock>(VirtualClock::Options{.start = 50.0});
  agent.runner = std::make_shared<AgentRunner>(agent.client, agent.discovery, DEFAULT_INTERVAL, agent.clock,
                                               DISCOVERY_START_WAIT,
                                               http::Timeout{SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT}, steady);
  FakePrinter printer;
  agent.service.put_file("a.pdf", "%PDF");
  agent.service.queue_job({{"id", 9}, {"download_url", agent.service.file_url("a.pdf")},
                           {"sha256", marrowfen::testing::sha256_hex("%PDF")},
                           {"printer", {{"external_key", "http://127.0.0.1:9|Silent"}, {"name", "Silent"}}}});
  bool first = true;
  steady->on_wait = [&](double) {
    if (!std::exchange(first, false)) return;
    for (int i = 0; i < 400 && !agent.discovery->first_request_sent(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    agent.clock->set(agent.clock->now() - 3600);   // the wall clock is set back an hour
    agent.responder.set_answer(answer_as(printer, "Alpha"));
    agent.await_printers(1);
  };
  ASSERT_EQ(agent.run(), nullptr);

  // About a second of steady waits, none on the wall clock, then the job.
  double waited = 0;
  for (double wait : steady->waits()) waited += wait;
  EXPECT_GE(waited, 1.0 - 1e-6);
  EXPECT_LE(waited, 1.0 + 0.1);
  for (double wait : agent.clock->waits()) EXPECT_EQ(wait, DEFAULT_INTERVAL);
  EXPECT_EQ(agent.service.statuses().back(),
            (std::vector<std::string>{"9", "failed", "The selected local printer is unavailable."}));
  EXPECT_TRUE(printer.submissions().empty());
}

TEST(AgentRunner, WithoutAnAnswerTheFirstJobIsAskedForOnceTheWaitIsOver) {
  struct Case {
    const char* name;
    bool listener_fails;   // no request ever goes out
    double first_poll;     // seconds after the start
  };
  discovery::DiscoveryNetwork unusable;
  unusable.listen_address = marrowfen::testing::FOREIGN_ADDRESS;
  unusable.probe_port = 0;
  unusable.receive_timeout = 0.05;
  const Case cases[] = {
      {"requests sent, nobody answers", false, DISCOVERY_START_WAIT},
      {"no request ever sent", true, discovery::SENDER_READY_WAIT + DISCOVERY_START_WAIT},
  };
  // The listener's bind fails on every system (Wine would bind the address itself).
  marrowfen::testing::UdpHook udp_hook;
  udp_hook.fail_binds_to(marrowfen::testing::FOREIGN_ADDRESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(T0 + 20, DISCOVERY_START_WAIT,
                c.listener_fails ? std::optional(unusable) : std::nullopt);
    agent.service.put_file("a.pdf", "%PDF");
    agent.service.queue_job({{"id", 9}, {"download_url", agent.service.file_url("a.pdf")},
                             {"sha256", marrowfen::testing::sha256_hex("%PDF")}});
    bool first = true;
    agent.clock->on_wait = [&](double) {
      // The first request has gone out before the runner looks again.
      if (std::exchange(first, false) && !c.listener_fails) {
        for (int i = 0; i < 400 && !agent.discovery->first_request_sent(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    };
    ASSERT_EQ(agent.run(), nullptr);

    auto polls = agent.service.calls_to("/jobs/next");
    ASSERT_FALSE(polls.empty());
    EXPECT_GE(polls[0].at - T0, c.first_poll - 1e-6);
    EXPECT_LE(polls[0].at - T0, c.first_poll + 0.05 + 1e-6);
    // No printer, no fallback: the job fails as it always would.
    EXPECT_EQ(agent.service.statuses(),
              (std::vector<std::vector<std::string>>{{"9", "failed", "The selected local printer is unavailable."}}));
  }
}

TEST(AgentRunner, StopDuringTheWaitForDiscoveryEndsTheRunAtOnce) {
  Agent agent(1e18, DISCOVERY_START_WAIT);
  agent.clock->on_wait = [&](double) { agent.runner->stop(); };
  ASSERT_EQ(agent.run(), nullptr);

  EXPECT_EQ(agent.clock->waits().size(), 1u);
  EXPECT_EQ(agent.service.calls_to("/heartbeat").size(), 1u);
  EXPECT_EQ(agent.service.calls_to("/printers").size(), 1u);
  EXPECT_TRUE(agent.service.calls_to("/jobs/next").empty());
  EXPECT_EQ(agent.scope.capture.messages().back(), "Stopping Marrowfen Connect.");
}

TEST(AgentRunner, OutageIsRetriedWithDoublingDelayUntilRestored) {
  Agent agent;
  // The service is down for the first seven heartbeats, then once more later.
  std::atomic<int> heartbeats{0};
  agent.service.on("heartbeat", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++heartbeats;
    res.status = (n <= 7 || n == 9) ? 503 : 200;
    res.set_content("{}", "application/json");
  });
  agent.clock->on_wait = [&](double) {
    if (heartbeats >= 10) agent.runner->stop();
  };
  ASSERT_EQ(agent.run(), nullptr);

  auto waits = agent.clock->waits();
  std::vector<double> expected = {1, 2, 4, 8, 16, 30, 30, 2, 2, 2, 2, 2, 1, 2};
  EXPECT_THAT(waits, ElementsAreArray(expected));

  auto& log = agent.scope.capture;
  auto warnings = log.messages(log::WARNING);
  ASSERT_EQ(warnings.size(), 8u);
  EXPECT_THAT(warnings[0], HasSubstr("Marrowfen is temporarily unavailable: "));
  EXPECT_THAT(warnings[0], HasSubstr("503"));
  EXPECT_THAT(warnings[0], ::testing::EndsWith(". Retrying in 1 second(s)."));
  EXPECT_THAT(warnings[6], ::testing::EndsWith(". Retrying in 30 second(s)."));
  EXPECT_THAT(warnings[7], ::testing::EndsWith(". Retrying in 1 second(s)."));
  auto info = log.messages(log::INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Connection to Marrowfen restored."), 2);
  // The printer change (none reported yet) is logged once the service is back.
  EXPECT_TRUE(log.contains("Connected to Marrowfen; waiting for local printer discovery.", log::INFO));
}

TEST(AgentRunner, DelayKeepsDoublingWhenOnlyTheHeartbeatSucceeds) {
  Agent agent;
  std::atomic<int> polls{0};
  agent.service.on("next", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++polls <= 3 ? 502 : 204;
  });
  agent.clock->on_wait = [&](double) {
    if (polls >= 5) agent.runner->stop();
  };
  ASSERT_EQ(agent.run(), nullptr);

  auto waits = agent.clock->waits();
  ASSERT_GE(waits.size(), 4u);
  EXPECT_THAT(std::vector<double>(waits.begin(), waits.begin() + 4), ElementsAre(1, 2, 4, 2));
  // Heartbeat and report succeeded in the first pass and stay recorded: the next
  // heartbeat is due 10 s later, not at every retry.
  EXPECT_THAT(agent.heartbeat_times(), ElementsAre(0));
  auto info = agent.scope.capture.messages(log::INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Connection to Marrowfen restored."), 1);
}

TEST(AgentRunner, FailuresThatEndTheRun) {
  struct Case {
    const char* name;
    const char* route;
    int status;
    std::string body;
    bool request_failure;   // ends with the ERROR line and a RequestFailure
  };
  Json job = {{"id", 5}, {"download_url", "x"}, {"sha256", "y"}};
  const Case cases[] = {
      {"401 to heartbeat", "heartbeat", 401, "{}", true},
      {"403 to printer report", "printers", 403, "{}", true},
      {"401 to next_job", "next", 401, "{}", true},
      {"next_job body not JSON", "next", 200, "<html>", true},
      {"401 to a job status call", "status", 401, "{}", true},
      {"job that is an array", "next", 200, "[1]", false},
      {"job that is a number", "next", 200, "17", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(T0 + 60);
    if (std::string(c.route) == "status") agent.service.queue_job(job);
    agent.service.on(c.route, [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    std::exception_ptr escaped = agent.run();
    ASSERT_NE(escaped, nullptr);
    bool was_request_failure = false;
    try {
      std::rethrow_exception(escaped);
    } catch (const http::RequestFailure&) {
      was_request_failure = true;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(was_request_failure, c.request_failure);
    auto& log = agent.scope.capture;
    EXPECT_EQ(log.contains_prefix("Marrowfen request failed and cannot be retried: ", log::ERROR), c.request_failure);
    EXPECT_EQ(log.messages().back(), "Stopping Marrowfen Connect.");
    EXPECT_TRUE(agent.clock->waits().empty());
  }
}

// A printer that takes the whole PDF and then stays silent past the read
// time-out may have printed it: the job ends `unknown`, and the run goes on.
TEST(AgentRunner, PrinterSilentAfterTheUploadEndsTheJobUnknown) {
  Agent agent(T0 + 1, 0, std::nullopt, http::Timeout{5.0, 0.2});
  FakePrinter printer;
  // The printer's answer waits for this, which is let go when the test ends.
  std::promise<void> let_go;
  printer.answer_with([held = let_go.get_future().share()](httplib::Response& r) {
    held.wait_for(std::chrono::seconds(30));
    r.set_content("late", "text/plain");
  });
  agent.discover(printer);
  const std::string pdf = "%PDF-1.4 label";
  agent.service.put_file("a.pdf", pdf);
  agent.service.queue_job({{"id", 41}, {"download_url", agent.service.file_url("a.pdf")},
                           {"sha256", marrowfen::testing::sha256_hex(pdf)}});

  ASSERT_EQ(agent.run(), nullptr);

  ASSERT_EQ(printer.submissions().size(), 1u);
  EXPECT_EQ(printer.submissions()[0].content, pdf);
  const auto statuses = agent.service.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], (std::vector<std::string>{"41", "printing", "Submitting to Alpha"}));
  EXPECT_EQ(statuses[1][1], "unknown");
  EXPECT_THAT(statuses[1][2], ::testing::StartsWith("Printer response timed out after submission: "));
  auto& log = agent.scope.capture;
  EXPECT_TRUE(log.contains("Print job 41 finished with status unknown: " + statuses[1][2], log::WARNING));
  EXPECT_FALSE(log.contains_prefix("Marrowfen request failed", log::ERROR));
  // The next job is asked for at once, as after any job.
  EXPECT_EQ(agent.service.calls_to("/jobs/next").size(), 2u);
}

TEST(AgentRunner, JobsComeBackToBackAndEachIsExecuted) {
  Agent agent(T0 + 1);
  FakePrinter printer;
  agent.discover(printer);

  const std::string pdf = "%PDF-1.4 label";
  agent.service.put_file("a.pdf", pdf);
  for (int id : {41, 42}) {
    agent.service.queue_job({{"id", id}, {"download_url", agent.service.file_url("a.pdf")},
                             {"sha256", marrowfen::testing::sha256_hex(pdf)}, {"copies", "2"}});
  }
  ASSERT_EQ(agent.run(), nullptr);

  EXPECT_THAT(agent.clock->waits(), ElementsAre(DEFAULT_INTERVAL));
  EXPECT_EQ(printer.submissions().size(), 2u);
  auto& log = agent.scope.capture;
  EXPECT_TRUE(log.contains("Received print job 41: unnamed file, 2 copy/copies.", log::INFO));
  EXPECT_TRUE(log.contains("Received print job 42: unnamed file, 2 copy/copies.", log::INFO));
  EXPECT_EQ(agent.service.statuses().size(), 4u);
}

// A front end hears of each job once, where its road starts, with the listing
// it is routed among: the first job whose printer is listed at once, the first
// job that waits for its printer, one that cannot be routed, a later job.
TEST(AgentRunner, EachJobIsToldOnceAsItsRoadStarts) {
  struct Case {
    const char* name;
    Json printer;   // of the first job; the second names none
    bool ends;      // the first job's road ends the run
    std::vector<std::string> told;   // job id, the printers it is routed among, the statuses reported by then
  };
  const Case cases[] = {
      {"its printer listed", Json(), false, {"61 among Alpha after 0", "62 among Alpha after 2"}},
      // It fails (no such printer): one status.
      {"waits for a printer never heard",
       {{"external_key", "http://127.0.0.1:9|Gone"}, {"name", "Gone"}},
       false,
       {"61 among Alpha after 0", "62 among Alpha after 1"}},
      {"cannot be routed", "Alpha", true, {"61 among Alpha after 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(T0 + 20, DISCOVERY_START_WAIT);
    FakePrinter alpha;
    agent.answer_for(alpha);
    // The start's wait passes on the virtual clock at once; Alpha answers in
    // real time. So that a loaded machine cannot let the wait's bound pass
    // before Alpha's answer has come, each wait lasts until Alpha is listed.
    agent.clock->on_wait = [&agent](double) {
      for (int i = 0; i < 1000 && agent.discovery->printers().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    const std::string pdf = "%PDF-1.4 label";
    agent.service.put_file("a.pdf", pdf);
    for (int id : {61, 62}) {
      Json job = {{"id", id}, {"download_url", agent.service.file_url("a.pdf")},
                  {"sha256", marrowfen::testing::sha256_hex(pdf)}};
      if (id == 61 && !c.printer.is_null()) job["printer"] = c.printer;
      agent.service.queue_job(job);
    }
    std::vector<std::string> told;
    RunnerEvents events;
    events.job_received = [&](const PrintJob& job, const std::vector<discovery::Printer>& printers) {
      std::string names;
      for (const auto& printer : printers) names += printer.name + " ";
      told.push_back(job.shown_id + " among " + names + "after " + std::to_string(agent.service.statuses().size()));
    };
    agent.runner->set_events(std::move(events));
    EXPECT_EQ(agent.run() != nullptr, c.ends);
    EXPECT_EQ(told, c.told);
  }
}

// The service's status route that refuses the final status of a job (anything
// but "printing") with the given answers, one per attempt, then accepts it;
// records the statuses it accepted.
struct StatusGate {
  explicit StatusGate(std::vector<int> refusals) : refusals(std::move(refusals)) {}
  void operator()(const httplib::Request& req, httplib::Response& res) {
    std::string status = Json::parse(req.body)["status"].get<std::string>();
    std::lock_guard lock(mutex);
    if (status != "printing" && next < refusals.size()) {
      res.status = refusals[next++];
      return;
    }
    accepted.push_back(status);
    res.set_content("{}", "application/json");
  }
  std::vector<std::string> accepted_statuses() {
    std::lock_guard lock(mutex);
    return accepted;
  }

  std::mutex mutex;
  std::vector<int> refusals;
  size_t next = 0;
  std::vector<std::string> accepted;
};

// The service's calls as short names, in order.
std::vector<std::string> call_names(const FakeService& service) {
  std::vector<std::string> names;
  for (auto& call : service.calls()) {
    for (const char* name : {"heartbeat", "printers", "jobs/next", "status", "files"}) {
      if (call.path.find(name) != std::string::npos) {
        names.push_back(name);
        break;
      }
    }
  }
  return names;
}

TEST(AgentRunner, FinalStatusLostInAnOutageIsSentFirstOnceTheServiceIsBack) {
  const std::string pdf = "%PDF-1.4 label";
  const std::string not_reported = "Could not report the outcome of print job 41 to Marrowfen; "
                                   "it will be sent again when the connection is back.";
  struct Case {
    const char* name;
    const char* file;      // the job's download; only "a.pdf" is there
    Json printer;          // the job's printer member
    int printer_answer;    // status of the printer's answer
    int refusals;          // 503 answers to the final status before it is accepted
    std::vector<std::string> accepted;
    std::string finished_line;   // the line owed once the outcome is reported, if any
    int finished_level;
    std::string after_resend;    // the call that follows the accepted status
  };
  const Case cases[] = {
      {"printed", "a.pdf", nullptr, 200, 1, {"printing", "succeeded"},
       "Print job 41 finished with status succeeded: {\"ok\": true}", log::INFO, "jobs/next"},
      // Passes at 1, 3, ..., 11 s: the heartbeat falls due, and the outcome still goes first.
      {"printed, heartbeat due on the resend", "a.pdf", nullptr, 200, 6, {"printing", "succeeded"},
       "Print job 41 finished with status succeeded: {\"ok\": true}", log::INFO, "heartbeat"},
      {"printer refused it", "a.pdf", nullptr, 500, 1, {"printing", "failed"},
       "Print job 41 finished with status failed: *", log::WARNING, "jobs/next"},
      {"download failed", "missing.pdf", nullptr, 200, 1, {"failed"}, "", 0, "jobs/next"},
      {"no such printer", "a.pdf", {{"external_key", "elsewhere"}}, 200, 1, {"failed"}, "", 0, "jobs/next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(T0 + 40);
    FakePrinter printer;
    printer.answer_with([&](httplib::Response& r) {
      r.status = c.printer_answer;
      r.set_content("{\"ok\": true}", "application/json");
    });
    agent.discover(printer);
    agent.service.put_file("a.pdf", pdf);
    agent.service.queue_job({{"id", 41}, {"download_url", agent.service.file_url(c.file)},
                             {"sha256", marrowfen::testing::sha256_hex(pdf)}, {"printer", c.printer}});
    auto gate = std::make_shared<StatusGate>(std::vector<int>(c.refusals, 503));
    agent.service.on("status", [gate](const httplib::Request& req, httplib::Response& res) { (*gate)(req, res); });

    ASSERT_EQ(agent.run(), nullptr);

    EXPECT_EQ(gate->accepted_statuses(), c.accepted);
    // Each later pass begins with the status, and goes on while it is refused.
    auto calls = agent.service.calls();
    auto names = call_names(agent.service);
    ASSERT_EQ(names.size(), calls.size());
    size_t first_final = 0;
    while (first_final < calls.size() &&
           !(names[first_final] == "status" && Json::parse(calls[first_final].body)["status"] != "printing")) {
      ++first_final;
    }
    std::vector<std::string> expected = {"status"};
    for (int i = 1; i < c.refusals; ++i) {
      expected.push_back("status");
      expected.push_back("jobs/next");
    }
    expected.push_back("status");
    expected.push_back(c.after_resend);
    ASSERT_GE(names.size(), first_final + expected.size());
    EXPECT_EQ(std::vector<std::string>(names.begin() + first_final, names.begin() + first_final + expected.size()),
              expected);

    // Only the first refusal meets the retry delay; the resends wait out
    // nothing but the pause after a pass.
    auto waits = agent.clock->waits();
    ASSERT_GT(waits.size(), static_cast<size_t>(c.refusals));
    EXPECT_EQ(waits[0], 1);
    EXPECT_EQ(std::vector<double>(waits.begin() + 1, waits.begin() + c.refusals + 1),
              std::vector<double>(c.refusals, DEFAULT_INTERVAL));

    auto& log = agent.scope.capture;
    auto warnings = log.messages(log::WARNING);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), not_reported), 1);
    auto lines = log.messages();
    auto warned = std::find(lines.begin(), lines.end(), not_reported);
    auto is_finished = [](const std::string& line) { return line.rfind("Print job 41 finished with status ", 0) == 0; };
    auto finished = std::find_if(lines.begin(), lines.end(), is_finished);
    if (c.finished_line.empty()) {
      EXPECT_EQ(finished, lines.end());
    } else {
      // Owed until the outcome is in, then written once.
      ASSERT_NE(finished, lines.end());
      EXPECT_GT(finished, warned);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_finished), 1);
      if (c.finished_line.back() == '*') {
        EXPECT_TRUE(log.contains_prefix(c.finished_line.substr(0, c.finished_line.size() - 1), c.finished_level));
      } else {
        EXPECT_TRUE(log.contains(c.finished_line, c.finished_level));
      }
    }
    EXPECT_TRUE(log.contains("Connection to Marrowfen restored.", log::INFO));
    EXPECT_FALSE(log.contains_prefix("The outcome of print job", log::ERROR));
    EXPECT_EQ(lines.back(), "Stopping Marrowfen Connect.");
  }
}

// The status route fails while heartbeats and polls go through: every job's
// outcome is kept, none replacing another, and all go out in order once the
// route works again.
TEST(AgentRunner, EveryOutcomeKeptThroughAStatusOutageIsSentInOrder) {
  Agent agent(T0 + 40);
  FakePrinter printer;
  agent.discover(printer);
  const std::string pdf = "%PDF-1.4 label";
  agent.service.put_file("a.pdf", pdf);
  for (int id : {41, 42, 43}) {
    agent.service.queue_job({{"id", id}, {"download_url", agent.service.file_url("a.pdf")},
                             {"sha256", marrowfen::testing::sha256_hex(pdf)}});
  }
  // The final statuses are refused until the third job's has been.
  std::mutex mutex;
  std::vector<std::string> accepted;
  bool third_refused = false;
  agent.service.on("status", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string status = Json::parse(req.body)["status"].get<std::string>();
    const std::string id = req.matches[1];
    std::lock_guard lock(mutex);
    if (status != "printing" && !third_refused) {
      third_refused = id == "43";
      res.status = 503;
      return;
    }
    if (status != "printing") accepted.push_back(id);
    res.set_content("{}", "application/json");
  });

  ASSERT_EQ(agent.run(), nullptr);

  EXPECT_EQ(printer.submissions().size(), 3u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(accepted, (std::vector<std::string>{"41", "42", "43"}));
  EXPECT_FALSE(agent.scope.capture.contains_prefix("The outcome of print job", log::ERROR));
}

// A job whose final status is kept for a later pass is handed out again: what
// becomes of it this time is its outcome, and the kept one is never sent.
TEST(AgentRunner, AJobHandedOutAgainOvertakesItsKeptOutcome) {
  Agent agent(T0 + 20);
  FakePrinter printer;
  agent.discover(printer);
  const std::string pdf = "%PDF-1.4 label";
  agent.service.put_file("a.pdf", pdf);
  const std::string digest = marrowfen::testing::sha256_hex(pdf);
  // Its download fails the first time; the second time it is there.
  agent.service.queue_job({{"id", 41}, {"download_url", agent.service.file_url("missing.pdf")}, {"sha256", digest}});
  agent.service.queue_job({{"id", 41}, {"download_url", agent.service.file_url("a.pdf")}, {"sha256", digest}});
  // The service takes no `failed` for it.
  agent.service.on("status", [](const httplib::Request& req, httplib::Response& res) {
    res.status = Json::parse(req.body)["status"] == "failed" ? 503 : 200;
    res.set_content("{}", "application/json");
  });

  ASSERT_EQ(agent.run(), nullptr);

  std::vector<std::string> words;
  for (const auto& status : agent.service.statuses()) words.push_back(status[1]);
  // The kept `failed` was tried once in the pass before the job came again, then no more.
  EXPECT_EQ(words, (std::vector<std::string>{"failed", "failed", "printing", "succeeded"}));
  EXPECT_EQ(printer.submissions().size(), 1u);
}

// Outcomes an earlier run left owed in the journal go out before the first
// job is asked for: a job posted whose printer never answered as `unknown`,
// an outcome known but not taken; one that the service never took within
// its day is given up at its first failure.
TEST(AgentRunner, OutcomesOwedFromBeforeTheStartGoFirst) {
  Agent agent(T0 + 1);
  const std::string key = agent.client->config().credential_key();
  {
    auto earlier = journal::JobJournal::open(agent.scope.journal_dir(), key, agent.clock);
    agent.clock->set(T0 - 25 * 3600);
    earlier->received("6");
    earlier->outcome("6", "failed", "The selected local printer is unavailable.");
    agent.clock->set(T0 - 60);
    earlier->received("7");
    earlier->printing_reported("7", "Alpha");
    earlier->about_to_post("7", "Alpha", "http://10.0.0.7:8100");
    earlier->received("8");
    earlier->about_to_post("8", "Alpha", "http://10.0.0.7:8100");
    earlier->outcome("8", "succeeded", "printed");
    earlier->received("9");
    earlier->about_to_post("9", "Alpha", "http://10.0.0.7:8100");
    earlier->outcome("9", "succeeded", "printed");
    earlier->taken("9");
    agent.clock->set(T0);
  }
  agent.service.on("status", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::string(req.matches[1]) == "6" ? 503 : 200;
    res.set_content("{}", "application/json");
  });
  auto journal = journal::JobJournal::open(agent.scope.journal_dir(), key, agent.clock);
  agent.runner->set_journal(journal);
  std::vector<std::string> finals;
  agent.runner->set_events({{}, {}, [&](JobStatus status, const std::string&) {
                              finals.push_back(job_status_text(status));
                            }});

  ASSERT_EQ(agent.run(), nullptr);

  const auto names = call_names(agent.service);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"status", "status", "status", "heartbeat"}));
  EXPECT_EQ(agent.service.statuses(),
            (std::vector<std::vector<std::string>>{{"6", "failed", "The selected local printer is unavailable."},
                                                   {"7", "unknown", journal::STOPPED_BEFORE_ANSWER},
                                                   {"8", "succeeded", "printed"}}));
  EXPECT_EQ(finals, (std::vector<std::string>{"failed", "unknown", "succeeded"}));
  EXPECT_TRUE(journal->pending_outcomes().empty());
  auto& log = agent.scope.capture;
  EXPECT_TRUE(log.contains("Reporting the outcome of print job 7 from before this start to Marrowfen: unknown (" +
                               std::string(journal::STOPPED_BEFORE_ANSWER) + ")",
                           log::INFO));
  EXPECT_TRUE(log.contains_prefix("Gave up reporting the outcome of print job 6 (failed) to Marrowfen after 24 hours",
                                  log::WARNING));
  EXPECT_TRUE(log.contains("Print job 7 finished with status unknown: " + std::string(journal::STOPPED_BEFORE_ANSWER),
                           log::WARNING));
}

TEST(AgentRunner, RunThatEndsWithAnOutcomeStillUnreportedSaysSo) {
  struct Case {
    const char* name;
    int second_answer;     // to the resend; 0: the stop comes during the retry wait
    bool request_failure;
  };
  const Case cases[] = {
      {"resend refused with 401", 401, true},
      {"stopped while waiting to resend", 0, false},
  };
  const std::string unreported = "The outcome of print job 41 (failed) could not be reported to Marrowfen.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(T0 + 40);
    agent.service.queue_job({{"id", 41}});   // no download_url: fails at once
    std::vector<int> refusals = {503};
    if (c.second_answer) refusals.push_back(c.second_answer);
    auto gate = std::make_shared<StatusGate>(refusals);
    agent.service.on("status", [gate](const httplib::Request& req, httplib::Response& res) { (*gate)(req, res); });
    if (!c.second_answer) agent.clock->on_wait = [&](double) { agent.runner->stop(); };

    std::exception_ptr escaped = agent.run();
    bool was_request_failure = false;
    if (escaped) {
      try {
        std::rethrow_exception(escaped);
      } catch (const http::RequestFailure&) {
        was_request_failure = true;
      } catch (...) {
      }
    }
    EXPECT_EQ(was_request_failure, c.request_failure);
    EXPECT_EQ(escaped != nullptr, c.request_failure);
    EXPECT_TRUE(gate->accepted_statuses().empty());

    auto& log = agent.scope.capture;
    EXPECT_EQ(log.contains_prefix("Marrowfen request failed and cannot be retried: ", log::ERROR), c.request_failure);
    auto lines = log.messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], unreported);
    EXPECT_TRUE(log.contains(unreported, log::ERROR));
    EXPECT_EQ(lines.back(), "Stopping Marrowfen Connect.");
  }
}

// A final status is kept and sent again only while the service is out of reach
// (or answers 5xx/429). Any other answer to the resend means the service heard
// it: the report is dropped with a warning and the same pass goes on; a 401
// ends the run as it does for any call. A 401 or 404 to the first attempt keeps
// nothing and promises no resend.
TEST(AgentRunner, KeptOutcomeIsSentAgainOnlyThroughAnOutage) {
  const std::string sent_again = "Could not report the outcome of print job 41 to Marrowfen; "
                                 "it will be sent again when the connection is back.";
  const std::string dropped = "Marrowfen did not take the outcome of print job 41 (failed): ";
  const std::string unreported = "The outcome of print job 41 (failed) could not be reported to Marrowfen.";
  struct Case {
    std::vector<int> answers;   // to the job's final status, in turn; then accepted
    bool run_ends;              // with the request failure
    int sent_again_lines;
    bool dropped;
    size_t attempts;            // final status requests made
    bool unreported_at_end;
  };
  const Case cases[] = {
      {{503, 404}, false, 1, true, 2, false},
      {{503, 409}, false, 1, true, 2, false},
      {{503, 410}, false, 1, true, 2, false},
      {{503, 403}, false, 1, true, 2, false},
      {{503, 401}, true, 1, false, 2, true},
      {{503, 503}, false, 1, false, 3, false},
      {{429, 502}, false, 1, false, 3, false},
      {{401}, true, 0, false, 1, false},
      {{404}, false, 0, false, 1, false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (int answer : c.answers) name += std::to_string(answer) + " ";
    SCOPED_TRACE(name);
    Agent agent(T0 + 40);
    agent.service.queue_job({{"id", 41}});   // no download_url: fails at once
    auto gate = std::make_shared<StatusGate>(c.answers);
    agent.service.on("status", [gate](const httplib::Request& req, httplib::Response& res) { (*gate)(req, res); });

    std::exception_ptr escaped = agent.run();
    EXPECT_EQ(escaped != nullptr, c.run_ends);
    if (escaped) {
      EXPECT_THROW(std::rethrow_exception(escaped), http::RequestFailure);
    }

    auto names = call_names(agent.service);
    EXPECT_EQ(static_cast<size_t>(std::count(names.begin(), names.end(), "status")), c.attempts);
    auto& log = agent.scope.capture;
    auto warnings = log.messages(log::WARNING);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), sent_again), c.sent_again_lines);
    EXPECT_EQ(log.contains_prefix(dropped, log::WARNING), c.dropped);
    EXPECT_EQ(log.contains(unreported, log::ERROR), c.unreported_at_end);
    if (c.dropped) {
      // The pass that dropped it asks for the next job at once, and the run goes on.
      auto last_status = std::find(names.rbegin(), names.rend(), "status");
      ASSERT_NE(last_status, names.rbegin());
      EXPECT_EQ(*std::prev(last_status), "jobs/next");
      EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                              [](const std::string& line) {
                                return line.rfind("Marrowfen is temporarily unavailable: ", 0) == 0;
                              }),
                1);
    }
    EXPECT_EQ(log.messages().back(), "Stopping Marrowfen Connect.");
  }
}

// One job whose status calls fail for ever (a server bug on that job) stops
// nothing: its kept outcome is tried once per pass, heartbeats keep their
// cadence, the next job is printed, and after a day the outcome is given up
// with one warning naming the job.
TEST(AgentRunner, KeptOutcomeThatNeverGoesThroughHoldsUpNoPass) {
  Agent agent(T0 + 60);
  FakePrinter printer;
  agent.discover(printer);
  const std::string pdf = "%PDF-1.4 label";
  agent.service.put_file("a.pdf", pdf);
  // Job 41's PDF is missing: its one status call is its final `failed`.
  agent.service.queue_job({{"id", 41}, {"download_url", agent.service.file_url("missing.pdf")},
                           {"sha256", marrowfen::testing::sha256_hex(pdf)}});
  agent.service.queue_job({{"id", 42}, {"download_url", agent.service.file_url("a.pdf")},
                           {"sha256", marrowfen::testing::sha256_hex(pdf)}});
  agent.service.on("status", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/jobs/41/") != std::string::npos) {
      res.status = 500;
      return;
    }
    res.set_content("{}", "application/json");
  });
  // Late in the run a day goes by.
  double jumped_at = 0;
  agent.clock->on_wait = [&](double) {
    const double now = agent.clock->now();
    if (jumped_at == 0 && now >= T0 + 40) {
      jumped_at = now + KEPT_REPORT_MAX_AGE;
      agent.clock->set(jumped_at);
      agent.clock->set_limit(jumped_at + 20);
    }
  };
  ASSERT_EQ(agent.run(), nullptr);

  // Job 42 is printed.
  ASSERT_EQ(printer.submissions().size(), 1u);
  std::vector<std::vector<std::string>> printed;
  for (auto& s : agent.service.statuses()) {
    if (s[0] == "42") printed.push_back(s);
  }
  EXPECT_EQ(printed, (std::vector<std::vector<std::string>>{{"42", "printing", "Submitting to Alpha"},
                                                            {"42", "succeeded", "{\"ok\": true}"}}));
  // Heartbeats at their cadence, before the day went by and after.
  auto heartbeats = agent.heartbeat_times();
  ASSERT_GE(heartbeats.size(), 6u);
  for (size_t i = 1; i < heartbeats.size(); ++i) {
    const double gap = heartbeats[i] - heartbeats[i - 1];
    if (heartbeats[i] + T0 < jumped_at) {
      EXPECT_GE(gap, 10);
      EXPECT_LE(gap, 12);
    }
  }
  EXPECT_GE(heartbeats.back() + T0, jumped_at);
  // Job 41's outcome: tried once in every pass until given up, then no more.
  std::vector<double> attempts;
  for (auto& call : agent.service.calls_to("/jobs/41/status")) attempts.push_back(call.at);
  ASSERT_GE(attempts.size(), 15u);
  for (size_t i = 1; i < attempts.size(); ++i) {
    if (attempts[i] < jumped_at) EXPECT_LE(attempts[i] - attempts[i - 1], DEFAULT_INTERVAL);
  }
  EXPECT_EQ(attempts.back(), jumped_at);
  auto& log = agent.scope.capture;
  auto warnings = log.messages(log::WARNING);
  const std::string gave_up = "Gave up reporting the outcome of print job 41 (failed) to Marrowfen after 24 hours";
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [&](const std::string& line) { return line.rfind(gave_up, 0) == 0; }),
            1);
  EXPECT_FALSE(log.contains_prefix("The outcome of print job", log::ERROR));
  EXPECT_EQ(log.messages().back(), "Stopping Marrowfen Connect.");
}

TEST(AgentRunner, PrinterHeardDuringThePollIsNotYetKnownToItsJob) {
  Agent agent(T0 + 1);
  const std::string answer = R"({"type": "marrowfen_printer_discovery_response_v1", "ip": "127.0.0.1", )"
                             R"("port": 9100, "printer_name": "Late"})";
  std::atomic<int> polls{0};
  agent.service.on("next", [&](const httplib::Request&, httplib::Response& res) {
    if (++polls > 1) {
      res.status = 204;
      return;
    }
    agent.responder.set_answer(answer);
    for (int i = 0; i < 400 && agent.discovery->printers().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Json job = {{"id", 77}, {"download_url", agent.service.file_url("a.pdf")},
                {"sha256", marrowfen::testing::sha256_hex("%PDF")},
                {"printer", {{"external_key", "http://127.0.0.1:9100|Late"}, {"name", "Late"}}}};
    res.set_content(job.dump(), "application/json");
  });
  agent.service.put_file("a.pdf", "%PDF");
  ASSERT_EQ(agent.run(), nullptr);

  ASSERT_FALSE(agent.discovery->printers().empty());
  EXPECT_EQ(agent.service.statuses(),
            (std::vector<std::vector<std::string>>{{"77", "failed", "The selected local printer is unavailable."}}));
}

TEST(AgentRunner, ReceivedLineShowsTheJobAsStated) {
  struct Case {
    Json job;
    const char* line;
  };
  const Case cases[] = {
      {{{"id", 3}, {"filename", "box.pdf"}, {"copies", 4}}, "Received print job 3: box.pdf, 4 copy/copies."},
      {{{"id", "j-9"}, {"filename", nullptr}, {"copies", 0}}, "Received print job j-9: unnamed file, 1 copy/copies."},
      {{{"id", 8}, {"filename", ""}, {"copies", "3"}}, "Received print job 8: unnamed file, 3 copy/copies."},
      {{{"id", 8}, {"copies", false}}, "Received print job 8: unnamed file, 1 copy/copies."},
  };
  for (const auto& c : cases) {
    Agent agent(T0 + 1);
    agent.service.queue_job(c.job);   // no download_url: the job fails at once
    ASSERT_EQ(agent.run(), nullptr);
    EXPECT_TRUE(agent.scope.capture.contains(c.line, log::INFO)) << c.line;
  }
}

TEST(AgentRunner, StopBeforeTheRunStillStartsAndStopsDiscovery) {
  Agent agent;
  agent.runner->stop();
  ASSERT_EQ(agent.run(), nullptr);
  EXPECT_TRUE(agent.service.calls().empty());
  EXPECT_THAT(agent.scope.capture.messages(),
              ElementsAre("Starting local Marrowfen printer discovery.", "Stopping Marrowfen Connect."));
}

TEST(AgentRunner, StopFromAnotherThreadCutsTheWaitShort) {
  AgentScope scope;
  FakeService service;
  DiscoveryResponder responder;
  auto runner = std::make_shared<AgentRunner>(
      std::make_shared<MarrowfenClient>(service.enrol()),
      std::make_shared<discovery::PrinterDiscovery>(discovery::DEFAULT_STALE_SECONDS, responder.network()),
      3600.0, system_clock(), 0);   // the real clock: only a stop ends this wait
  std::thread stopper([runner, &service] {
    while (service.calls_to("/jobs/next").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    runner->stop();
  });
  runner->run_forever();
  stopper.join();
  EXPECT_EQ(scope.capture.messages().back(), "Stopping Marrowfen Connect.");
}

// Whatever a stop cuts short ends the run as a stop does: after the final steps,
// without a failure.
TEST(AgentRunner, AWaitCutShortByTheStopEndsTheRunAfterTheFinalSteps) {
  Agent agent;
  agent.clock->on_wait = [](double) { throw Stopped{}; };
  EXPECT_EQ(agent.run(), nullptr);
  EXPECT_EQ(agent.scope.capture.messages().back(), "Stopping Marrowfen Connect.");
}

// The stop while a request of the run is held, on the real network stack: the
// request is cut short at once and the run ends, however long the peer would
// have held it. Held in the long poll or the download, nothing is reported and
// nothing printed; held by the printer, the job is reported `unknown`, once.
TEST(AgentRunner, StopCutsAHeldRequestShortAndEndsTheRun) {
  using Statuses = std::vector<std::vector<std::string>>;
  const struct {
    const char* name;
    const char* held;   // the route that holds: "next", "file" or "print"
    Statuses statuses;
  } cases[] = {
      {"long poll", "next", {}},
      {"download", "file", {}},
      {"printer holding the PDF", "print",
       {{"12", "printing", "Submitting to Alpha"}, {"12", "unknown", STOPPED_BEFORE_PRINTER_ANSWERED}}},
  };
  constexpr auto HOLD = std::chrono::seconds(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    FakePrinter printer;
    // Let go when the case ends, before the servers stop.
    std::promise<void> let_go;
    std::shared_future<void> held = let_go.get_future().share();
    struct LetGo {
      std::promise<void>& promise;
      ~LetGo() { promise.set_value(); }
    } let_go_at_end{let_go};
    const auto hold = [held, HOLD] { held.wait_for(HOLD); };
    agent.discover(printer);
    const std::string route = c.held;
    if (route == "print") {
      printer.answer_with([hold](httplib::Response& r) {
        hold();
        r.set_content("late", "text/plain");
      });
    } else {
      agent.service.on(route, [hold](const httplib::Request&, httplib::Response& r) {
        hold();
        r.status = 503;
      });
    }
    if (route != "next") {
      agent.service.put_file("label.pdf", "%PDF-1.4 label");
      agent.service.queue_job({{"id", 12},
                               {"download_url", agent.service.file_url("label.pdf")},
                               {"sha256", marrowfen::testing::sha256_hex("%PDF-1.4 label")}});
    }
    const auto seen = [&] {
      return route == "print" ? !printer.submissions().empty() : !agent.service.calls_to("/" + route).empty();
    };
    std::vector<std::string> finals;   // as the front end hears of them
    agent.runner->set_events({{}, {}, [&](JobStatus status, const std::string& detail) {
                                finals.push_back(std::string(job_status_text(status)) + ": " + detail);
                              }});
    std::thread stopper([&] {
      marrowfen::testing::eventually(seen, 20);
      agent.runner->stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.run(), nullptr);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();

    EXPECT_TRUE(seen());
    EXPECT_LT(took, HOLD / 2);   // ended by the stop, not by the peer
    EXPECT_EQ(agent.service.statuses(), c.statuses);
    std::vector<std::string> told;
    for (const auto& status : c.statuses) {
      if (status[1] != "printing") told.push_back(status[1] + ": " + status[2]);
    }
    EXPECT_EQ(finals, told);
    EXPECT_EQ(printer.submissions().size(), route == "print" ? 1u : 0u);
    EXPECT_EQ(agent.scope.capture.messages().back(), "Stopping Marrowfen Connect.");
  }
}

// What a watchdog is fed from: a sign of life at each pass, and before each
// job, with the time within which the next one is due by the loop's bounds.
TEST(AgentRunner, EachPassAndEachJobSaysWithinWhenItsNextSignOfLifeIsDue) {
  Agent agent(T0 + 1);
  FakePrinter printer;
  agent.discover(printer);
  const std::string pdf = "%PDF-1.4 label";
  agent.service.put_file("a.pdf", pdf);
  for (int id : {41, 42}) {
    agent.service.queue_job({{"id", id}, {"download_url", agent.service.file_url("a.pdf")},
                             {"sha256", marrowfen::testing::sha256_hex(pdf)}});
  }
  std::vector<std::string> signs;
  agent.runner->set_events({.progress = [&](double seconds) {
    signs.push_back(std::to_string(static_cast<int>(seconds)) + " s, after " +
                    std::to_string(agent.service.statuses().size()) + " statuses");
  }});
  ASSERT_EQ(agent.run(), nullptr);
  EXPECT_THAT(signs, ElementsAre("300 s, after 0 statuses", "1800 s, after 0 statuses", "300 s, after 2 statuses",
                                 "1800 s, after 2 statuses", "300 s, after 4 statuses"));
}

}  // namespace
}  // namespace marrowfen::client
