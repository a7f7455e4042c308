#include "discovery/printer_discovery.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "discovery/discovery_protocol.h"
#include "discovery/printer_table.h"
#include "marrowfen/loggers.h"
#include "platform/thread/thread_name.h"
#include "platform/udp/udp_socket.h"

namespace marrowfen::discovery {
namespace {

// The events and the response port of one start(): the two threads of that
// start share them, so threads left over from an earlier start never see the
// events of a later one.
struct Run {
  StopSource stop;
  Event listener_ready;
  // Written by the listener before it sets listener_ready; read by the sender
  // after that.
  std::mutex port_mutex;
  std::optional<int> response_port;
  // Set by the sender after its first broadcast cycle.
  std::atomic<bool> first_request_sent{false};

  std::optional<int> current_response_port() {
    std::lock_guard lock(port_mutex);
    return response_port;
  }
  void set_response_port(std::optional<int> port) {
    std::lock_guard lock(port_mutex);
    response_port = port;
  }
};

// One background thread and the event it sets when its body has returned, so
// that stop() can wait for it with a time-out.
struct Worker {
  std::thread thread;
  std::shared_ptr<Event> finished;
};

}  // namespace

struct PrinterDiscovery::State {
  State(double stale, DiscoveryNetwork net, std::shared_ptr<Clock> clk)
      : stale_seconds(stale), network(std::move(net)), clock(std::move(clk)) {}

  const double stale_seconds;
  const DiscoveryNetwork network;
  const std::shared_ptr<Clock> clock;

  std::mutex table_mutex;
  PrinterTable table;

  // Guards run and workers; start() and stop() hold it.
  std::mutex lifecycle_mutex;
  std::shared_ptr<Run> run = std::make_shared<Run>();
  std::vector<Worker> workers;

