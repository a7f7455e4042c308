// The job journal through the built program: the agent killed (SIGKILL) at
// each step of a job, held there by the simulators, then started again with
// the job handed out once more: no PDF reaches a printer twice and every job's
// outcome reaches the service. And an agent whose journal cannot be kept on
// disk still prints, and `status` says so. The program is the Linux build or
// the one MARROWFEN_E2E_LAUNCHER starts (the Windows build under Wine).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netns_harness.h"
#include "platform/json/json.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::e2e {
namespace {

using ::testing::HasSubstr;

// The detail of a job posted whose printer never answered before the agent died.
constexpr const char* STOPPED_BEFORE_ANSWER =
    "The agent stopped before the printer answered; the label may have printed.";

class JournalEndToEnd : public ::testing::Test {
 protected:
  // The printers of the far side: one that answers at once, one that holds
  // each PDF a minute before answering, one that holds it two seconds.
  struct PrinterSetup {
    const char* name;
    int port;
    const char* delay;
  };
  static constexpr PrinterSetup PROMPT{"Label Desk", 8100, "0"};
  static constexpr PrinterSetup STALLING{"Slow Desk", 8101, "60"};
  static constexpr PrinterSetup STEADY{"Steady Desk", 8102, "2"};

  void SetUp() override {
    MARROWFEN_REQUIRE_NETNS();
    if (!program.under_wine()) MARROWFEN_REQUIRE_SYSTEM_VAULT();
    network = std::make_unique<marrowfen::testing::NetnsPair>(network_options());
    program.prepare(network->a, dir.path());
    marrowfen::testing::write_file(dir / "label.pdf", "%PDF-1.4\n% a label\n%%EOF\n");
  }

  void TearDown() override {
    agent.reset();
    printers.clear();
    service.reset();
    program.end_wine();
    network.reset();
  }

  // The agent's environment: its configuration and, for the Linux program,
  // its state directory (the journal) in the test's directory; the Windows
  // program keeps its journal in the prefix's local application data.
  std::map<std::string, std::string> agent_env() const {
    auto env = program.env(dir / "config");
    if (!program.under_wine()) env["XDG_STATE_HOME"] = (dir / "state").string();
    return env;
  }
  // Where the program keeps its journals (for the Windows program, once its prefix is booted).
  fs::path state_dir() const {
    if (!program.under_wine()) return dir / "state" / "marrowfen-connect";
    const passwd* user = ::getpwuid(::getuid());
    return dir / "wine-prefix" / "drive_c" / "users" / (user ? user->pw_name : "root") / "AppData" / "Local" /
           "Marrowfen Connect";
  }

  void start_service() {
    ASSERT_NO_FATAL_FAILURE(start_service_sim(network->a, dir.path(), service, service_url, {"--hold", "1"}));
  }

  void start_printer(const PrinterSetup& setup) {
    const std::string label = std::string("printer-") + std::to_string(setup.port);
    auto printer = start_in(network->b,
                            {MARROWFEN_PRINTER_SIM, "--name", setup.name, "--hostname", "bench", "--share-udp-port",
                             "--http-port", std::to_string(setup.port), "--delay", setup.delay, "--output",
                             (dir / label).string()},
                            {}, dir.path(), label);
    ASSERT_TRUE(eventually([&] { return printer->out().find("http listening") != std::string::npos; }, 10))
        << printer->err();
    printers[setup.port] = std::move(printer);
  }
  std::string printer_key(const PrinterSetup& setup) const {
    return "http://" + network->b_ip + ":" + std::to_string(setup.port) + "|" + setup.name;
  }
  const Child& printer(const PrinterSetup& setup) { return *printers.at(setup.port); }

  void pair_agent() {
    auto pair = start_in(network->a,
                         program.command({"pair", "--server", service_url, "--code", "DEMO-PAIR", "--name", "bench"}),
                         agent_env(), dir.path(), "pair");
    ASSERT_EQ(pair->wait(60), 0) << pair->err();
  }

  // Starts `run` and waits until it has reported `count` printers.
  void run_agent(std::size_t count) {
    ++runs;
    agent = start_in(network->a, program.command({"run"}), agent_env(), dir.path(), "agent-" + std::to_string(runs));
    const std::string connected = "Connected to Marrowfen; discovered " + std::to_string(count) + " local printer(s)";
    ASSERT_TRUE(eventually([&] { return agent_log().find(connected) != std::string::npos || agent->poll(); }, 60))
        << agent_log();
    ASSERT_FALSE(agent->poll()) << agent_log();
  }
  std::string agent_log() const { return lf_lines(agent->err()); }

  void kill_agent() {
    agent->signal(SIGKILL);
    agent->wait(30);
  }

