// Sign-in against a loopback server: what is sent, how each answer is judged,
// and what is stored.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auth/sign_in.h"
#include "config/config_store.h"
#include "marrowfen/version.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/vault/vault.h"
#include "support/loopback_server.h"
#include "support/tcp.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::auth {
namespace {

using testing::LoopbackServer;

// Runs `login_with_password` against a local server that gives one scripted answer per test or
// case. The tests read the recorded request for what was sent, then the returned config or the
// thrown exception for how the answer was judged, and finally the config file and the vault for
// what was kept. The fixture points both stores at temporary places, so state carries over between
// the cases of one test but not between tests. Failures come in distinct types: login errors, a
// request for a warehouse choice, transport failures and vault failures.
constexpr const char* INCOMPLETE = "Marrowfen returned an incomplete login response.";
constexpr const char* UNABLE = "Unable to sign in.";
constexpr const char* NO_API =
    "This Marrowfen server does not have the Connect login API. Deploy the latest Marrowfen server version and "
    "try again.";
const std::string SUCCESS =
    R"({"token": "t-1", "agent_id": 17, "warehouse": "Main", "warehouse_id": 3, "role": "operator"})";

// Both lambdas capture by value because the handler runs when a request arrives, after this
// function's parameters are gone.
std::function<void(httplib::Server&)> login_answers(int status, std::string body, std::string type) {
  return [=](httplib::Server& server) {
    server.Post("/api/v1/agents/login", [=](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, type);
    });
  };
}

class SignInTest : public ::testing::Test {
 protected:
  // The slash added to the URL must be dropped by the sign-in: the stored config is later compared
  // with `server.url()` as it stands. `warehouse_id` is left unset.
  LoginRequest request_to(const LoopbackServer& server) {
    LoginRequest request;
    request.server_url = server.url() + "/";
    request.email = "ops@marrowfen.example";
    request.password = "secret";
    request.computer_name = "Desk PC";
    return request;
  }
  // Looks at the file only, so it says nothing about whether a token reached the vault.
  bool config_stored() const { return std::filesystem::exists(dir / "config.json"); }

  testing::ScopedMemoryVault vault;
  testing::TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order, and this one reads the
  // directory's path.
  testing::ScopedEnv config_env{"MARROWFEN_CONNECT_CONFIG_DIR", dir.path().string()};
};

TEST_F(SignInTest, SendsTheRequestAndStoresTheAnswer) {
  LoopbackServer server(login_answers(
      200, R"({"token": "tok-9", "agent_id": "a-1", "warehouse": "N\u00f8rd", "warehouse_id": "w1", "email": "Boss@Example.com", "role": "admin", "extra": 1})",
      "application/json"));
  LoginRequest request = request_to(server);
  // Blanks around the address go and letters are lowered beyond ASCII too: the bytes c3 89 (É) are
  // expected as c3 a9 (é). A hex escape runs on through any hex digits after it; here the M ends
  // it.
  request.email = "  \xc3\x89MILE.Dupont@Example.COM \t";  // "ÉMILE..."
  request.password = "  pass word  ";
  request.warehouse_id = "12";

  config::AgentConfig config = login_with_password(request);

  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  // The comparison below is made on serialised text, so the layout and key order that `dumps`
  // produces count as well as the values.
  Json body = Json::object();
  body["email"] = "\xc3\xa9mile.dupont@example.com";
  body["password"] = "  pass word  ";
  body["warehouse_id"] = "12";
  body["name"] = "Desk PC";
  body["platform"] = sysinfo::os_name();
  body["version"] = VERSION;
  EXPECT_EQ(received[0].body, json::dumps(body));
  EXPECT_EQ(received[0].header("User-Agent"), USER_AGENT);
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(received[0].has_header("Authorization"));

  // The email is the one in the answer with its capitals kept, not the typed one, and the JSON
  // escape in the warehouse name has become UTF-8.
  const config::AgentConfig expected{server.url(), "a-1", "N\xc3\xb8rd", "w1", "Boss@Example.com", "admin"};
  EXPECT_EQ(config, expected);
  // Reading the config back shows that it was saved, not just returned. The token is no part of it
  // and is looked up separately under the config's credential key.
  EXPECT_EQ(config::AgentConfig::load(), expected);
  EXPECT_EQ(vault->fetch(config::SERVICE_NAME, expected.credential_key()), "tok-9");
}

