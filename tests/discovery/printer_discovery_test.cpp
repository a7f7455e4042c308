// PrinterDiscovery with its real threads and sockets, on loopback only: the
// "broadcast" goes to 127.0.0.1 and a test socket plays the printer service.

#include "discovery/printer_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery_protocol.h"
#include "marrowfen/version.h"
#include "platform/log/logging.h"
#include "platform/sync/event.h"
#include "platform/udp/udp_socket.h"
#include "support/system.h"
#include "support/test_support.h"
#include "support/udp_hook.h"
#include "support/virtual_clock.h"

namespace marrowfen::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CapturedRecord;
using testing::LogCapture;

constexpr const char* LISTENING = "Listening for printer discovery responses on UDP ";

// Wall time the test sets; waits on the stop event are real but short, and counted.
std::shared_ptr<testing::VirtualClock> manual_clock(double start) {
  return std::make_shared<testing::VirtualClock>(
      testing::VirtualClock::Options{.start = start, .waits = testing::VirtualClock::Waits::Hold});
}

// A port that was free a moment ago.
int free_udp_port() {
  udp::UdpSocket socket;
  socket.bind("127.0.0.1", 0);
  return socket.local_port();
}

// A printer service on loopback: receives the requests and answers them.
struct FakeService {
  FakeService() {
    socket.bind("127.0.0.1", 0);
    socket.set_receive_timeout(5.0);
  }
  int port() const { return socket.local_port(); }
  udp::UdpSocket socket;
};

DiscoveryNetwork loopback(int discovery_port, int probe_port) {
  DiscoveryNetwork network;
  network.broadcast_address = "127.0.0.1";
  network.discovery_port = discovery_port;
  network.probe_port = probe_port;
  network.listen_address = "127.0.0.1";
  return network;
}

// The listener's port, read from its DEBUG line.
int listener_port(const LogCapture& logs) {
  for (const std::string& m : logs.messages()) {
    if (m.rfind(LISTENING, 0) == 0) return std::stoi(m.substr(std::string(LISTENING).size()));
  }
  return -1;
}

bool wait_until(const std::function<bool()>& condition, double seconds = 5.0) {
  return testing::eventually(condition, seconds);
}

// Threads of this process whose (shortened) name is the discovery prefix.
int discovery_thread_count() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == std::string(RECEIVE_THREAD_NAME).substr(0, 15)) ++count;
  }
  return count;
}

