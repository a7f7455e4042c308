// The agent as the system service, with the test playing its service manager:
// the built program without the desktop started as `service run` with the
// directories systemd would hand over (config.json and the token among its
// credentials, the token sealed by systemd-creds and opened again as the
// unit's LoadCredentialEncrypted= does), a notification socket the test
// listens on, and a watchdog. In network namespaces of the test's own, against
// the simulators: ready once discovery runs, the watchdog fed, the status
// snapshot for local users, a label printed, and the unit's stop signal while
// the printer holds a PDF.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "netns_harness.h"
#include "platform/json/json.h"
#include "support/requirement.h"
#include "support/test_support.h"

namespace marrowfen::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What `systemctl stop` sends: the unit keeps systemd's default KillSignal=.
constexpr int STOP_SIGNAL = SIGTERM;
constexpr const char* CREDENTIAL = "marrowfen-connect.token";

// The service manager's end of the notification socket, read all along on a
// thread of its own as the manager does: a sender whose messages nobody reads
// would wait.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : _path(path.string()) {
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, _path.c_str(), sizeof address.sun_path - 1);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind " << _path;
    timeval wait{0, 50'000};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    _reader = std::thread([this] {
      while (!_done.load()) {
        char buffer[4096];
        const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
        if (got <= 0) continue;
        std::lock_guard lock(_mutex);
        _messages.emplace_back(buffer, static_cast<std::size_t>(got));
      }
    });
  }
  ~NotifySocket() {
    _done.store(true);
    _reader.join();
    ::close(_fd);
  }
  const std::string& path() const { return _path; }

  // Whether a message starting with `prefix` came within `seconds`.
  bool wait_for(const std::string& prefix, double seconds) {
    return eventually(
        [&] {
          for (const auto& message : messages())
            if (message.rfind(prefix, 0) == 0) return true;
          return false;
        },
        seconds);
  }
  std::size_t count(const std::string& message) const {
    const auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(_mutex);
    return _messages;
  }

 private:
  std::string _path;
  int _fd = -1;
  mutable std::mutex _mutex;
  std::vector<std::string> _messages;
  std::atomic<bool> _done{false};
  std::thread _reader;
};

class ServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_NETNS();
    MARROWFEN_REQUIRE_OR_SKIP(::access("/usr/bin/systemd-creds", X_OK) == 0 ? "" : "systemd-creds is missing",
                              std::getenv("MARROWFEN_REQUIRE_NAMESPACES") != nullptr, "", "");
    network = std::make_unique<marrowfen::testing::NetnsPair>(network_options());
    fs::create_directories(dir / "credentials");
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "state");
    ASSERT_NO_FATAL_FAILURE(start_service_sim(network->a, dir.path(), service, service_url, {"--hold", "2"}));
  }

  void TearDown() override {
    agent.reset();
    for (auto& printer : printers) printer.reset();
    service.reset();
    network.reset();
  }

  void start_printer(const std::string& name, int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {MARROWFEN_PRINTER_SIM, "--name", name, "--hostname", "bench", "--http-port",
                                     std::to_string(port), "--share-udp-port", "--output",
                                     (dir / "printed").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    printers.push_back(start_in(network->b, args, {}, dir.path(), "printer-" + std::to_string(port)));
    ASSERT_TRUE(eventually([&] { return printers.back()->out().find("http listening") != std::string::npos; }, 10))
        << printers.back()->err();
  }

  std::string key_of(const std::string& name, int port) const {
    return "http://" + network->b_ip + ":" + std::to_string(port) + "|" + name;
  }

  // What an administrator's `service pair` leaves for the service manager:
  // config.json, and the token sealed for the machine (here with a machine key
  // of the test's own), which the manager opens into the credentials.
  void enrol() {
    const Json answer = json::loads(curl_in(
        network->a, "-X POST -H 'Content-Type: application/json' --data-binary " +
                        quote(R"({"code": "DEMO-PAIR", "name": "bench", "platform": "linux", "version": "0.3.4"})") +
                        " " + quote(service_url + "/api/v1/agents/pair")));
    token = answer["token"].get<std::string>();
    agent_id = json::as_text(answer["agent_id"]);
    Json config = Json::object();
    config["server_url"] = service_url;
    config["agent_id"] = agent_id;
    config["warehouse"] = answer["warehouse"];
    marrowfen::testing::write_file(dir / "credentials" / "config.json", json::dumps_indented(config));
    const std::string key = "SYSTEMD_CREDENTIAL_SECRET=" + quote((dir / "machine.secret").string());
    const std::string sealed = (dir / "sealed.token").string();
    int status = -1;
    shell("printf %s " + quote(token) + " | " + key + " systemd-creds encrypt --name=" + CREDENTIAL + " - " +
              quote(sealed),
          &status);
    ASSERT_EQ(status, 0);
    ASSERT_THAT(read_text(sealed), Not(HasSubstr(token)));
    const fs::path opened = dir / "credentials" / CREDENTIAL;
    shell(key + " systemd-creds decrypt --name=" + CREDENTIAL + " " + quote(sealed) + " " + quote(opened.string()),
          &status);
    ASSERT_EQ(status, 0);
    ::chmod(opened.c_str(), 0400);
  }

  void start_agent() {
    agent = start_in(network->a, {MARROWFEN_CONNECT_AGENT, "service", "run"},
                     {{"CREDENTIALS_DIRECTORY", (dir / "credentials").string()},
                      {"RUNTIME_DIRECTORY", (dir / "run").string()},
                      {"STATE_DIRECTORY", (dir / "state").string()},
                      {"NOTIFY_SOCKET", notify.path()},
                      {"WATCHDOG_USEC", "1500000"},
                      // The user's own configuration has no say in the service.
                      {"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "user").string()}},
                     dir.path(), "agent");
  }

  std::string agent_log() const { return agent->err(); }

  std::optional<Json> snapshot() const {
    const std::string text = read_text(dir / "run" / "status.json");
    if (text.empty()) return std::nullopt;
    return json::loads(text);
  }

  Json job(int id) { return json::loads(curl_in(network->a, quote(service_url + "/admin/jobs/" + std::to_string(id)))); }

  int enqueue(const std::string& printer_key) {
    const Json queued = json::loads(curl_in(network->a, "-X POST --data-binary @" + quote((dir / "label.pdf").string()) +
                                                            " --url-query " + quote("printer_key=" + printer_key) +
                                                            " " + quote(service_url + "/admin/jobs")));
    return queued["id"].get<int>();
  }

  bool job_reaches(int id, const std::string& state) {
    return eventually([&] { return job(id)["state"] == state; }, 30);
  }

  marrowfen::testing::TempDir dir;
  NotifySocket notify{dir / "notify"};
  std::unique_ptr<marrowfen::testing::NetnsPair> network;
  std::unique_ptr<Child> service, agent;
  std::vector<std::unique_ptr<Child>> printers;
  std::string service_url, token, agent_id;
};

TEST_F(ServiceEndToEnd, ReadyOnceDiscoveringFedWhileItRunsAndStoppedByTheUnitsSignal) {
  marrowfen::testing::write_file(dir / "label.pdf", "%PDF-1.4\n% a label\n%%EOF\n");
  ASSERT_NO_FATAL_FAILURE(start_printer("Label Desk", 8100));
  ASSERT_NO_FATAL_FAILURE(start_printer("Slow Desk", 8101, {"--delay", "60"}));
  ASSERT_NO_FATAL_FAILURE(enrol());
  start_agent();

  // Ready once its configuration and token are loaded and discovery runs.
  ASSERT_TRUE(notify.wait_for("READY=1", 30)) << agent_log();
  EXPECT_THAT(agent_log(), HasSubstr("INFO marrowfen_connect: Starting local Marrowfen printer discovery."));
  EXPECT_THAT(notify.messages(), Contains(StartsWith("READY=1\nSTATUS=Connected to Demo Warehouse as agent " +
                                                     agent_id + "; ")));
  // Fed three times in each interval of 1.5 s while the loop keeps within its bounds.
  const std::size_t fed = notify.count("WATCHDOG=1");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_GE(notify.count("WATCHDOG=1") - fed, 4u) << ::testing::PrintToString(notify.messages());

  // The snapshot, readable by every local user, lists the printers heard.
  ASSERT_TRUE(eventually([&] { return snapshot() && (*snapshot())["printer_count"] == 2; }, 30))
      << read_text(dir / "run" / "status.json");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "run" / "status.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ((*snapshot())["state"], "running");
  EXPECT_EQ((*snapshot())["warehouse"], "Demo Warehouse");
  EXPECT_EQ((*snapshot())["agent_id"], agent_id);

  const int printed = enqueue(key_of("Label Desk", 8100));
  ASSERT_TRUE(job_reaches(printed, "succeeded")) << job(printed).dump() << "\n" << agent_log();
  ASSERT_TRUE(eventually([&] { return (*snapshot())["recent_outcomes"].size() == 1; }, 10));
  EXPECT_EQ((*snapshot())["recent_outcomes"][0]["status"], "succeeded");

  // Stopped while the printer holds the PDF: reported unknown, the manager
  // told that it stops, and the process ends with status 0.
  const int held = enqueue(key_of("Slow Desk", 8101));
  ASSERT_TRUE(job_reaches(held, "printing")) << agent_log();
  ASSERT_TRUE(eventually([&] { return printers[1]->out().find("stalling") != std::string::npos; }, 30))
      << printers[1]->out();
  agent->signal(STOP_SIGNAL);
  EXPECT_EQ(agent->wait(20), 0) << agent_log();
  EXPECT_TRUE(notify.wait_for("STOPPING=1", 1)) << ::testing::PrintToString(notify.messages());
  EXPECT_THAT(agent_log(), HasSubstr("INFO marrowfen_connect: Stopping Marrowfen Connect."));
  EXPECT_EQ(job(held)["state"], "unknown") << job(held).dump();
  EXPECT_EQ((*snapshot())["state"], "stopped");

  // The token is in no file the service wrote, nor in its log.
  EXPECT_FALSE(fs::exists(dir / "user"));
  for (const fs::path& written : {dir / "run", dir / "state"})
    for (const auto& entry : fs::recursive_directory_iterator(written))
      if (entry.is_regular_file()) EXPECT_THAT(read_text(entry.path()), Not(HasSubstr(token))) << entry.path();
  EXPECT_THAT(agent_log(), Not(HasSubstr(token)));
}

TEST_F(ServiceEndToEnd, WithoutItsCredentialsItFailsAndIsNeverReady) {
  // Started by hand, outside its service manager.
  auto outside = start_in(network->a, {MARROWFEN_CONNECT_AGENT, "service", "run"},
                          {{"NOTIFY_SOCKET", notify.path()}}, dir.path(), "outside");
  EXPECT_EQ(outside->wait(20), 1);
  EXPECT_THAT(outside->err(), HasSubstr("The service manager handed over no credentials"));

  // Enrolled, but the token was not handed over.
  ASSERT_NO_FATAL_FAILURE(enrol());
  fs::remove(dir / "credentials" / CREDENTIAL);
  start_agent();
  EXPECT_EQ(agent->wait(20), 1);
  EXPECT_THAT(agent_log(), HasSubstr("marrowfen-connect: error: Marrowfen Connect credential is missing."));
  EXPECT_THAT(agent_log(), Not(HasSubstr("Starting local Marrowfen printer discovery.")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(notify.messages(), Not(Contains(StartsWith("READY=1"))));
}

}  // namespace
}  // namespace marrowfen::e2e