  void listen(Run& run);
  void take_answer(const udp::Datagram& datagram, const std::function<double()>& now);
  void send(Run& run);
  void probe_port(int listener_port);
};

void PrinterDiscovery::State::probe_port(int listener_port) {
  const int port = network.probe_port;
  try {
    udp::UdpSocket probe;
    try {
      probe.bind(network.listen_address, port);
    } catch (const std::system_error& failure) {
      if (!udp::is_address_in_use(failure)) throw;
      log::discovery_logger().info(
          "UDP port %s is reserved by another local application; printer discovery is using available UDP port %s.",
          port, listener_port);
    }
  } catch (const std::system_error& failure) {
    log::discovery_logger().debug("Unable to check whether UDP port %s is available: %s", port, failure);
  }
}

void PrinterDiscovery::State::listen(Run& run) {
  std::optional<udp::UdpSocket> socket;
  try {
    socket.emplace();
    socket->set_reuse_address(true);
    socket->bind(network.listen_address, 0);
    int port = socket->local_port();
    run.set_response_port(port);
    socket->set_receive_timeout(network.receive_timeout);
    probe_port(port);
    log::discovery_logger().debug("Listening for printer discovery responses on UDP %s.", port);
  } catch (const std::system_error& failure) {
    socket.reset();
    log::discovery_logger().error("Unable to listen for printer discovery responses: %s", failure);
    run.listener_ready.set();
    return;
  }
  run.listener_ready.set();

  auto now = [this] { return clock->now(); };
  while (!run.stop.stop_requested()) {
    std::optional<udp::Datagram> datagram;
    try {
      datagram = socket->receive(udp::MAX_DATAGRAM_SIZE);
    } catch (const std::system_error&) {
      continue;
    }
    if (!datagram) continue;
    try {
      take_answer(*datagram, now);
    } catch (const std::exception& failure) {
      // Whatever one datagram does, the listener goes on with the next.
      log::discovery_logger().debug("Dropped a printer discovery answer from %s: %s", datagram->source_address,
                                    failure);
    }
  }
}

void PrinterDiscovery::State::take_answer(const udp::Datagram& datagram, const std::function<double()>& now) {
  std::optional<ParsedAnswer> answer = parse_answer(datagram.data, datagram.source_address);
  if (!answer) return;
  std::size_t refused = 0;
  {
    // The line about a new printer is written before the lock is let go, so it
    // always comes before anything a reader of the table logs about that printer.
    std::lock_guard lock(table_mutex);
    refused = table.update(*answer, now, [](const Printer& printer) {
      log::discovery_logger().info("Discovered local printer %s at %s.", printer.name, printer.endpoint);
    });
  }
  if (answer->dropped + refused > 0) {
    log::discovery_logger().debug(
        "Ignored %d printer(s) announced by %s: discovery takes at most %d printers from one answer, %d from one "
        "address and %d in all, and names of at most %d characters, page sizes of %d and host names and "
        "addresses of %d.",
        answer->dropped + refused, datagram.source_address, MAX_ANSWER_PRINTERS, MAX_PRINTERS_PER_ADDRESS,
        MAX_PRINTERS, MAX_NAME_LENGTH, MAX_PAGE_SIZE_LENGTH, MAX_HOST_LENGTH);
  }
}

void PrinterDiscovery::State::send(Run& run) {
  std::optional<int> port;
  if (run.listener_ready.wait(SENDER_READY_WAIT)) port = run.current_response_port();
  if (!port) {
    log::discovery_logger().error("Printer discovery cannot start because its UDP listener is unavailable.");
    return;
  }
  const std::string request = build_request(*port);
  const std::string legacy_request = build_legacy_request(*port);
  while (!run.stop.stop_requested()) {
    try {
      udp::UdpSocket socket;
      socket.set_broadcast(true);
      socket.send_to(request, network.broadcast_address, network.discovery_port);
      socket.send_to(legacy_request, network.broadcast_address, network.discovery_port);
    } catch (const std::system_error& failure) {
      log::discovery_logger().debug("Failed to broadcast printer discovery: %s", failure);
    }
    run.first_request_sent = true;
    clock->wait(run.stop, network.broadcast_period);
  }
}

namespace {

template <typename Body>
Worker launch(const char* name, Body body) {
  auto finished = std::make_shared<Event>();
  std::thread thread([body = std::move(body), finished, name]() mutable {
    // A failure that escaped a thread's body would end the whole process.
    try {
      body();
    } catch (const std::exception& failure) {
      log::discovery_logger().error("Printer discovery thread %s ended after an unexpected failure: %s", name, failure);
    } catch (...) {
      log::discovery_logger().error("Printer discovery thread %s ended after an unexpected failure.", name);
    }
    finished->set();
  });
  threads::set_thread_name(thread, name);
  return Worker{std::move(thread), std::move(finished)};
}

}  // namespace

PrinterDiscovery::PrinterDiscovery(double stale_seconds, DiscoveryNetwork network, std::shared_ptr<Clock> clock)
    : _state(std::make_shared<State>(stale_seconds, std::move(network), clock ? std::move(clock) : system_clock())) {}

PrinterDiscovery::~PrinterDiscovery() {
  // Nobody can reach these threads any more: tell them to end, and let them
  // finish on their own; they keep what they use alive.
  std::lock_guard lock(_state->lifecycle_mutex);
  _state->run->stop.request_stop();
  for (Worker& worker : _state->workers) worker.thread.detach();
  _state->workers.clear();
}

void PrinterDiscovery::start() {
  std::lock_guard lock(_state->lifecycle_mutex);
  if (!_state->workers.empty()) return;
  auto run = std::make_shared<Run>();
  _state->run = run;
  auto state = _state;
  _state->workers.push_back(launch(RECEIVE_THREAD_NAME, [state, run] { state->listen(*run); }));
  _state->workers.push_back(launch(SEND_THREAD_NAME, [state, run] { state->send(*run); }));
}

void PrinterDiscovery::stop() {
  std::lock_guard lock(_state->lifecycle_mutex);
  _state->run->stop.request_stop();
  // The listener first, then the sender.
  for (Worker& worker : _state->workers) {
    if (worker.finished->wait(THREAD_STOP_WAIT)) worker.thread.join();
    else worker.thread.detach();
  }
  _state->workers.clear();
}

bool PrinterDiscovery::first_request_sent() const {
  std::lock_guard lock(_state->lifecycle_mutex);
  return _state->run->first_request_sent;
}

std::vector<Printer> PrinterDiscovery::printers() {
  const double now = _state->clock->now();
  std::lock_guard lock(_state->table_mutex);
  return _state->table.prune_and_list(now, _state->stale_seconds);
}

}  // namespace marrowfen::discovery
