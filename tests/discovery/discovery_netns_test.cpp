// End to end over a real network: the agent's discovery, with its real
// broadcast to 255.255.255.255:46001, in one network namespace, and the printer
// simulator in another, joined by a veth pair. Both namespaces belong to this
// test and are deleted afterwards; nothing reaches the machine's own network.
// Needs root.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/shell.h"
#include "support/test_support.h"

namespace marrowfen::discovery {
namespace {

TEST(DiscoveryAcrossNamespaces, RealBroadcastReachesThePrinterSimulatorAndItsAnswerFillsTheTable) {
  MARROWFEN_REQUIRE_NETNS();

  // A is 10.231.0.1/24, B is 10.231.0.2/24.
  testing::NetnsPair namespaces({.prefix = "mfdisc", .subnet = "10.231.0", .veth_a = "mfda", .veth_b = "mfdb"});
  testing::TempDir dir;
  testing::ChildProcess simulator({.args = {PRINTER_SIM_PATH, "--name", "Netns Printer", "--page-size", "A6",
                                            "--hostname", "sim-host", "--output", (dir / "printed").string()},
                                   .netns = namespaces.b,
                                   .stdout_path = dir / "simulator.log"});
  ASSERT_TRUE(simulator.started());

  int status = 0;
  std::string agent_log = (dir / "agent.log").string();
  std::string printed = testing::shell_output("ip netns exec " + namespaces.a + " " + DISCOVERY_AGENT_PATH + " 20 2>" + agent_log, &status);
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
