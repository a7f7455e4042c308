// The built marrowfen-connect at a site with two printer services, one
// answering discovery at once and one 300 ms later: a job queued before the
// start for the later one is printed there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netns_harness.h"
#include "platform/json/json.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::e2e {
namespace {

using ::testing::HasSubstr;

struct PrinterSim {
  std::string name;
  int http_port;
  const char* answer_delay;
  std::unique_ptr<Child> process;
  std::string endpoint;
};

class StartWaitEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_NETNS();
    MARROWFEN_REQUIRE_SYSTEM_VAULT();
    network = std::make_unique<marrowfen::testing::NetnsPair>(network_options());
  }

  void TearDown() override {
    agent.reset();
    printers.clear();
    service.reset();
    network.reset();
  }

  std::map<std::string, std::string> agent_env() const {
    return {{"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "config").string()}};
  }

  void start_service() {
    ASSERT_NO_FATAL_FAILURE(start_service_sim(network->a, dir.path(), service, service_url));
  }

  // Both on the printers' side, sharing the discovery port.
  void start_printer(PrinterSim printer) {
    const std::string label = "printer-" + std::to_string(printer.http_port);
    printer.process = start_in(network->b,
                               {MARROWFEN_PRINTER_SIM, "--name", printer.name, "--hostname", "bench", "--http-port",
                                std::to_string(printer.http_port), "--answer-delay", printer.answer_delay,
                                "--share-udp-port", "--output", (dir / label).string()},
                               {}, dir.path(), label);
    ASSERT_TRUE(eventually([&] { return printer.process->out().find("http listening") != std::string::npos; }, 10))
        << "printer simulator did not start: " << printer.process->err();
    printer.endpoint = "http://" + network->b_ip + ":" + std::to_string(printer.http_port);
    printers.push_back(std::move(printer));
  }

  marrowfen::testing::TempDir dir;
  std::unique_ptr<marrowfen::testing::NetnsPair> network;
  std::unique_ptr<Child> service, agent;
  std::vector<PrinterSim> printers;
  std::string service_url;
};

TEST_F(StartWaitEndToEnd, JobQueuedForThePrinterAnsweringSecondIsPrintedThere) {
  const std::string pdf = "%PDF-1.4\n% queued before the start\n%%EOF\n";
  marrowfen::testing::write_file(dir / "label.pdf", pdf);
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_NO_FATAL_FAILURE(start_printer({"Front Desk", 8100, "0", nullptr, ""}));
  ASSERT_NO_FATAL_FAILURE(start_printer({"Back Desk", 8101, "0.3", nullptr, ""}));

  auto pair = start_in(network->a,
                       {MARROWFEN_CONNECT, "pair", "--server", service_url, "--code", "DEMO-PAIR", "--name", "bench"},
                       agent_env(), dir.path(), "pair");
  ASSERT_EQ(pair->wait(30), 0) << pair->err();

  const std::string back_key = printers[1].endpoint + "|Back Desk";
  Json queued = json::loads(curl_in(network->a, "-X POST --data-binary @" + quote((dir / "label.pdf").string()) +
                                      " --url-query " + quote("printer_key=" + back_key) + " " +
                                      quote(service_url + "/admin/jobs")));
  const std::string id = std::to_string(queued["id"].get<int>());

  agent = start_in(network->a, {MARROWFEN_CONNECT, "run"}, agent_env(), dir.path(), "agent");
  Json job;
  eventually(
      [&] {
        job = json::loads(curl_in(network->a, quote(service_url + "/admin/jobs/" + id)));
        return job["state"] == "succeeded" || job["state"] == "failed" || job["state"] == "unknown";
      },
      30);
  EXPECT_EQ(job["state"], "succeeded") << job.dump() << "\n" << agent->err();
  EXPECT_EQ(read_text(dir / "printer-8101" / "job-0001-label.pdf"), pdf);
  EXPECT_FALSE(fs::exists(dir / "printer-8100" / "job-0001-label.pdf"));
  EXPECT_THAT(agent->err(), HasSubstr("Submitting print job " + id + " to Back Desk at " + printers[1].endpoint + "."));

  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(15), 0) << agent->err();
}

}  // namespace
}  // namespace marrowfen::e2e
