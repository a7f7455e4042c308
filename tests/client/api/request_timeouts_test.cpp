// The time-out that the program itself gives each of its requests to the
// service: read back through the HTTP facility's test seam, from the calls as
// the agent, the desktop and the commands make them. The service holds a long
// poll for up to 30 s, so `next_job` must wait longer than that for its answer.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/sign_in.h"
#include "client/marrowfen_client.h"
#include "client/print_job.h"
#include "config/config_store.h"
#include "main/command_line.h"
#include "main/commands.h"
#include "support/test_exchange.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::client {
namespace {

using testing::TestExchange;

constexpr const char* SERVICE = "http://127.0.0.1:9";
constexpr const char* EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Given {
  double connect;
  double read;
  std::optional<double> total;
};

struct Case {
  const char* name;
  std::function<void()> call;
  const char* method;
  const char* path;
  Given timeout;
};

class RequestTimeouts : public ::testing::Test {
 protected:
  void SetUp() override {
    config.server_url = SERVICE;
    config.agent_id = "7";
    config.warehouse = "Main";
    config.save("agent-token");
  }

  testing::ScopedMemoryVault vault;
  testing::TempDir dir;
  testing::ScopedEnv config_env{"MARROWFEN_CONNECT_CONFIG_DIR", dir.path().string()};
  config::AgentConfig config;
};

TEST_F(RequestTimeouts, EachRequestIsGivenTheProgramsOwnTimeOut) {
  MarrowfenClient client(config);
  const std::vector<Case> cases = {
      {"heartbeat", [&] { client.heartbeat(); }, "POST", "/api/v1/agents/heartbeat", {15, 15, std::nullopt}},
      {"printers", [&] { client.report_printers({}); }, "PUT", "/api/v1/agents/printers", {15, 15, std::nullopt}},
      {"logout", [&] { client.revoke(); }, "POST", "/api/v1/agents/logout", {15, 15, std::nullopt}},
      {"next_job, the long poll", [&] { client.next_job(); }, "GET", "/api/v1/agents/jobs/next",
       {35, 35, std::nullopt}},
      {"status", [&] { client.status(Json(4), "printing", "Submitting to Desk"); }, "POST",
       "/api/v1/agents/jobs/4/status", {15, 15, std::nullopt}},
      {"download", [&] { client.download(read_job(Json{{"download_url", std::string(SERVICE) + "/files/4.pdf"}, {"sha256", EMPTY_SHA256}})); },
       "GET", "/files/4.pdf", {60, 60, 900}},
      {"sign-in",
       [&] {
         auth::LoginRequest login;
         login.server_url = SERVICE;
         login.email = "ops@marrowfen.example";
         login.password = "secret";
         login.computer_name = "Desk";
         auth::login_with_password(login);
       },
       "POST", "/api/v1/agents/login", {20, 20, 60}},
      {"pairing",
       [&] {
         cli::Options options;
         options.command = "pair";
         options.server = SERVICE;
         options.code = "PAIR-1";
         options.name = "Desk";
         cli::pair(options);
       },
       "POST", "/api/v1/agents/pair", {20, 20, 60}},
  };
  // Every answer succeeds; sign-in and pairing get what they store.
  TestExchange exchange([](const http::Request& request) {
    if (request.url.find("/files/") != std::string::npos) return TestExchange::answer(200, "", "application/pdf");
    return TestExchange::answer(200, R"({"token": "t-2", "agent_id": 8, "warehouse": "Main", "warehouse_id": 1})");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = exchange.requests().size();
    c.call();
    const auto requests = exchange.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testing::ExchangedRequest& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, std::string(SERVICE) + c.path);
    EXPECT_EQ(r.timeout.connect, c.timeout.connect);
    EXPECT_EQ(r.timeout.read, c.timeout.read);
    EXPECT_EQ(r.timeout.total, c.timeout.total);
  }
}

}  // namespace
}  // namespace marrowfen::client
