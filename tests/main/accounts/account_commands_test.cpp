// `login` and `pair` run as the built program against the service simulator,
// with the real credential vault: the password read without a terminal and
// through a pseudo-terminal, the printed results, config.json byte for byte and
// the token in the vault.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "marrowfen/version.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/sysinfo/sysinfo.h"
#include "service_sim.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* PASSWORD = "marrowfen-demo";

std::string config_json(const std::string& server, const std::string& agent_id, const std::string& warehouse,
                        const std::string& warehouse_id, const std::string& email, const std::string& role) {
  return "{\n  \"server_url\": \"" + server + "\",\n  \"agent_id\": \"" + agent_id + "\",\n  \"warehouse\": \"" +
         warehouse + "\",\n  \"warehouse_id\": \"" + warehouse_id + "\",\n  \"account_email\": \"" + email +
         "\",\n  \"role\": \"" + role + "\"\n}";
}

class AccountCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_SYSTEM_VAULT();
    sim::SimOptions options = sim::demo_options();
    options.port = 0;
    options.log_requests = false;
    service = std::make_unique<sim::ServiceSim>(options);
    service->start();
  }
  void TearDown() override {
    // Leave nothing behind in the vault.
    for (const auto& agent : service ? service->agents() : sim::SimJson::array()) {
      try {
        vault::make_system_vault()->remove(config::SERVICE_NAME,
                                           server() + "|" + std::to_string(agent["agent_id"].get<int>()));
      } catch (const vault::VaultError&) {
      }
    }
  }

  std::string server() const { return service->url(); }
  std::filesystem::path config_file() const { return dir / "config" / "config.json"; }
  bool stored() const { return std::filesystem::exists(config_file()); }

  // The program in a session of its own: no controlling terminal.
  testing::ProcessResult run(std::vector<std::string> args, std::string input = "") const {
    testing::ProcessOptions options;
    options.args = {"setsid", "-w", MARROWFEN_CONNECT_PATH};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "config").string()}};
    options.stdin_text = input;
    return testing::run_process(options);
  }

  // The token the simulator issued to the n-th enrolled agent (counting from 1).
  std::string issued_token(int agent) const { return service->agents().at(agent - 1)["token"].get<std::string>(); }

  // The entry as another client of the vault reads it. Asked again while empty:
  // a vault that fails single sessions (KWallet's daemon) makes secret-tool
  // print nothing now and then.
  std::string vault_entry(const std::string& account) const {
    testing::ProcessOptions options;
    options.args = {"secret-tool", "lookup", "service", config::SERVICE_NAME, "account", account};
    std::string secret;
    for (int attempt = 0; attempt < 3 && secret.empty(); ++attempt) secret = testing::run_process(options).stdout_text;
    return secret;
  }

  sim::SimJson requests_to(const std::string& path) const {
    sim::SimJson found = sim::SimJson::array();
    for (const auto& r : service->requests())
      if (r["path"] == path) found.push_back(r);
    return found;
  }

  testing::TempDir dir;
  std::unique_ptr<sim::ServiceSim> service;
};

TEST_F(AccountCommandsTest, LoginWithoutTerminalStoresTheAgent) {
  auto result = run({"--verbose", "login", "--server", server() + "/", "--email", " Demo@Marrowfen.Example ",
                     "--name", "Desk 7"},
                    std::string(PASSWORD) + "\n");
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "Connected to Demo Warehouse as demo@marrowfen.example.\n");
  EXPECT_THAT(result.stderr_text, HasSubstr("Warning: Password input may be echoed."));
  EXPECT_THAT(result.stderr_text, HasSubstr("Password: "));

  EXPECT_EQ(testing::read_file(config_file()),
            config_json(server(), "1", "Demo Warehouse", "1", "demo@marrowfen.example", "admin"));
  const std::string token = issued_token(1);
  EXPECT_EQ(vault_entry(server() + "|1"), token);
  EXPECT_THAT(result.stderr_text + result.stdout_text, Not(HasSubstr(token)));

  auto logins = requests_to("/api/v1/agents/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["body"]["email"], "demo@marrowfen.example");
  EXPECT_EQ(logins[0]["body"]["password"], PASSWORD);
  EXPECT_EQ(logins[0]["body"]["name"], "Desk 7");
  EXPECT_EQ(logins[0]["user_agent"], USER_AGENT);
  EXPECT_TRUE(logins[0]["authorization"].is_null());
}

