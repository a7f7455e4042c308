// End to end over a real network: the agent's discovery, with its real
// broadcast to 255.255.255.255:46001, in one network namespace, and the printer
// simulator in another, joined by a veth pair. Both namespaces belong to this
// test and are deleted afterwards; nothing reaches the machine's own network.
// Needs root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/test_support.h"

namespace marrowfen::discovery {
namespace {

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Two namespaces joined by a veth pair: A is 10.231.0.1/24, B is 10.231.0.2/24,
// each with its loopback up and a default route over the pair.
class NamespacePair {
 public:
  NamespacePair() {
    const std::string id = std::to_string(::getpid());
    a = "mfdisc-a-" + id;
    b = "mfdisc-b-" + id;
    const std::string veth_a = "mfda" + id, veth_b = "mfdb" + id;
    const std::vector<std::string> steps = {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip -n " + a + " link add " + veth_a + " type veth peer name " + veth_b + " netns " + b,
        "ip -n " + a + " addr add 10.231.0.1/24 dev " + veth_a,
        "ip -n " + b + " addr add 10.231.0.2/24 dev " + veth_b,
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
        "ip -n " + a + " link set " + veth_a + " up",
        "ip -n " + b + " link set " + veth_b + " up",
        "ip -n " + a + " route add default via 10.231.0.2",
        "ip -n " + b + " route add default via 10.231.0.1",
    };
    for (const std::string& step : steps) {
      if (run(step) != 0) {
        failed_step = step;
        return;
      }
    }
  }
  ~NamespacePair() {
    // Deleting a namespace also removes its end of the veth pair, and so the pair.
    run("ip netns del " + a);
    run("ip netns del " + b);
  }
  std::string a, b;
  std::string failed_step;
};

std::string capture(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  std::array<char, 4096> buffer;
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
  status = ::pclose(pipe);
  return out;
}

TEST(DiscoveryAcrossNamespaces, RealBroadcastReachesThePrinterSimulatorAndItsAnswerFillsTheTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create its own network namespaces (ip netns add)";
  if (run("ip netns list") != 0) GTEST_SKIP() << "the ip tool with network namespace support is not available";

  NamespacePair namespaces;
  ASSERT_TRUE(namespaces.failed_step.empty()) << "setting up the namespaces failed at: " << namespaces.failed_step;
  testing::TempDir dir;
  testing::Child simulator({"ip", "netns", "exec", namespaces.b, PRINTER_SIM_PATH, "--name", "Netns Printer", "--page-size",
                   "A6", "--hostname", "sim-host", "--output", (dir / "printed").string()},
                  dir / "simulator.log");
  ASSERT_TRUE(simulator.started());

  int status = 0;
  std::string agent_log = (dir / "agent.log").string();
  std::string printed = capture("ip netns exec " + namespaces.a + " " + DISCOVERY_AGENT_PATH + " 20 2>" + agent_log, status);
  // Both dialects reach the simulator; the agent may have stopped before the
  // simulator wrote its second line.
  const std::string current = "answered marrowfen_printer_discovery_request_v1 from 10.231.0.1:";
  const std::string legacy = "answered vesk_printer_discovery_request_v1 from 10.231.0.1:";
  std::string simulator_log;
  for (int i = 0; i < 100; ++i) {
    simulator_log = testing::read_file(dir / "simulator.log");
    if (simulator_log.find(current) != std::string::npos && simulator_log.find(legacy) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string agent_stderr = testing::read_file(agent_log);
  ASSERT_EQ(status, 0) << "agent:\n" << agent_stderr << "\nsimulator:\n" << simulator_log;
  EXPECT_EQ(printed,
            R"({"external_key": "http://10.231.0.2:8100|Netns Printer", "name": "Netns Printer", )"
            R"("endpoint": "http://10.231.0.2:8100", "default_page_size": "A6", "is_available": true, )"
            R"("host": "sim-host"})"
            "\n");
  EXPECT_NE(agent_stderr.find("INFO Discovered local printer Netns Printer at http://10.231.0.2:8100."),
            std::string::npos)
      << agent_stderr;
  EXPECT_NE(simulator_log.find(current), std::string::npos) << simulator_log;
  EXPECT_NE(simulator_log.find(legacy), std::string::npos) << simulator_log;
}

}  // namespace
}  // namespace marrowfen::discovery