TEST_F(SignInTest, HostNameStandsInForAnEmptyComputerNameAndTypedEmailForAMissingOne) {
  LoopbackServer server(login_answers(200, SUCCESS, "application/json"));
  LoginRequest request = request_to(server);
  request.email = " Ops@Marrowfen.Example ";
  request.computer_name = "";
  // `SUCCESS` has no email, so the typed one is stored, trimmed and lowered. Its numeric ids 17
  // and 3 become strings.
  config::AgentConfig config = login_with_password(request);
  Json sent = json::loads(server.requests().at(0).body);
  EXPECT_EQ(sent["name"], sysinfo::host_name());
  // An unset warehouse is sent as an empty string, not left out.
  EXPECT_EQ(sent["warehouse_id"], "");
  EXPECT_EQ(config.account_email, "ops@marrowfen.example");
  EXPECT_EQ(config.agent_id, "17");
  EXPECT_EQ(config.warehouse_id, "3");
  EXPECT_EQ(config.role, "operator");
}

struct AnswerCase {
  int status;
  std::string body;
  std::string type;
  std::string message;                  // empty: success
  // Empty for an incomplete answer even though the server replied with 200. Not compared when the
  // sign-in succeeds.
  std::optional<int> status_code;
  bool warehouses_required = false;
  std::vector<Warehouse> warehouses = {};
};