TEST_F(AccountCommandsTest, LoginListsTheWarehousesThenBindsToTheChosenOne) {
  auto listed = run({"login", "--server", server(), "--email", "multi@marrowfen.example"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(listed.exit_status, 1);
  EXPECT_EQ(listed.stdout_text,
            "This account belongs to more than one warehouse:\n"
            "  1  Demo Warehouse (admin)\n"
            "  2  North Dock (operator)\n");
  EXPECT_THAT(listed.stderr_text, HasSubstr("Run login again with --warehouse-id and one of the IDs above."));
  EXPECT_FALSE(stored());

  auto chosen = run({"login", "--server", server(), "--email", "multi@marrowfen.example", "--warehouse-id", "2"},
                    std::string(PASSWORD) + "\n");
  ASSERT_EQ(chosen.exit_status, 0) << chosen.stderr_text;
  EXPECT_EQ(chosen.stdout_text, "Connected to North Dock as multi@marrowfen.example.\n");
  EXPECT_EQ(testing::read_file(config_file()),
            config_json(server(), "1", "North Dock", "2", "multi@marrowfen.example", "operator"));
  EXPECT_EQ(vault_entry(server() + "|1"), issued_token(1));
}

TEST_F(AccountCommandsTest, WarehouseListsAsTheServiceSendsThem) {
  testing::LoopbackServer odd([](httplib::Server& s) {
    auto answer = [&s](const std::string& prefix, std::string warehouses) {
      s.Post(prefix + "/api/v1/agents/login", [warehouses](const httplib::Request&, httplib::Response& r) {
        r.status = 409;
        r.set_content(R"({"requires_warehouse": true, "warehouses": )" + warehouses + "}", "application/json");
      });
    };
    answer("/empty", "[]");
    answer("/no-role", R"([{"id": 1, "name": "A", "role": "admin"}, {"id": 2, "name": "B"}, {"id": 3}])");
    answer("/not-object", R"([{"id": "x-1", "name": "A", "role": 5}, "B"])");
  });
  const std::string heading = "This account belongs to more than one warehouse:\n";
  struct Case {
    std::string path;
    std::string printed;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"/empty", heading, "Run login again with --warehouse-id and one of the IDs above."},
      {"/no-role", heading + "  1  A (admin)\n", "'role'"},
      {"/not-object", heading + "  x-1  A (5)\n", "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = run({"login", "--server", odd.url() + c.path, "--email", "a@b.example"}, "pw\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.stdout_text, c.printed);
    EXPECT_THAT(result.stderr_text, HasSubstr(c.failure));
    EXPECT_FALSE(stored());
  }
}

TEST_F(AccountCommandsTest, LoginAsksForThePasswordBeforeAnythingElseAndStoresNothingOnFailure) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"login", "--server", "ftp://127.0.0.1", "--email", "demo@marrowfen.example"}, "pw\n",
       "Enter a valid Marrowfen server URL."},
      {{"login", "--server", "http://192.0.2.1", "--email", "demo@marrowfen.example"}, "pw\n",
       "Marrowfen Connect requires HTTPS except for localhost development."},
      {{"login", "--server", server(), "--email="}, "pw\n", "Enter both your email and password."},
      {{"login", "--server", server(), "--email", "demo@marrowfen.example"}, "wrong\n", "Invalid email or password."},
      {{"login", "--server", server(), "--email", "demo@marrowfen.example"}, "", ""},  // end of input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.input);
    auto result = run(c.args, c.input);
    EXPECT_EQ(result.exit_status, 1) << result.stderr_text;
    const auto prompt = result.stderr_text.find("Password: ");
    ASSERT_NE(prompt, std::string::npos) << result.stderr_text;
    if (!c.message.empty()) {
      EXPECT_GT(result.stderr_text.find(c.message), prompt) << result.stderr_text;
    }
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_FALSE(stored());
  }
  EXPECT_EQ(requests_to("/api/v1/agents/login").size(), 1u);  // the wrong password only
}