std::vector<std::string> messages_at(const LogCapture& logs, int level) {
  std::vector<std::string> out;
  for (const CapturedRecord& r : logs.records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

std::vector<std::string> names_of(const std::vector<Printer>& printers) {
  std::vector<std::string> names;
  for (const Printer& p : printers) names.push_back(p.name);
  return names;
}

void answer(int port, const std::string& datagram) {
  udp::UdpSocket socket;
  socket.send_to(datagram, "127.0.0.1", port);
}

class PrinterDiscoveryTest : public ::testing::Test {
 protected:
  LogCapture logs{log::DISCOVERY_LOGGER_NAME, log::DEBUG};
  FakeService service;
};

TEST_F(PrinterDiscoveryTest, BroadcastsBothRequestsAndFillsTheTableFromAnswers) {
  auto clock = manual_clock(1000.0);
  PrinterDiscovery discovery(25.0, loopback(service.port(), free_udp_port()), clock);
  EXPECT_TRUE(discovery.printers().empty());
  discovery.start();

  auto first = service.socket.receive();
  auto second = service.socket.receive();
  ASSERT_TRUE(first && second);
  int port = listener_port(logs);
  ASSERT_GT(port, 0);
  EXPECT_EQ(first->data, R"({"type": "marrowfen_printer_discovery_request_v1", "service": "marrowfen_printer", "response_port": )" +
                             std::to_string(port) + "}");
  EXPECT_EQ(second->data, R"({"type": "vesk_printer_discovery_request_v1", "service": "vesk_printer", "response_port": )" +
                              std::to_string(port) + "}");

  // Garbage first: every piece is dropped without a word, and the listener goes on.
  for (std::string junk : {std::string("\xff\xfe junk"), std::string("\xef\xbb\xbf{}"), std::string("[]"),
                           std::string(R"({"type": "marrowfen_printer_discovery_request_v1"})"),
                           std::string(R"({"type": "marrowfen_printer_discovery_response_v1", "port": "abc"})"),
                           std::string(60000, '['), std::string()}) {
    answer(port, junk);
  }
  const std::string desk = R"({"type": "vesk_printer_discovery_response_v1", "printer_name": "Desk"})";
  answer(port, desk);
  answer(port, desk);
  answer(port, R"({"type": "marrowfen_printer_discovery_response_v1", "printer_name": "alpha", "hostname": "h"})");
  ASSERT_TRUE(wait_until([&] { return discovery.printers().size() == 2; }));
  discovery.stop();

  std::vector<Printer> printers = discovery.printers();
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[0].external_key, "http://127.0.0.1:8100|alpha");
  EXPECT_EQ(printers[0].host, "h");
  EXPECT_EQ(printers[1].external_key, "http://127.0.0.1:8100|Desk");
  EXPECT_EQ(printers[1].last_seen, 1000.0);
  EXPECT_THAT(messages_at(logs, log::INFO),
              ElementsAre("Discovered local printer Desk at http://127.0.0.1:8100.",
                          "Discovered local printer alpha at http://127.0.0.1:8100."));
  EXPECT_THAT(messages_at(logs, log::DEBUG), ElementsAre(LISTENING + std::to_string(port) + "."));
  EXPECT_TRUE(messages_at(logs, log::ERROR).empty());
}

TEST_F(PrinterDiscoveryTest, ListenerAgesRecordsOutAndLogsThemAgainWhenHeardAgain) {
  auto clock = manual_clock(1000.0);
  PrinterDiscovery discovery(25.0, loopback(service.port(), free_udp_port()), clock);
  discovery.start();
  ASSERT_TRUE(wait_until([&] { return listener_port(logs) > 0; }));
  int port = listener_port(logs);
  const std::string label = R"({"type": "marrowfen_printer_discovery_response_v1", "printer_name": "Label"})";
  const std::string lower = R"({"type": "marrowfen_printer_discovery_response_v1", "printer_name": "label"})";
  answer(port, label);
  ASSERT_TRUE(wait_until([&] { return discovery.printers().size() == 1; }));
  clock->set(1010.0);
  answer(port, lower);
  ASSERT_TRUE(wait_until([&] { return discovery.printers().size() == 2; }));

  clock->set(1025.0);
  EXPECT_THAT(names_of(discovery.printers()), ElementsAre("Label", "label"));
  clock->set(1025.1);
  EXPECT_THAT(names_of(discovery.printers()), ElementsAre("label"));
  answer(port, label);
  ASSERT_TRUE(wait_until([&] { return discovery.printers().size() == 2; }));
  EXPECT_THAT(names_of(discovery.printers()), ElementsAre("label", "Label"));
  discovery.stop();
  EXPECT_THAT(messages_at(logs, log::INFO),
              ElementsAre("Discovered local printer Label at http://127.0.0.1:8100.",
                          "Discovered local printer label at http://127.0.0.1:8100.",
                          "Discovered local printer Label at http://127.0.0.1:8100."));
}

TEST_F(PrinterDiscoveryTest, StartTwiceRunsOnePairAndStopThenStartRunsAFreshOne) {
  if (!testing::can_count_threads_by_name()) GTEST_SKIP() << "threads cannot be counted by name here";
  auto clock = manual_clock(1000.0);
  PrinterDiscovery discovery(25.0, loopback(service.port(), free_udp_port()), clock);
  discovery.stop();  // never started: only sets the stop event
  ASSERT_TRUE(wait_until([] { return discovery_thread_count() == 0; }));

  discovery.start();
  discovery.start();
  ASSERT_TRUE(wait_until([&] { return listener_port(logs) > 0; }));
  EXPECT_EQ(discovery_thread_count(), 2);
  int first_port = listener_port(logs);
  answer(first_port, R"({"type": "marrowfen_printer_discovery_response_v1", "printer_name": "Kept"})");
  ASSERT_TRUE(wait_until([&] { return discovery.printers().size() == 1; }));
  discovery.stop();
  EXPECT_TRUE(wait_until([] { return discovery_thread_count() == 0; }));

  logs.clear();
  discovery.start();
  ASSERT_TRUE(wait_until([&] { return listener_port(logs) > 0; }));
  EXPECT_EQ(discovery_thread_count(), 2);
  // The fresh sender names the fresh listener's port.
  std::string expected = build_request(listener_port(logs));
  bool seen = false;
  for (int i = 0; i < 10 && !seen; ++i) {
    auto request = service.socket.receive();
    ASSERT_TRUE(request);
    seen = request->data == expected;
  }
  EXPECT_TRUE(seen);
  EXPECT_THAT(names_of(discovery.printers()), ElementsAre("Kept"));
  discovery.stop();
  EXPECT_TRUE(wait_until([] { return discovery_thread_count() == 0; }));
}

TEST_F(PrinterDiscoveryTest, ListenerThatCannotBindEndsBothThreadsUntilStopAndStart) {
  // The bind fails as on an address of no interface, on every system (Wine
  // would bind the address itself); nothing is sent.
  testing::UdpHook udp_hook;
  udp_hook.fail_binds_to(testing::FOREIGN_ADDRESS);
  DiscoveryNetwork network = loopback(service.port(), free_udp_port());
  network.listen_address = testing::FOREIGN_ADDRESS;
  PrinterDiscovery discovery(25.0, network);
  const std::string listener_error = "Unable to listen for printer discovery responses: Cannot assign requested address";
  const std::string sender_error = "Printer discovery cannot start because its UDP listener is unavailable.";

  discovery.start();
  ASSERT_TRUE(logs.wait_for(sender_error));
  discovery.start();  // threads ended on their own, but the discovery is still started
  discovery.stop();
  EXPECT_THAT(messages_at(logs, log::ERROR), ElementsAre(listener_error, sender_error));

  discovery.start();
  discovery.stop();
  EXPECT_THAT(messages_at(logs, log::ERROR), ElementsAre(listener_error, sender_error, listener_error, sender_error));
  EXPECT_TRUE(discovery.printers().empty());
}

// The program's own discovery values, through its defaults: only the two
// addresses are moved to loopback. Requests go to port 46001 every 5 s, the
// listener waits 1 s for a datagram at a time, port 46002 is the one probed,
// and a printer is listed for 25 s after its last answer.
TEST_F(PrinterDiscoveryTest, RunsOnTheProgramsOwnPortsPeriodTimeOutAndStaleTime) {
  const DiscoveryNetwork defaults;
  EXPECT_EQ(defaults.broadcast_address, "255.255.255.255");
  EXPECT_EQ(defaults.listen_address, "0.0.0.0");
  // Port 46002 held, so the probe reports it (it may already be held elsewhere: the same line).
  udp::UdpSocket holder;
  try {
    holder.bind("127.0.0.1", 46002);
  } catch (const std::system_error& failure) {
    ASSERT_TRUE(udp::is_address_in_use(failure)) << failure.what();
  }
  testing::UdpHook udp_hook;
  DiscoveryNetwork network;
  network.broadcast_address = "127.0.0.1";
  network.listen_address = "127.0.0.1";
  auto clock = manual_clock(1000.0);
  PrinterDiscovery discovery(DEFAULT_STALE_SECONDS, network, clock);
  discovery.start();
  ASSERT_TRUE(wait_until([&] { return listener_port(logs) > 0 && clock->wait_count() >= 2; }));
  const int port = listener_port(logs);
  const auto sends = udp_hook.calls_of(udp::Operation::SendTo);   // the sender's only, so far
  answer(port, R"({"type": "marrowfen_printer_discovery_response_v1", "printer_name": "Label"})");
  ASSERT_TRUE(wait_until([&] { return discovery.printers().size() == 1; }));
  clock->set(1025.0);
  EXPECT_EQ(discovery.printers().size(), 1u);
  clock->set(1025.001);
  EXPECT_TRUE(discovery.printers().empty());
  discovery.stop();

  EXPECT_TRUE(logs.contains("UDP port 46002 is reserved by another local application; printer discovery is using "
                            "available UDP port " + std::to_string(port) + ".",
                            log::INFO));
  for (double wait : clock->waits()) EXPECT_EQ(wait, 5.0);
  ASSERT_GE(sends.size(), 2u);   // two requests a cycle
  for (const auto& send : sends) {
    EXPECT_EQ(send.address, "127.0.0.1");
    EXPECT_EQ(send.port, 46001);
  }
  const auto timeouts = udp_hook.calls_of(udp::Operation::SetReceiveTimeout);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].seconds, 1.0);
  const auto binds = udp_hook.calls_of(udp::Operation::Bind);
  ASSERT_EQ(binds.size(), 2u);   // the listener, then the probe
  EXPECT_EQ(binds[0].port, 0);
  EXPECT_EQ(binds[1].port, 46002);
}

