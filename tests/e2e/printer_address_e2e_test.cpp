// The built marrowfen-connect where printers of the network announce host
// names that the agent's own hosts file resolves: one to the printer's real
// address, which prints, and two to this computer's loopback (127.0.0.1, and
// 127.0.1.1 as Debian names the computer itself), where print services listen
// that only this computer can reach. Those two get nothing, and their jobs fail
// saying why. The agent's hosts file is the namespace's own, which `ip netns
// exec` puts over /etc/hosts for the programs it starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "netns_harness.h"
#include "platform/json/json.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* PREFIX = "mfhome";
const fs::path NETNS_ETC = "/etc/netns";

// /etc/netns/<namespace>/hosts for a namespace of this test's making, removed
// with it; those that killed runs of the test left behind go first.
class PrivateHosts {
 public:
  PrivateHosts(const std::string& netns, const std::string& text) : _dir(NETNS_ETC / netns) {
    sweep();
    std::error_code ignored;
    _made_etc = fs::create_directory(NETNS_ETC, ignored);
    if (!fs::create_directory(_dir)) throw std::runtime_error(_dir.string() + " exists already");
    ::marrowfen::testing::write_file(_dir / "hosts", text);
  }
  ~PrivateHosts() {
    remove(_dir);
    std::error_code ignored;
    if (_made_etc) fs::remove(NETNS_ETC, ignored);  // only when empty
  }
  PrivateHosts(const PrivateHosts&) = delete;
  PrivateHosts& operator=(const PrivateHosts&) = delete;

 private:
  static void remove(const fs::path& dir) {
    std::error_code ignored;
    fs::remove(dir / "hosts", ignored);
    fs::remove(dir, ignored);  // only when empty: nothing of anyone else's goes
  }
  // Directories "<prefix>-a-<pid>" whose process is gone.
  static void sweep() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(NETNS_ETC, error)) {
      const std::string name = entry.path().filename().string();
      const std::string stem = std::string(PREFIX) + "-a-";
      if (name.rfind(stem, 0) != 0) continue;
      const std::string pid = name.substr(stem.size());
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::kill(std::stoi(pid), 0) == 0 || errno != ESRCH) continue;
      remove(entry.path());
    }
  }

  fs::path _dir;
  bool _made_etc = false;
};

class PrinterAddressEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_NETNS();
    MARROWFEN_REQUIRE_SYSTEM_VAULT();
    auto options = network_options();
    options.prefix = PREFIX;
    network = std::make_unique<marrowfen::testing::NetnsPair>(options);
    hosts = std::make_unique<PrivateHosts>(network->a, "127.0.0.1 localhost\n"
                                                       "127.0.0.1 home-printer\n"
                                                       "127.0.1.1 bench-pc\n" +
                                                           network->b_ip + " desk-printer\n");
  }

  void TearDown() override {
    children.clear();
    hosts.reset();
    network.reset();
  }

  std::map<std::string, std::string> agent_env() const {
    return {{"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "config").string()}};
  }

  // A printer simulator in `netns` with `args`, once it listens.
  void start_printer(const std::string& netns, const std::string& label, std::vector<std::string> args) {
    args.insert(args.begin(), MARROWFEN_PRINTER_SIM);
    args.insert(args.end(), {"--output", (dir / label).string()});
    children.push_back(start_in(netns, args, {}, dir.path(), label));
    Child& printer = *children.back();
    ASSERT_TRUE(eventually([&] { return printer.out().find("http listening") != std::string::npos; }, 10))
        << "printer simulator " << label << " did not start: " << printer.err();
  }

  marrowfen::testing::TempDir dir;
  std::unique_ptr<marrowfen::testing::NetnsPair> network;
  std::unique_ptr<PrivateHosts> hosts;
  std::vector<std::unique_ptr<Child>> children;
};

TEST_F(PrinterAddressEndToEnd, HostNamesThatLeadToThisComputerGetNothing) {
  const std::string pdf = "%PDF-1.4\n% for the printer only\n%%EOF\n";
  marrowfen::testing::write_file(dir / "label.pdf", pdf);
  std::unique_ptr<Child> service;
  std::string service_url;
  ASSERT_NO_FATAL_FAILURE(start_service_sim(network->a, dir.path(), service, service_url));
  children.push_back(std::move(service));

  // What only this computer can reach: print services on its loopback.
  ASSERT_NO_FATAL_FAILURE(start_printer(network->a, "home-loopback",
                                        {"--bind", "127.0.0.1", "--udp-port", "0", "--http-port", "8201"}));
  ASSERT_NO_FATAL_FAILURE(start_printer(network->a, "bench-loopback",
                                        {"--bind", "127.0.1.1", "--udp-port", "0", "--http-port", "8202"}));
  // The printers' side: each announces a host name of the agent's hosts file.
  struct Announced {
    const char* label;
    const char* name;
    const char* host;
    const char* port;
    const char* reached;   // the address the agent's connection reaches; none: it prints
  };
  const Announced announced[] = {
      {"desk", "Desk", "desk-printer", "8200", nullptr},
      {"home", "Home", "home-printer", "8201", "127.0.0.1"},
      {"bench", "Bench", "bench-pc", "8202", "127.0.1.1"},
  };
  for (const auto& a : announced) {
    ASSERT_NO_FATAL_FAILURE(start_printer(network->b, a.label,
                                          {"--name", a.name, "--advertise-ip", a.host, "--http-port", a.port,
                                           "--share-udp-port", "--hostname", a.host}));
  }

  auto pair = start_in(network->a,
                       {MARROWFEN_CONNECT, "pair", "--server", service_url, "--code", "DEMO-PAIR", "--name", "bench"},
                       agent_env(), dir.path(), "pair");
  ASSERT_EQ(pair->wait(30), 0) << pair->err();
  std::vector<std::string> ids;
  for (const auto& a : announced) {
    const std::string key = "http://" + std::string(a.host) + ":" + a.port + "|" + a.name;
    Json queued = json::loads(curl_in(network->a, "-X POST --data-binary @" + quote((dir / "label.pdf").string()) +
                                                      " --url-query " + quote("printer_key=" + key) + " " +
                                                      quote(service_url + "/admin/jobs")));
    ids.push_back(std::to_string(queued["id"].get<int>()));
  }

  auto agent = start_in(network->a, {MARROWFEN_CONNECT, "run"}, agent_env(), dir.path(), "agent");
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(announced[i].label);
    Json job;
    eventually(
        [&] {
          job = json::loads(curl_in(network->a, quote(service_url + "/admin/jobs/" + ids[i])));
          return job["state"] == "succeeded" || job["state"] == "failed" || job["state"] == "unknown";
        },
        30);
    if (!announced[i].reached) {
      EXPECT_EQ(job["state"], "succeeded") << job.dump() << "\n" << agent->err();
      EXPECT_EQ(read_text(dir / announced[i].label / "job-0001-label.pdf"), pdf);
      continue;
    }
    ASSERT_EQ(job["state"], "failed") << job.dump() << "\n" << agent->err();
    const std::string detail = job["statuses"].back()["detail"].get<std::string>();
    EXPECT_THAT(detail, HasSubstr("reached " + std::string(announced[i].reached)));
    EXPECT_THAT(detail, HasSubstr("(this one came from " + network->b_ip + ")"));
  }
  // Neither the loopback services nor the printers behind the names got anything.
  for (const char* label : {"home-loopback", "bench-loopback", "home", "bench"}) {
    EXPECT_FALSE(fs::exists(dir / label / "job-0001-label.pdf")) << label;
  }

  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(15), 0) << agent->err();
}

}  // namespace
}  // namespace marrowfen::e2e