TEST_F(SignInTest, AnswersAreJudgedInOrder) {
  const std::string two = R"([{"id": 1, "name": "A", "role": "admin"}, {"id": "b", "name": "B", "role": "x"}])";
  // The numeric id 1 is read as the string "1".
  const std::vector<Warehouse> two_read = {{true, "1", "A", "admin"}, {true, "b", "B", "x"}};
  // A 404 means a missing API only when its body is not JSON; `{"error": "Gone"}` shows its own
  // text. `requires_warehouse` counts only with 409: with 400 the error text wins, and with 200
  // the answer is merely incomplete. A null `agent_id` passes, while an absent `warehouse_id` does
  // not.
  const std::vector<AnswerCase> cases = {
      {404, "Not Found", "text/plain", NO_API, 404},
      {404, R"({"error": "Gone"})", "application/json", "Gone", 404},
      {404, "{}", "application/json", UNABLE, 404},
      {502, "<html><body>Bad Gateway</body></html>", "text/html", "Marrowfen returned an invalid response (HTTP 502).",
       502},
      {200, "<html></html>", "text/html", "Marrowfen returned an invalid response (HTTP 200).", 200},
      {200, "", "application/json", "Marrowfen returned an invalid response (HTTP 200).", 200},
      {200, "[1, 2]", "application/json", "Marrowfen returned an invalid response (HTTP 200).", 200},
      {401, R"({"error": "Wrong password."})", "application/json", "Wrong password.", 401},
      {401, R"({"error": ""})", "application/json", UNABLE, 401},
      {401, R"({"error": 17})", "application/json", "17", 401},
      {500, "{}", "application/json", UNABLE, 500},
      {409, R"({"requires_warehouse": true})", "application/json", "Choose a warehouse.", 409, true},
      {409, R"({"requires_warehouse": 1, "warehouses": )" + two + "}", "application/json",
       "Choose a warehouse.", 409, true, two_read},
      {409, R"({"requires_warehouse": false, "error": "Conflict"})", "application/json", "Conflict", 409},
      {409, R"({"warehouses": [1]})", "application/json", UNABLE, 409},
      {400, R"({"requires_warehouse": true, "error": "Bad"})", "application/json", "Bad", 400},
      {200, R"({"requires_warehouse": true, "warehouses": []})", "application/json", INCOMPLETE, std::nullopt},
      {200, R"({"token": "t", "agent_id": 1, "warehouse": "W"})", "application/json", INCOMPLETE, std::nullopt},
      {201, R"({"token": "t", "agent_id": null, "warehouse": "W", "warehouse_id": 2})", "application/json", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // A file left by an earlier successful case would make the checks that nothing was stored
    // fail. Removing a file that is not there is no error.
    std::filesystem::remove(dir / "config.json");
    LoopbackServer server(login_answers(c.status, c.body, c.type));
    try {
      config::AgentConfig config = login_with_password(request_to(server));
      // Reached only when nothing was thrown, so a case that expects a message fails here.
      EXPECT_EQ(c.message, "") << "signed in";
      EXPECT_TRUE(config_stored());
    } catch (const WarehouseSelectionRequired& e) {
      EXPECT_TRUE(c.warehouses_required);
      EXPECT_STREQ(e.what(), c.message.c_str());
      EXPECT_EQ(e.status_code(), 409);
      EXPECT_EQ(e.warehouses(), c.warehouses);
      EXPECT_FALSE(config_stored());
    } catch (const ConnectLoginError& e) {
      // A 409 whose `requires_warehouse` is false or absent ends up here, as an ordinary login
      // error.
      EXPECT_FALSE(c.warehouses_required);
      EXPECT_STREQ(e.what(), c.message.c_str());
      EXPECT_EQ(e.status_code(), c.status_code);
      EXPECT_FALSE(config_stored());
    }
  }
}

TEST_F(SignInTest, AddressAndCredentialsAreCheckedBeforeAnyRequest) {
  LoopbackServer server(login_answers(200, SUCCESS, "application/json"));
  struct Case {
    std::string server;
    std::string email;
    std::string password;
    std::string message;
  };
  // The first case also lacks email and password, yet expects the address message, which fixes the
  // order of the checks.
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1", "", "", "Enter a valid Marrowfen server URL."},  // the address first
      {"http://10.0.0.1", "a@b", "pw", "Marrowfen Connect requires HTTPS except for localhost development."},
      {server.url(), "", "pw", "Enter both your email and password."},
      {server.url(), " \t ", "pw", "Enter both your email and password."},
      {server.url(), "a@b", "", "Enter both your email and password."},
  };
  for (const auto& c : cases) {
    LoginRequest request;
    request.server_url = c.server;
    request.email = c.email;
    request.password = c.password;
    try {
      login_with_password(request);
      ADD_FAILURE() << "signed in";
    } catch (const ConnectLoginError& e) {
      EXPECT_EQ(e.what(), c.message);
      // No status, since no answer was ever received.
      EXPECT_EQ(e.status_code(), std::nullopt);
    }
  }
  // Must come before the sign-in with blanks, which adds the one request counted at the end.
  EXPECT_TRUE(server.requests().empty());

  // A password of blanks is a password.
  LoginRequest blanks = request_to(server);
  blanks.password = "   ";
  EXPECT_NO_THROW(login_with_password(blanks));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SignInTest, RequestFailuresPassUnchanged) {
  // A port that was just free: the connection is refused.
  const testing::tcp::Socket probe = testing::tcp::listen_on_loopback(1);
  // The port has to be read while the socket is still open.
  const int port = testing::tcp::local_port(probe);
  testing::tcp::close(probe);

  LoginRequest request;
  request.server_url = "http://127.0.0.1:" + std::to_string(port);
  request.email = "a@b";
  request.password = "pw";
  // Only `RequestFailure` is caught: a failure rewrapped as a login error would escape and fail
  // the test.
  try {
    login_with_password(request);
    ADD_FAILURE() << "signed in";
  } catch (const http::RequestFailure& failure) {
    EXPECT_TRUE(failure.is_transport_failure());
  }
  EXPECT_FALSE(config_stored());
}

TEST_F(SignInTest, ARefusedTokenLeavesTheFileWrittenAndRaisesTheVaultFailure) {
  LoopbackServer server(login_answers(200, SUCCESS, "application/json"));
  // The config file is expected even though the vault refuses the token, so a file on disk does
  // not by itself mean that a token was stored.
  vault->set_fail(true);
  EXPECT_THROW(login_with_password(request_to(server)), vault::VaultError);
  EXPECT_TRUE(config_stored());
}

}  // namespace
}  // namespace marrowfen::auth