// The sender waits 2 s for its listener, then gives up: here the listener's
// bind is held back by the test hook until the sender has given up.
TEST_F(PrinterDiscoveryTest, SenderWaitsTwoSecondsForItsListener) {
  const DiscoveryNetwork network = loopback(service.port(), free_udp_port());
  auto release = std::make_shared<Event>();
  udp::set_test_hook([release](const udp::OperationCall& call) -> std::error_code {
    if (call.operation == udp::Operation::Bind && call.port == 0) release->wait(30);
    return {};
  });
  struct ResetHook {
    ~ResetHook() { udp::set_test_hook(nullptr); }
  } reset_hook;
  struct Release {
    std::shared_ptr<Event> event;
    ~Release() { event->set(); }
  } release_on_exit{release};
  PrinterDiscovery discovery(DEFAULT_STALE_SECONDS, network);
  const auto started = std::chrono::steady_clock::now();
  discovery.start();
  ASSERT_TRUE(logs.wait_for("Printer discovery cannot start because its UDP listener is unavailable.",
                            std::chrono::seconds(30)));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  release->set();
  discovery.stop();
  EXPECT_GE(waited, 2.0);
  EXPECT_LT(waited, 15.0);   // far from the next plausible value, whatever the load
}

TEST_F(PrinterDiscoveryTest, FailedSendEndsTheCycleWithOneDebugLine) {
  DiscoveryNetwork network = loopback(0, free_udp_port());  // sending to port 0 fails
  auto clock = manual_clock(1000.0);
  PrinterDiscovery discovery(25.0, network, clock);
  discovery.start();
  ASSERT_TRUE(wait_until([&] { return clock->wait_count() >= 3; }));
  discovery.stop();
  int failures = 0;
  for (const std::string& m : messages_at(logs, log::DEBUG)) {
    if (m.rfind("Failed to broadcast printer discovery: ", 0) == 0) {
      ++failures;
      EXPECT_EQ(m, "Failed to broadcast printer discovery: Invalid argument");
    }
  }
  // One line per cycle: the legacy datagram was not tried after the first failed.
  EXPECT_EQ(failures, clock->wait_count());
}