TEST_F(AccountCommandsTest, PairStoresTheAgentWithoutTheProgramsUserAgent) {
  ::umask(022);  // the usual one, which would let everybody read the files
  auto result = run({"--verbose", "pair", "--server", server() + "//", "--code", "DEMO-PAIR", "--name", "Dock PC"});
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "Paired with Demo Warehouse as agent 1.\n");
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("Password")));
  EXPECT_EQ(testing::read_file(config_file()), config_json(server(), "1", "Demo Warehouse", "", "", ""));
  // Which account and service this computer serves is the user's own business.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(config_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string token = issued_token(1);
  EXPECT_EQ(vault_entry(server() + "|1"), token);
  EXPECT_THAT(result.stderr_text + result.stdout_text, Not(HasSubstr(token)));

  auto pairs = requests_to("/api/v1/agents/pair");
  ASSERT_EQ(pairs.size(), 1u);
  sim::SimJson body = {{"code", "DEMO-PAIR"}, {"name", "Dock PC"}, {"platform", sysinfo::os_name()},
                       {"version", VERSION}};
  EXPECT_EQ(pairs[0]["body"], body);
  EXPECT_EQ(pairs[0]["user_agent"], std::string(HTTP_PRODUCT) + " " + http::default_user_agent());  // the facility's, not the program's USER_AGENT
  EXPECT_TRUE(pairs[0]["authorization"].is_null());

  // Without --name the host name goes out.
  ASSERT_EQ(run({"pair", "--server", server(), "--code", "DEMO-PAIR"}).exit_status, 0);
  EXPECT_EQ(requests_to("/api/v1/agents/pair").at(1)["body"]["name"], sysinfo::host_name());
}

TEST_F(AccountCommandsTest, PairFailuresStoreNothing) {
  testing::LoopbackServer odd([](httplib::Server& s) {
    s.Post("/not-object/api/v1/agents/pair",
           [](const httplib::Request&, httplib::Response& r) { r.set_content("[1]", "application/json"); });
    s.Post("/no-token/api/v1/agents/pair", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"agent_id": 17, "warehouse": "W"})", "application/json");
    });
    s.Post("/html/api/v1/agents/pair",
           [](const httplib::Request&, httplib::Response& r) { r.set_content("<html></html>", "text/html"); });
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {server(), "NO-SUCH-CODE"},                       // 404
      {server().substr(std::strlen("http://")), "DEMO-PAIR"},  // no scheme
      {odd.url() + "/not-object", "C"},
      {odd.url() + "/no-token", "C"},
      {odd.url() + "/html", "C"},
  };
  for (const auto& [address, code] : cases) {
    SCOPED_TRACE(address);
    auto result = run({"pair", "--server", address, "--code", code});
    EXPECT_EQ(result.exit_status, 1) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_FALSE(stored());
  }
}