  Json admin(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string arguments = "-X " + method;
    if (!body.empty()) arguments += " -H 'Content-Type: application/json' --data-binary " + quote(body);
    else if (method == "POST") arguments += " --data-binary ''";
    const std::string answer = curl_in(network->a, arguments + " " + quote(service_url + path));
    if (answer.empty()) {
      ADD_FAILURE() << "no answer to " << method << " " << path;
      return Json();
    }
    return json::loads(answer);
  }
  Json job_view(int id) { return admin("GET", "/admin/jobs/" + std::to_string(id)); }

  int enqueue(const PrinterSetup& setup, const std::string& file_name) {
    const std::string arguments = "-X POST --data-binary @" + quote((dir / "label.pdf").string()) +
                                  " --url-query " + quote("printer_key=" + printer_key(setup)) + " --url-query " +
                                  quote("filename=" + file_name) + " " + quote(service_url + "/admin/jobs");
    return json::loads(curl_in(network->a, arguments))["id"].get<int>();
  }

  // How many PDFs named `file_name` the printers have received.
  std::size_t printed(const std::string& file_name) const {
    std::size_t count = 0;
    for (const auto& [port, printer] : printers) {
      const fs::path output = dir / ("printer-" + std::to_string(port));
      if (!fs::exists(output)) continue;
      for (const auto& entry : fs::directory_iterator(output)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > file_name.size() && name.compare(name.size() - file_name.size(), file_name.size(),
                                                           file_name) == 0 &&
            name[name.size() - file_name.size() - 1] == '-') {
          ++count;
        }
      }
    }
    return count;
  }

  // A fault rule of the service simulator for the requests of one job to `route` ("file" or "status").
  void hold(int id, const std::string& route, const std::string& kind) {
    Json rule = {{"kind", kind}, {"path", "/api/v1/agents/jobs/" + std::to_string(id) + "/" + route}};
    if (kind == "slow_head") rule["delay"] = 60;
    admin("POST", "/admin/faults", rule.dump());
  }

  // Waits until the job, handed out a second time, has been answered again
  // with a final status (a job printed again is `printing` first).
  Json await_second_answer(int id) {
    Json job;
    eventually(
        [&] {
          job = job_view(id);
          return job["deliveries"] == 2 && job["state"] != "queued" && job["state"] != "delivered" &&
                 job["state"] != "printing";
        },
        60);
    return job;
  }

  static std::vector<std::string> final_words(const Json& job) {
    std::vector<std::string> words;
    for (const auto& status : job["statuses"]) {
      if (status["status"] != "printing") words.push_back(status["status"].get<std::string>());
    }
    return words;
  }

  marrowfen::testing::TempDir dir;
  ProgramLauncher program{MARROWFEN_CONNECT};
  std::unique_ptr<marrowfen::testing::NetnsPair> network;
  std::unique_ptr<Child> service, agent;
  std::map<int, std::unique_ptr<Child>> printers;
  std::string service_url;
  int runs = 0;
};