struct ProbeCase {
  const char* label;
  bool hold_port;
  bool invalid_port;
};

std::ostream& operator<<(std::ostream& out, const ProbeCase& c) { return out << c.label; }

class PortProbe : public PrinterDiscoveryTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(PortProbe, ReportsTheStateOfTheProbedPortBeforeListening) {
  const ProbeCase& c = GetParam();
  std::optional<udp::UdpSocket> holder;
  int probe_port = c.invalid_port ? 70000 : free_udp_port();
  if (c.hold_port) {
    holder.emplace();
    holder->bind("0.0.0.0", probe_port);  // bound only; nothing is sent to it
  }
  PrinterDiscovery discovery(25.0, loopback(service.port(), probe_port));
  discovery.start();
  ASSERT_TRUE(wait_until([&] { return listener_port(logs) > 0; }));
  int port = listener_port(logs);
  std::vector<std::string> expected;
  if (c.hold_port)
    expected.push_back("UDP port " + std::to_string(probe_port) +
                       " is reserved by another local application; printer discovery is using available UDP port " +
                       std::to_string(port) + ".");
  if (c.invalid_port)
    expected.push_back("Unable to check whether UDP port 70000 is available: Invalid argument");
  expected.push_back(LISTENING + std::to_string(port) + ".");
  EXPECT_EQ(logs.messages(), expected);
  if (c.hold_port) {
    EXPECT_TRUE(logs.contains(expected[0], log::INFO));
  }
  if (c.invalid_port) {
    EXPECT_TRUE(logs.contains(expected[0], log::DEBUG));
  }