// The token comes back over the pairing address: plain http is refused for any
// host but this machine, before anything is sent (127.0.0.2 is loopback, but not
// one of the names the rule accepts).
TEST_F(AccountCommandsTest, PairRefusesPlainHttpToAnotherHost) {
  const std::string port = server().substr(server().rfind(':'));
  auto result = run({"pair", "--server", "http://127.0.0.2" + port, "--code", "DEMO-PAIR"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.stderr_text.find("Marrowfen Connect requires HTTPS except for localhost development."),
            std::string::npos)
      << result.stderr_text;
  EXPECT_TRUE(requests_to("/api/v1/agents/pair").empty());
  EXPECT_FALSE(stored());
}

// An address that the HTTPS rule cannot split may still name a remote host to
// the request's own parser: "[::1]" before the "@" is user information there, so
// the code would go out in the clear to 127.0.0.2. It is refused as invalid.
TEST_F(AccountCommandsTest, PairRefusesAnAddressTheHttpsRuleCannotJudge) {
  sim::SimOptions options = sim::demo_options();
  options.host = "127.0.0.2";
  options.port = 0;
  options.log_requests = false;
  sim::ServiceSim remote(options);
  remote.start();
  const std::string host_and_port = remote.url().substr(std::strlen("http://"));
  for (const std::string& address : {"http://[::1]@" + host_and_port, "http://[x@" + host_and_port}) {
    SCOPED_TRACE(address);
    auto result = run({"pair", "--server", address, "--code", "DEMO-PAIR"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.stderr_text, HasSubstr("Enter a valid Marrowfen server URL."));
    EXPECT_FALSE(stored());
  }
  EXPECT_TRUE(remote.requests().empty());
}

// A sign-in answered by a redirect that would post the password again elsewhere
// fails with the reason; the other origin never sees the password.
TEST_F(AccountCommandsTest, LoginRefusesARedirectThatWouldSendThePasswordElsewhere) {
  const std::string elsewhere = server() + "/api/v1/agents/login";  // another port
  testing::LoopbackServer front([&](httplib::Server& s) {
    s.Post("/api/v1/agents/login", [&](const httplib::Request&, httplib::Response& r) {
      r.status = 307;
      r.set_header("Location", elsewhere);
    });
  });
  auto result = run({"login", "--server", front.url(), "--email", "demo@marrowfen.example"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.stderr_text, HasSubstr("would send the request body to another origin"));
  EXPECT_EQ(front.requests().size(), 1u);
  EXPECT_TRUE(requests_to("/api/v1/agents/login").empty());
  EXPECT_FALSE(stored());
}

// A run of `login` on a pseudo-terminal: what the terminal showed and how the
// program ended.
struct TerminalRun {
  std::string screen;
  int exit_status = -1;
  bool echo_restored = false;
};

// `keys` are typed at the prompt, each string by a write of its own, then
// `signal_at_prompt` (if not 0) is sent to the program.
TerminalRun login_on_terminal(const std::filesystem::path& config_dir, const std::string& server,
                              const std::vector<std::string>& keys, int signal_at_prompt = 0) {
  std::vector<std::string> args = {MARROWFEN_CONNECT_PATH, "login", "--server", server, "--email",
                                   "demo@marrowfen.example"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string dir_setting = "MARROWFEN_CONNECT_CONFIG_DIR=" + config_dir.string();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "MARROWFEN_CONNECT_CONFIG_DIR=", 29) != 0) envp.push_back(*e);
  }
  envp.push_back(dir_setting.data());
  envp.push_back(nullptr);

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  TerminalRun run;
  if (pid < 0) return run;
  bool typed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    run.screen.append(buffer, static_cast<size_t>(n));
    if (!typed && run.screen.find("Password: ") != std::string::npos) {
      typed = true;
      bool written = true;
      for (const std::string& key : keys) written = written && ::write(master, key.data(), key.size()) >= 0;
      if (!written) break;
      if (signal_at_prompt != 0) ::kill(pid, signal_at_prompt);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  termios settings{};
  run.echo_restored = ::tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO);
  ::close(master);
  return run;
}

TEST_F(AccountCommandsTest, LoginOnATerminalDoesNotEchoThePassword) {
  TerminalRun run = login_on_terminal(dir / "config", server(), {std::string(PASSWORD) + "\n"});
  EXPECT_EQ(run.exit_status, 0) << run.screen;
  EXPECT_THAT(run.screen, Not(HasSubstr(PASSWORD)));
  EXPECT_THAT(run.screen, Not(HasSubstr("may be echoed")));
  // The prompt, the line end written after the entry, then the result.
  EXPECT_THAT(run.screen, HasSubstr("Password: \r\nConnected to Demo Warehouse as demo@marrowfen.example.\r\n"));
  EXPECT_TRUE(run.echo_restored);
  EXPECT_EQ(vault_entry(server() + "|1"), issued_token(1));
}

TEST_F(AccountCommandsTest, CtrlCAtThePasswordPromptEndsQuietlyAndStoresNothing) {
  TerminalRun run = login_on_terminal(dir / "config", server(), {"half\x03"});
  EXPECT_EQ(run.exit_status, 0) << run.screen;
  EXPECT_TRUE(run.echo_restored);
  EXPECT_FALSE(stored());
  EXPECT_TRUE(service->requests().empty());
}

// However the prompt ends, the shell gets its echo back: a second Ctrl-C (which
// ends the process at once), Ctrl-\, a hang-up or a termination request.
TEST_F(AccountCommandsTest, EveryWayOutOfThePasswordPromptRestoresTheTerminal) {
  const struct {
    const char* name;
    std::vector<std::string> keys;
    int signal;
  } cases[] = {
      {"Ctrl-C twice", {"half\x03", "\x03"}, 0},
      {"Ctrl-\\", {"half\x1c"}, 0},
      {"SIGTERM", {"half"}, SIGTERM},
      {"SIGHUP", {"half"}, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun run = login_on_terminal(dir / "config", server(), c.keys, c.signal);
    EXPECT_TRUE(run.echo_restored) << run.screen;
    EXPECT_FALSE(stored());
  }
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace marrowfen::cli
