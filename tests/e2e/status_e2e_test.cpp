// `marrowfen-connect status` as a person runs it, in network namespaces of the
// test's own (its discovery round broadcasts): the built program against the
// service and printer simulators, with the real credential vault, when all is
// well and when the vault lacks the token, the service refuses it, or no
// printer answers. Each case runs the plain and the --json form side by side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config_store.h"
#include "marrowfen/version.h"
#include "netns_harness.h"
#include "platform/json/json.h"
#include "platform/vault/vault.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What one run of `status` left behind.
struct StatusRun {
  int exit_status;
  std::string out, err;
};

class StatusEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_NETNS();
    MARROWFEN_REQUIRE_SYSTEM_VAULT();
    network = std::make_unique<marrowfen::testing::NetnsPair>(network_options());
    ASSERT_NO_FATAL_FAILURE(start_service_sim(network->a, dir.path(), service, service_url));
  }

  void TearDown() override {
    printer.reset();
    service.reset();
    network.reset();
  }

  std::map<std::string, std::string> agent_env() const {
    return {{"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "config").string()}};
  }

  void start_printer() {
    printer = start_in(network->b,
                       {MARROWFEN_PRINTER_SIM, "--name", "Label Desk", "--output", (dir / "printed").string()}, {},
                       dir.path(), "printer");
    ASSERT_TRUE(eventually([&] { return printer->out().find("udp listening") != std::string::npos; }, 10))
        << "printer simulator did not start: " << printer->err();
  }

  void pair_agent() {
    auto pair = start_in(network->a, {MARROWFEN_CONNECT, "pair", "--server", service_url, "--code", "DEMO-PAIR"},
                         agent_env(), dir.path(), "pair");
    ASSERT_EQ(pair->wait(30), 0) << pair->err();
  }

  // The agent's token as the service issued it (the one thing status never shows).
  std::string issued_token() {
    Json agents = json::loads(curl_in(network->a, quote(service_url + "/admin/agents")));
    return agents.at(0).at("token").get<std::string>();
  }

  // `status` and `status --json`, at the same time.
  std::pair<StatusRun, StatusRun> run_status() {
    auto text = start_in(network->a, {MARROWFEN_CONNECT, "status"}, agent_env(), dir.path(), "status");
    auto json = start_in(network->a, {MARROWFEN_CONNECT, "status", "--json"}, agent_env(), dir.path(), "status-json");
    StatusRun text_run{text->wait(60), text->out(), text->err()};
    StatusRun json_run{json->wait(60), json->out(), json->err()};
    return {text_run, json_run};
  }

  // Both forms: their exit status, the lines of the plain one and the verdicts
  // of the JSON one, and no token in either.
  void expect_report(const std::pair<StatusRun, StatusRun>& runs, int exit_status,
                     const std::vector<std::string>& lines, const std::vector<std::string>& verdicts,
                     const std::string& token) {
    const auto& [text, json] = runs;
    EXPECT_EQ(text.exit_status, exit_status) << text.out << text.err;
    EXPECT_EQ(json.exit_status, exit_status) << json.out << json.err;
    EXPECT_THAT(text.out, StartsWith("Marrowfen Connect " + std::string(VERSION) + " on Linux-")) << text.out;
    EXPECT_THAT(text.out, HasSubstr("\nConfiguration directory: " + (dir / "config").string() + "\n")) << text.out;
    for (const auto& line : lines) EXPECT_THAT(text.out, HasSubstr("\n" + line + "\n")) << text.out;

    Json report;
    ASSERT_NO_THROW(report = json::loads(json.out)) << json.out;
    EXPECT_EQ(report["version"], VERSION);
    EXPECT_EQ(report["config_dir"], (dir / "config").string());
    std::vector<std::string> seen;
    for (const auto& [name, check] : report["checks"].items()) seen.push_back(name + " " + check["verdict"].get<std::string>());
    EXPECT_EQ(seen, verdicts) << json.out;
    EXPECT_EQ(report["passed"], exit_status == 0);

    for (const auto* run : {&text, &json}) {
      EXPECT_THAT(run->out, Not(HasSubstr(token)));
      EXPECT_THAT(run->err, Not(HasSubstr(token)));
    }
  }

  std::string printer_line() const {
    return "ok       printers    1 printer heard in 6 s: Label Desk at http://" + network->b_ip + ":8100";
  }

  marrowfen::testing::TempDir dir;
  std::unique_ptr<marrowfen::testing::NetnsPair> network;
  std::unique_ptr<Child> service, printer;
  std::string service_url;
};

TEST_F(StatusEndToEnd, AllWell) {
  ASSERT_NO_FATAL_FAILURE(start_printer());
  ASSERT_NO_FATAL_FAILURE(pair_agent());
  const auto runs = run_status();
  expect_report(runs, 0,
                {"ok       enrolment   agent 1 of Demo Warehouse at " + service_url +
                     ", no account e-mail (paired with a code)",
                 "ok       credential  the credential vault holds the agent's token",
                 "ok       service     the service at " + service_url + " accepted a heartbeat with the agent's token",
                 printer_line(), "All checks passed."},
                {"enrolment ok", "credential ok", "service ok", "printers ok", "journal ok"}, issued_token());
  const Json report = json::loads(runs.second.out);
  EXPECT_EQ(report["checks"]["enrolment"]["server_url"], service_url);
  EXPECT_EQ(report["checks"]["enrolment"]["agent_id"], "1");
  const Json& printers = report["checks"]["printers"]["printers"];
  ASSERT_EQ(printers.size(), 1u) << runs.second.out;
  EXPECT_EQ(printers[0]["name"], "Label Desk");
  EXPECT_EQ(printers[0]["endpoint"], "http://" + network->b_ip + ":8100");
  // Each run sent the agent's own heartbeat.
  const Json heartbeats = json::loads(curl_in(network->a, quote(service_url + "/admin/heartbeats")));
  ASSERT_EQ(heartbeats.size(), 2u) << heartbeats.dump();
  EXPECT_EQ(heartbeats[0]["user_agent"], USER_AGENT);
  EXPECT_EQ(heartbeats[0]["body"]["version"], VERSION);
}

TEST_F(StatusEndToEnd, TheVaultLacksTheToken) {
  ASSERT_NO_FATAL_FAILURE(start_printer());
  ASSERT_NO_FATAL_FAILURE(pair_agent());
  const std::string token = issued_token();
  {
    marrowfen::testing::ScopedEnv config_dir("MARROWFEN_CONNECT_CONFIG_DIR", (dir / "config").string());
    vault::default_vault()->remove(config::SERVICE_NAME, config::AgentConfig::load().credential_key());
  }
  expect_report(run_status(), 1,
                {"FAILED   credential  the credential vault holds no token for this agent; enrol again with "
                 "marrowfen-connect login or pair",
                 "skipped  service     not checked: there is no token to send", printer_line(),
                 "Failed: credential. Not checked: service."},
                {"enrolment ok", "credential failed", "service skipped", "printers ok", "journal ok"}, token);
}

TEST_F(StatusEndToEnd, TheServiceRefusesTheToken) {
  ASSERT_NO_FATAL_FAILURE(start_printer());
  ASSERT_NO_FATAL_FAILURE(pair_agent());
  // Revoked as the desktop's sign-out does: the service answers 401 from then on.
  const std::string token = issued_token();
  const std::string revoked = curl_in(network->a, "--data-binary '' -H " + quote("Authorization: Bearer " + token) +
                                                      " " + quote(service_url + "/api/v1/agents/logout"));
  ASSERT_THAT(revoked, HasSubstr("\"ok\"")) << revoked;
  const auto runs = run_status();
  expect_report(runs, 1,
                {"FAILED   service     the service at " + service_url +
                     " refused the agent's token (HTTP 401); enrol again with marrowfen-connect login or pair",
                 printer_line(), "Failed: service."},
                {"enrolment ok", "credential ok", "service failed", "printers ok", "journal ok"}, token);
  EXPECT_EQ(json::loads(runs.second.out)["checks"]["service"]["http_status"], 401);
}

TEST_F(StatusEndToEnd, NoPrinterAnswers) {
  ASSERT_NO_FATAL_FAILURE(pair_agent());
  const auto runs = run_status();
  expect_report(runs, 1,
                {"FAILED   printers    no printer answered within 6 s; is a printer service running on this network?",
                 "Failed: printers."},
                {"enrolment ok", "credential ok", "service ok", "printers failed", "journal ok"}, issued_token());
  EXPECT_EQ(json::loads(runs.second.out)["checks"]["printers"]["printers"], Json::array());
}

}  // namespace
}  // namespace marrowfen::e2e
