// A soak of the built program: a few hundred jobs, each with a file name of
// its own, routed at random to three printers (one that prints, one that
// answers 500, one that takes two seconds), while the service meets faults
// at random (5xx answers, slow answers, a port that refuses) and the agent is
// killed (SIGKILL) and started again every few seconds, half the time while
// the slow printer holds a PDF. The service hands out
// again a job that has no final status five seconds after it went out. In the
// end: no job reached a printer twice, every job has a final status at the
// service, and all the final statuses a job was given are the same. (The
// service may hear one final status twice: an agent killed between the
// service's answer and its journal's note of it sends it once more.)
//
// Its seed is printed; MARROWFEN_SOAK_SEED repeats a run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netns_harness.h"
#include "platform/json/json.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::e2e {
namespace {

constexpr int JOBS = 300;
// The agent is killed and started again for this long, then left to finish.
constexpr auto CHAOS = std::chrono::seconds(60);
constexpr double FINISH_SECONDS = 180;

struct PrinterSetup {
  const char* name;
  int port;
  std::vector<std::string> options;
  int weight;   // of the jobs routed to it
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_NETNS();
    MARROWFEN_REQUIRE_SYSTEM_VAULT();
    network = std::make_unique<marrowfen::testing::NetnsPair>(network_options());
    program.prepare(network->a, dir.path());
    marrowfen::testing::write_file(dir / "label.pdf", "%PDF-1.4\n% a label\n%%EOF\n");
  }
  void TearDown() override {
    agent.reset();
    printers.clear();
    service.reset();
    network.reset();
  }

  // Where a printer keeps the PDFs it received, as job-NNNN-<file name>.
  fs::path printed(const PrinterSetup& setup) const { return dir / ("printed-" + std::to_string(setup.port)); }
  std::map<std::string, std::string> agent_env() const {
    auto env = program.env(dir / "config");
    env["XDG_STATE_HOME"] = (dir / "state").string();
    return env;
  }
  std::string key(const PrinterSetup& setup) const {
    return "http://" + network->b_ip + ":" + std::to_string(setup.port) + "|" + setup.name;
  }
  std::string admin(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string arguments = "-X " + method + " -H 'Content-Type: application/json' --data-binary " +
                            quote(body.empty() ? "{}" : body);
    if (method == "GET" || method == "DELETE") arguments = "-X " + method;
    return curl_in(network->a, arguments + " " + quote(service_url + path));
  }
  void start_agent() {
    ++runs;
    agent = start_in(network->a, program.command({"run"}), agent_env(), dir.path(), "agent-" + std::to_string(runs));
  }

  marrowfen::testing::TempDir dir;
  ProgramLauncher program{MARROWFEN_CONNECT};
  std::unique_ptr<marrowfen::testing::NetnsPair> network;
  std::unique_ptr<Child> service, agent;
  std::vector<std::unique_ptr<Child>> printers;
  std::string service_url;
  int runs = 0;
};