// One agent, killed at each step of a job in turn and started again with the
// job handed out once more (as a service does with a job whose agent went
// away). Until the post is on the journal's disk the job is printed after the
// restart; from then on it is never posted again: what the printer answered,
// or `unknown` when its answer never came, is reported instead. The post is
// recorded while `printing` is reported, so an agent killed during that report
// has its job reported `unknown` although no printer had it: the conservative side.
TEST_F(JournalEndToEnd, KilledAtEachStepOfAJobNoPdfReachesAPrinterTwice) {
  start_service();
  for (const PrinterSetup& setup : {PROMPT, STALLING, STEADY}) ASSERT_NO_FATAL_FAILURE(start_printer(setup));
  ASSERT_NO_FATAL_FAILURE(pair_agent());
  ASSERT_NO_FATAL_FAILURE(run_agent(3));

  struct Step {
    const char* name;
    PrinterSetup printer;
    // Sets up a hold before the job is queued (the agent takes it at once).
    std::function<void(int id)> before;
    // Waits until the agent is held where it is killed, setting up what holds it there.
    std::function<void(int id, const std::string& file)> held;
    std::size_t printed;      // PDFs the printers have of the job in the end
    std::string outcome;      // the job's final status each time it is reported
    std::string detail;       // of the last one
  };
  const auto agent_logged = [&](const std::string& text) {
    ASSERT_TRUE(eventually([&] { return agent_log().find(text) != std::string::npos; }, 30)) << agent_log();
    // The request after that line is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  const auto printer_said = [&](const PrinterSetup& setup, const std::string& text) {
    ASSERT_TRUE(eventually([&] { return printer(setup).out().find(text) != std::string::npos; }, 30))
        << printer(setup).out();
  };
  const Step steps[] = {
      {"received: its download held", PROMPT, [&](int id) { hold(id, "file", "slow_head"); },
       [&](int id, const std::string&) { agent_logged("Received print job " + std::to_string(id) + ":"); },
       1, "succeeded", "printed"},
      {"its `printing` report held", PROMPT, [&](int id) { hold(id, "status", "slow_head"); },
       [&](int id, const std::string&) { agent_logged("Submitting print job " + std::to_string(id) + " to "); },
       0, "unknown", STOPPED_BEFORE_ANSWER},
      {"the printer holds its PDF", STALLING, [](int) {},
       [&](int, const std::string& file) { printer_said(STALLING, "printed job " + file); }, 1, "unknown",
       STOPPED_BEFORE_ANSWER},
      {"the printer has answered, the final status held", STEADY, [](int) {},
       [&](int id, const std::string& file) {
         printer_said(STEADY, "printed job " + file);
         hold(id, "status", "slow_head");
         // The agent's final status is under way once the printer has answered.
         printer_said(STEADY, "answered print request");
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
       },
       1, "succeeded", "printed"},
      {"the final status met an outage", STEADY, [](int) {},
       [&](int id, const std::string& file) {
         printer_said(STEADY, "printed job " + file);
         hold(id, "status", "503");
         agent_logged("Could not report the outcome of print job " + std::to_string(id));
       },
       1, "succeeded", "printed"},
  };
  int number = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string file = "step-" + std::to_string(++number) + ".pdf";
    // The simulator numbers its jobs from 1.
    step.before(number);
    const int id = enqueue(step.printer, file);
    ASSERT_EQ(id, number);
    ASSERT_NO_FATAL_FAILURE(step.held(id, file));
    kill_agent();
    admin("DELETE", "/admin/faults");
    // Started again, the agent first sends what its journal owes (before its
    // first poll); then the service hands the job out once more.
    ASSERT_NO_FATAL_FAILURE(run_agent(3));
    admin("POST", "/admin/jobs/" + std::to_string(id) + "/requeue");

    const Json job = await_second_answer(id);
    EXPECT_EQ(printed(file), step.printed) << job.dump();
    const std::vector<std::string> finals = final_words(job);
    ASSERT_FALSE(finals.empty()) << job.dump() << "\n" << agent_log();
    for (const std::string& word : finals) EXPECT_EQ(word, step.outcome) << job.dump();
    EXPECT_EQ(job["statuses"].back()["detail"], step.detail) << job.dump();
    // Handed out again after the post was recorded: answered from the journal.
    if (number > 1) {
      EXPECT_THAT(agent_log(), HasSubstr("Print job " + std::to_string(id) + " reached ")) << agent_log();
    }
  }
  kill_agent();
}

// A journal that cannot be kept on disk (a file where its directory belongs):
// the agent says so once and prints all the same, and `status` names it.
TEST_F(JournalEndToEnd, AnAgentThatCannotKeepItsJournalStillPrintsAndStatusSaysSo) {
  start_service();
  ASSERT_NO_FATAL_FAILURE(start_printer(PROMPT));
  ASSERT_NO_FATAL_FAILURE(pair_agent());
  fs::create_directories(state_dir().parent_path());
  fs::remove_all(state_dir());
  marrowfen::testing::write_file(state_dir(), "");
  ASSERT_NO_FATAL_FAILURE(run_agent(1));

  const int id = enqueue(PROMPT, "memory.pdf");
  Json job;
  eventually([&] { return (job = job_view(id))["state"] == "succeeded"; }, 30);
  EXPECT_EQ(job["state"], "succeeded") << job.dump() << "\n" << agent_log();
  EXPECT_EQ(printed("memory.pdf"), 1u);
  EXPECT_THAT(agent_log(), HasSubstr("WARNING marrowfen_connect: The job journal "));
  EXPECT_THAT(agent_log(), HasSubstr("this agent keeps its jobs in memory only"));

  auto status = start_in(network->a, program.command({"status", "--json"}), agent_env(), dir.path(), "status");
  EXPECT_EQ(status->wait(60), 1) << status->err();
  const Json report = json::loads(lf_lines(status->out()));
  EXPECT_EQ(report["checks"]["journal"]["verdict"], "failed") << report.dump(2);
  EXPECT_EQ(report["checks"]["journal"]["on_disk"], false);
  EXPECT_THAT(report["checks"]["journal"]["summary"].get<std::string>(), HasSubstr("in memory only"));
  kill_agent();
}

}  // namespace
}  // namespace marrowfen::e2e