  // Discovery works all the same.
  answer(port, R"({"type": "marrowfen_printer_discovery_response_v1"})");
  EXPECT_TRUE(wait_until([&] { return discovery.printers().size() == 1; }));
  discovery.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, PortProbe,
                         ::testing::Values(ProbeCase{"held", true, false}, ProbeCase{"free", false, false},
                                           ProbeCase{"unusable", false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// An answer announcing the printers of `names`, at one endpoint.
std::string answer_of(const std::vector<std::string>& names, const std::string& hostname = "h") {
  Json entries = Json::array();
  for (const std::string& name : names) entries.push_back({{"printer_name", name}});
  return json::dumps(Json{{"type", RESPONSE_TYPE}, {"hostname", hostname}, {"printers", entries}});
}

std::vector<std::string> numbered(const std::string& stem, std::size_t from, std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = from; i < from + count; ++i) names.push_back(stem + std::to_string(i));
  return names;
}

// Any host on the network can answer: what one host announces must not grow
// the table, the log or the reports to the service without bound, nor keep the
// printers of other hosts out (its share of the table, and the table's own
// bound across hosts, are held by the table's tests).
TEST_F(PrinterDiscoveryTest, TakesNoMoreThanItsBoundsFromHostileAnswers) {
  auto clock = manual_clock(1000.0);
  PrinterDiscovery discovery(25.0, loopback(service.port(), free_udp_port()), clock);
  discovery.start();
  ASSERT_TRUE(wait_until([&] { return listener_port(logs) > 0; }));
  const int port = listener_port(logs);
  auto ignored = [](std::size_t count) {
    return "Ignored " + std::to_string(count) +
           " printer(s) announced by 127.0.0.1: discovery takes at most 256 printers from one answer, 32 from one "
           "address and 1024 in all, and names of at most 128 characters, page sizes of 64 and host names and "
           "addresses of 253.";
  };

  // Texts are counted in characters: 128 of them are taken for a name, 129 are
  // not; 65 are too many for a page size, 254 for a host name.
  std::string umlauts;
  for (int i = 0; i < 128; ++i) umlauts += "\xc3\xbc";
  Json mixed = json::loads(answer_of({umlauts, std::string(129, 'n')}));
  mixed["printers"].push_back({{"printer_name", "Page"}, {"default_page_size", std::string(65, 'x')}});
  answer(port, json::dumps(mixed));
  ASSERT_TRUE(logs.wait_for(ignored(2)));
  answer(port, answer_of({"Far host"}, std::string(254, 'h')));  // the whole answer shares the host name
  ASSERT_TRUE(logs.wait_for(ignored(1)));
  EXPECT_EQ(discovery.printers().size(), 1u);

  // One answer of 300 printers: the first 256 are read, and the host's share
  // of the table takes 31 more of them.
  answer(port, answer_of(numbered("A", 0, 300)));
  ASSERT_TRUE(logs.wait_for(ignored(269)));
  EXPECT_EQ(discovery.printers().size(), MAX_PRINTERS_PER_ADDRESS);

  // A printer it holds is still refreshed; a new one is refused.
  auto count_of = [&](const std::string& message) {
    const std::vector<std::string> all = messages_at(logs, log::DEBUG);
    return std::count(all.begin(), all.end(), message);
  };
  EXPECT_EQ(count_of(ignored(1)), 1);  // the far host's answer
  clock->set(1010.0);
  answer(port, answer_of({"A0", "C0"}));
  ASSERT_TRUE(wait_until([&] { return count_of(ignored(1)) == 2; }));
  discovery.stop();

  std::vector<Printer> printers = discovery.printers();
  ASSERT_EQ(printers.size(), MAX_PRINTERS_PER_ADDRESS);
  int refreshed = 0;
  for (const Printer& p : printers) {
    EXPECT_NE(p.name, "C0");
    if (p.name == "A0") refreshed += p.last_seen == 1010.0;
  }
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(messages_at(logs, log::INFO).size(), MAX_PRINTERS_PER_ADDRESS);
}

// A clock that fails once when told to, as any call a thread makes might.
class FailingClock : public testing::VirtualClock {
 public:
  explicit FailingClock(double start) : VirtualClock(Options{.start = start, .waits = Waits::Hold}) {}
  double now() const override {
    if (fail_now.exchange(false)) throw std::runtime_error("clock failed");
    return VirtualClock::now();
  }
  bool wait(StopSource& stop, double seconds) override {
    if (fail_wait.exchange(false)) throw std::runtime_error("wait failed");
    return VirtualClock::wait(stop, seconds);
  }
  mutable std::atomic<bool> fail_now{false};
  std::atomic<bool> fail_wait{false};
};

TEST_F(PrinterDiscoveryTest, AFailureInsideAThreadNeverEndsTheProcess) {
  auto clock = std::make_shared<FailingClock>(1000.0);
  PrinterDiscovery discovery(25.0, loopback(service.port(), free_udp_port()), clock);
  discovery.start();
  ASSERT_TRUE(wait_until([&] { return listener_port(logs) > 0; }));
  const int port = listener_port(logs);

  // The listener drops the answer it failed on and takes the next one.
  clock->fail_now = true;
  answer(port, answer_of({"First"}));
  ASSERT_TRUE(logs.wait_for("Dropped a printer discovery answer from 127.0.0.1: clock failed"));
  answer(port, answer_of({"Second"}));
  ASSERT_TRUE(wait_until([&] { return discovery.printers().size() == 1; }));
  EXPECT_THAT(names_of(discovery.printers()), ElementsAre("Second"));

  // A thread whose body fails ends with an ERROR line, and the process goes on.
  clock->fail_wait = true;
  ASSERT_TRUE(
      logs.wait_for("Printer discovery thread marrowfen-discovery-send ended after an unexpected failure: wait failed"));
  discovery.stop();
}

TEST_F(PrinterDiscoveryTest, DroppedWhileRunningLetsItsThreadsEndOnTheirOwn) {
  {
    PrinterDiscovery discovery(25.0, loopback(service.port(), free_udp_port()));
    discovery.start();
    ASSERT_TRUE(wait_until([&] { return listener_port(logs) > 0; }));
  }
  EXPECT_TRUE(wait_until([] { return discovery_thread_count() == 0; }, 5.0));
}

}  // namespace
}  // namespace marrowfen::discovery