TEST_F(Soak, KilledAndStartedAgainUnderFaultsNoJobIsPrintedTwiceAndEveryJobEnds) {
  const char* given = std::getenv("MARROWFEN_SOAK_SEED");
  const unsigned seed = given && *given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  std::cout << "soak seed " << seed << " (MARROWFEN_SOAK_SEED repeats it)" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);

  ASSERT_NO_FATAL_FAILURE(
      start_service_sim(network->a, dir.path(), service, service_url, {"--hold", "1", "--redeliver-after", "5", "--quiet"}));
  const std::vector<PrinterSetup> setups = {
      {"Label Desk", 8100, {}, 78},
      {"Jammed Desk", 8101, {"--status", "500", "--body", "paper jam"}, 12},
      {"Slow Desk", 8102, {"--delay", "2"}, 10},
  };
  for (const PrinterSetup& setup : setups) {
    std::vector<std::string> args = {MARROWFEN_PRINTER_SIM, "--name", setup.name, "--share-udp-port", "--http-port",
                                     std::to_string(setup.port), "--output", printed(setup).string()};
    args.insert(args.end(), setup.options.begin(), setup.options.end());
    printers.push_back(start_in(network->b, args, {}, dir.path(), "printer-" + std::to_string(setup.port)));
    ASSERT_TRUE(eventually([&] { return printers.back()->out().find("http listening") != std::string::npos; }, 10));
  }
  auto pair = start_in(network->a, program.command({"pair", "--server", service_url, "--code", "DEMO-PAIR"}),
                       agent_env(), dir.path(), "pair");
  ASSERT_EQ(pair->wait(60), 0) << pair->err();

  // Jobs come a few a second through the whole time the agent is killed and
  // started again, and faults of the service one at a time between.
  std::vector<double> weights;
  for (const PrinterSetup& setup : setups) weights.push_back(setup.weight);
  std::discrete_distribution<int> route(weights.begin(), weights.end());
  int queued = 0;
  // A job is queued once: the service refuses its port now and then, so a
  // queueing that had no answer is tried again only when the job is not there.
  const auto queued_as = [&](const std::string& file) {
    const std::string answer = admin("GET", "/admin/jobs");
    if (answer.empty()) return std::optional<bool>();
    for (const auto& job : json::loads(answer)) {
      if (job["filename"] == file) return std::optional<bool>(true);
    }
    return std::optional<bool>(false);
  };
  const auto enqueue = [&] {
    ++queued;
    const std::string file = "soak-" + std::to_string(queued) + ".pdf";
    const std::string printer = key(setups[route(random)]);
    const bool done = eventually(
        [&] {
          const std::string answer =
              curl_in(network->a, "--fail -X POST --data-binary @" + quote((dir / "label.pdf").string()) +
                                      " --url-query " + quote("printer_key=" + printer) + " --url-query " +
                                      quote("filename=" + file) + " " + quote(service_url + "/admin/jobs"));
          if (!answer.empty()) return true;
          std::optional<bool> there;
          eventually([&] { return (there = queued_as(file)).has_value(); }, 20);
          return there.value_or(false);
        },
        30);
    ASSERT_TRUE(done) << "could not queue " << file;
  };
  const std::vector<std::string> faults = {
      R"({"kind": "503", "count": 3})",
      R"({"kind": "503", "count": 2, "path": "/api/v1/agents/jobs/"})",
      R"({"kind": "slow_head", "delay": 2, "count": 2, "path": "/api/v1/agents/jobs/"})",
      R"({"kind": "429", "count": 2, "retry_after": "1"})",
      R"({"kind": "refuse", "seconds": 1})",
  };
  using SteadyClock = std::chrono::steady_clock;
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
  };
  std::uniform_real_distribution<double> kill_pause(2.0, 5.0), fault_pause(1.0, 3.0);
  std::bernoulli_distribution held_by_printer(0.5);
  const auto slow_prints = [&] {
    const std::string said = printers.back()->out();
    std::size_t count = 0;
    for (std::size_t at = said.find("printed job "); at != std::string::npos; at = said.find("printed job ", at + 1)) {
      ++count;
    }
    return count;
  };
  std::uniform_int_distribution<std::size_t> fault(0, faults.size() - 1);
  const auto job_period = seconds(std::chrono::duration<double>(CHAOS).count() / JOBS);

  start_agent();
  const auto start = SteadyClock::now();
  auto next_job = start, next_fault = start + seconds(fault_pause(random)),
       next_kill = start + seconds(kill_pause(random));
  while (SteadyClock::now() < start + CHAOS || queued < JOBS) {
    const auto now = SteadyClock::now();
    if (now >= next_job && queued < JOBS) {
      ASSERT_NO_FATAL_FAILURE(enqueue());
      next_job += job_period;
    }
    if (now < start + CHAOS && now >= next_fault) {
      admin("POST", "/admin/faults", faults[fault(random)]);
      next_fault = now + seconds(fault_pause(random));
    }
    if (now < start + CHAOS && now >= next_kill) {
      // Half the kills come while the slow printer holds a PDF (it has said
      // so and answers two seconds later), the moment a job is most at risk
      // of reaching a printer twice; the others at any moment.
      if (held_by_printer(random)) {
        const std::size_t before = slow_prints();
        eventually([&] { return slow_prints() > before; }, 5);
      }
      agent->signal(SIGKILL);
      agent->wait(30);
      start_agent();
      next_kill = SteadyClock::now() + seconds(kill_pause(random));
    }
    std::this_thread::sleep_until(std::min({next_job, next_fault, next_kill, start + CHAOS}));
  }
  admin("DELETE", "/admin/faults");

  // Left alone, the agent finishes every job.
  Json jobs;
  const bool finished = eventually(
      [&] {
        const std::string answer = admin("GET", "/admin/jobs");
        if (answer.empty()) return false;
        jobs = json::loads(answer);
        for (const auto& job : jobs) {
          if (job["final_statuses"].get<int>() == 0) return false;
        }
        return jobs.size() == static_cast<std::size_t>(JOBS);
      },
      FINISH_SECONDS);
  agent->signal(SIGINT);
  agent->wait(30);
  ASSERT_TRUE(finished) << "jobs without a final status remain; " << runs << " runs of the agent\n"
                        << lf_lines(agent->err());

  std::map<std::string, int> posts;   // PDFs the printers hold, by file name
  for (const PrinterSetup& setup : setups) {
    if (!fs::exists(printed(setup))) continue;
    for (const auto& entry : fs::directory_iterator(printed(setup))) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".pdf") continue;
      ++posts[name.substr(name.find('-', 4) + 1)];   // job-NNNN-<file>
    }
  }
  std::map<std::string, int> outcomes;
  int repeated = 0;
  for (const auto& job : jobs) {
    const std::string file = job["filename"].get<std::string>();
    std::vector<std::string> finals;
    for (const auto& status : job["statuses"]) {
      if (status["status"] != "printing") finals.push_back(status["status"].get<std::string>());
    }
    EXPECT_LE(posts[file], 1) << "posted twice: " << job.dump();
    ASSERT_FALSE(finals.empty()) << job.dump();
    for (const auto& word : finals) EXPECT_EQ(word, finals.front()) << job.dump();
    // Printed means it reached a printer.
    if (finals.front() == "succeeded") {
      EXPECT_EQ(posts[file], 1) << job.dump();
    }
    ++outcomes[finals.front()];
    repeated += finals.size() > 1;
  }
  std::cout << "soak: " << JOBS << " jobs over " << runs << " runs of the agent; outcomes:";
  for (const auto& [word, count] : outcomes) std::cout << " " << word << " " << count;
  std::cout << "; " << repeated << " job(s) given their final status more than once" << std::endl;
}

}  // namespace
}  // namespace marrowfen::e2e
