// The built marrowfen-connect on a network where one host floods discovery with
// answers: the real printer simulator is still admitted and prints, and what the
// agent reports and logs about the printers stays bounded.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "netns_harness.h"
#include "platform/json/json.h"
#include "platform/udp/udp_socket.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* PDF = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";

// A host of the printers' network that answers the agent's listener with
// hundreds of printers a second from an address of its own, as long as it lives.
class Flooder {
 public:
  Flooder(std::string netns, std::string source, std::string target, int port)
      : _thread([this, netns = std::move(netns), source = std::move(source), target = std::move(target), port] {
          run(netns, source, target, port);
        }) {}
  ~Flooder() {
    _stop = true;
    _thread.join();
  }
  std::string failure() const { return _failure_ready ? _failure : ""; }
  int bursts() const { return _bursts; }

 private:
  void run(const std::string& netns, const std::string& source, const std::string& target, int port) {
    try {
      // Only this thread enters the namespace.
      const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + netns);
      ::close(fd);
      udp::UdpSocket socket;
      socket.bind(source, 0);
      while (!_stop) {
        for (int answer = 0; answer < 5; ++answer) {
          Json printers = Json::array();
          for (int i = 0; i < 256; ++i)
            printers.push_back({{"printer_name", "Flood " + std::to_string(answer * 256 + i)}});
          socket.send_to(json::dumps(Json{{"type", "marrowfen_printer_discovery_response_v1"},
                                          {"hostname", "flood"},
                                          {"printers", printers}}),
                         target, port);
        }
        ++_bursts;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    } catch (const std::exception& error) {
      _failure = error.what();
      _failure_ready = true;
    }
  }

  std::atomic<bool> _stop{false};
  std::atomic<int> _bursts{0};
  std::string _failure;
  std::atomic<bool> _failure_ready{false};
  std::thread _thread;
};

class FloodEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_NETNS();
    MARROWFEN_REQUIRE_SYSTEM_VAULT();
    options = network_options();
    options.prefix = "mfflood";
    options.subnet = "10.78." + std::to_string(1 + ::getpid() % 250);
    options.veth_a = "mffa";
    options.veth_b = "mffp";
    network = std::make_unique<marrowfen::testing::NetnsPair>(options);
  }

  void TearDown() override {
    flooder.reset();
    agent.reset();
    printer.reset();
    service.reset();
    network.reset();
  }

  std::map<std::string, std::string> agent_env() const {
    return {{"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "config").string()}};
  }

  Json admin(const std::string& path) {
    return json::loads(curl_in(network->a, quote(service_url + path)));
  }

  marrowfen::testing::NetnsPairOptions options;
  marrowfen::testing::TempDir dir;
  std::unique_ptr<marrowfen::testing::NetnsPair> network;
  std::unique_ptr<Child> service, printer, agent;
  std::unique_ptr<Flooder> flooder;
  std::string service_url;
};

TEST_F(FloodEndToEnd, RealPrinterIsAdmittedAndPrintsWhileAnotherHostFloodsDiscovery) {
  marrowfen::testing::write_file(dir / "label.pdf", PDF);
  ASSERT_NO_FATAL_FAILURE(start_service_sim(network->a, dir.path(), service, service_url, {"--hold", "2"}));

  // The real printer answers a moment after each request, so the flood is
  // always there first.
  printer = start_in(network->b,
                     {MARROWFEN_PRINTER_SIM, "--name", "Label Desk", "--hostname", "bench", "--answer-delay", "1.5",
                      "--output", (dir / "printed").string()},
                     {}, dir.path(), "printer");
  ASSERT_TRUE(eventually([&] { return printer->out().find("http listening") != std::string::npos; }, 10))
      << printer->err();
  const std::string printer_key = "http://" + network->b_ip + ":8100|Label Desk";
  // The flooding host: a second address on the printers' side.
  const std::string flood_ip = options.subnet + ".3";
  int status = 0;
  shell("ip -n " + network->b + " addr add " + flood_ip + "/24 dev " + options.veth_b + std::to_string(::getpid()),
        &status);
  ASSERT_EQ(status, 0);

  auto pair = start_in(network->a,
                       {MARROWFEN_CONNECT, "pair", "--server", service_url, "--code", "DEMO-PAIR", "--name", "bench"},
                       agent_env(), dir.path(), "pair");
  ASSERT_EQ(pair->wait(30), 0) << pair->err();
  agent = start_in(network->a, {MARROWFEN_CONNECT, "--verbose", "run"}, agent_env(), dir.path(), "agent");

  // The flood starts as soon as the agent's listener has its port, before its
  // first request goes out.
  const std::string listening = "Listening for printer discovery responses on UDP ";
  int port = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = agent->err();
        const std::size_t at = log.find(listening);
        if (at != std::string::npos && log.find('.', at + listening.size()) != std::string::npos)
          port = std::stoi(log.substr(at + listening.size()));
        return port > 0 || agent->poll();
      },
      30))
      << agent->err();
  ASSERT_FALSE(agent->poll()) << agent->err();
  flooder = std::make_unique<Flooder>(network->b, flood_ip, network->a_ip, port);

  const std::string admitted = "Discovered local printer Label Desk at http://" + network->b_ip + ":8100.";
  ASSERT_TRUE(eventually([&] { return agent->err().find(admitted) != std::string::npos || agent->poll(); }, 30))
      << "flood bursts: " << flooder->bursts() << " " << flooder->failure() << "\n"
      << agent->err().substr(0, 4000);
  EXPECT_GT(flooder->bursts(), 0) << flooder->failure();

  // The service hears of the real printer and of the flooding host's share only
  // (a job is routed by the listing its pass began with).
  Json report;
  ASSERT_TRUE(eventually(
      [&] {
        report = admin("/admin/printers");
        return report["printers"].size() == 33;
      },
      30))
      << "flood bursts: " << flooder->bursts() << " " << flooder->failure() << "\n"
      << report["printers"].dump().substr(0, 2000);
  bool reported = false;
  for (const Json& p : report["printers"]) reported = reported || p["external_key"] == printer_key;
  EXPECT_TRUE(reported);

  // A job for the real printer is printed, byte for byte.
  Json job = json::loads(curl_in(network->a, "-X POST --data-binary @" + quote((dir / "label.pdf").string()) +
                                                 " --url-query " + quote("printer_key=" + printer_key) + " " +
                                                 quote(service_url + "/admin/jobs")));
  const std::string id = std::to_string(job["id"].get<int>());
  ASSERT_TRUE(eventually([&] { return admin("/admin/jobs/" + id)["state"] == "succeeded"; }, 30))
      << admin("/admin/jobs/" + id).dump() << "\n"
      << agent->err().substr(0, 4000);
  EXPECT_EQ(read_text(dir / "printed" / "job-0001-label.pdf"), PDF);

  flooder.reset();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(15), 0) << agent->err().substr(0, 4000);
  EXPECT_THAT(agent->err(), HasSubstr("discovered 33 local printer(s): "));
}

}  // namespace
}  // namespace marrowfen::e2e
