// Discovery costs: answer datagrams handled per second by the real listener
// over loopback, and listing a table of 1,000 printers.
//   discovery_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery_protocol.h"
#include "discovery/printer_table.h"
#include "discovery/printer_discovery.h"
#include "marrowfen/version.h"
#include "platform/log/logging.h"
#include "platform/udp/udp_socket.h"

namespace {

using namespace marrowfen;
using namespace marrowfen::discovery;

// A fixed wall time that counts how often it is read: the listener reads it
// once for every record it stores.
class CountingClock : public Clock {
 public:
  double now() const override {
    reads.fetch_add(1, std::memory_order_relaxed);
    return 1000.0;
  }
  mutable std::atomic<long> reads{0};
};

// Learns the listener's port from its DEBUG line.
class PortCatcher : public log::Handler {
 public:
  std::atomic<int> port{0};

 protected:
  void emit(const log::LogRecord& record) override {
    if (record.msg.rfind("Listening for printer discovery responses", 0) == 0 && !record.args.empty())
      port = static_cast<int>(std::get<long long>(record.args[0]));
  }
};

struct LoopbackDiscovery {
  explicit LoopbackDiscovery(std::shared_ptr<Clock> clock) {
    sink.bind("127.0.0.1", 0);  // takes the requests; never read
    udp::UdpSocket probe;
    probe.bind("127.0.0.1", 0);
    DiscoveryNetwork network;
    network.broadcast_address = "127.0.0.1";
    network.discovery_port = sink.local_port();
    network.probe_port = probe.local_port();
    network.listen_address = "127.0.0.1";
    probe.close();
    auto& logger = log::get_logger(log::DISCOVERY_LOGGER_NAME);
    logger.set_level(log::DEBUG);
    logger.set_propagate(false);
    catcher->set_level(log::DEBUG);
    logger.add_handler(catcher);
    discovery = std::make_unique<PrinterDiscovery>(DEFAULT_STALE_SECONDS, network, clock);
    discovery->start();
    for (int i = 0; i < 500 && catcher->port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The listener's INFO lines are not what is measured.
    logger.set_level(log::WARNING);
    if (catcher->port == 0) throw std::runtime_error("listener did not start");
  }
  ~LoopbackDiscovery() {
    discovery->stop();
    log::get_logger(log::DISCOVERY_LOGGER_NAME).remove_handler(catcher);
  }
  int port() const { return catcher->port; }

  udp::UdpSocket sink;
  std::shared_ptr<PortCatcher> catcher = std::make_shared<PortCatcher>();
  std::unique_ptr<PrinterDiscovery> discovery;
};

std::string answer_for(int printer) {
  return R"({"type": "marrowfen_printer_discovery_response_v1", "ip": "10.0.)" + std::to_string(printer / 250) + "." +
         std::to_string(printer % 250 + 1) + R"(", "port": 9100, "hostname": "host)" + std::to_string(printer) +
         R"(", "printer_name": "Printer )" + std::to_string(printer) + R"(", "default_page_size": "4x6"})";
}

// The answering hosts: a host may hold only so many records of the table
// (MAX_PRINTERS_PER_ADDRESS), so printer i answers from 127.0.0.(2 + i / 25), an
// address of its own for every 25 printers, as a site of many hosts would.
class Hosts {
 public:
  explicit Hosts(int printers) {
    for (int i = 0; i < (printers + PER_HOST - 1) / PER_HOST; ++i) {
      _sockets.emplace_back();
      _sockets.back().bind("127.0.0." + std::to_string(2 + i), 0);
    }
  }
  void send(int printer, const std::string& datagram, int port) {
    _sockets[printer / PER_HOST].send_to(datagram, "127.0.0.1", port);
  }

 private:
  static constexpr int PER_HOST = 25;
  std::vector<udp::UdpSocket> _sockets;
};

// One sender as fast as it can go; the rate is of datagrams the listener
// handled (the kernel drops what overflows the listener's receive buffer).
void BM_ListenerDatagramsPerSecond(benchmark::State& state) {
  const int printers = 100;
  const long batch = state.range(0);
  auto clock = std::make_shared<CountingClock>();
  LoopbackDiscovery loop(clock);
  std::vector<std::string> answers;
  for (int i = 0; i < printers; ++i) answers.push_back(answer_for(i));
  Hosts hosts(printers);

  long sent = 0, handled = 0;
  double seconds = 0;
  for (auto _ : state) {
    const long before = clock->reads.load();
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < batch; ++i) hosts.send(static_cast<int>(i % printers), answers[i % printers], loop.port());
    // Wait until the listener has drained its queue.
    long last = -1;
    auto last_change = std::chrono::steady_clock::now();
    auto end = last_change;
    for (;;) {
      long now_count = clock->reads.load() - before;
      auto now = std::chrono::steady_clock::now();
      if (now_count != last) {
        last = now_count;
        last_change = end = now;
        if (now_count >= batch) break;
      } else if (now - last_change > std::chrono::milliseconds(200)) {
        break;
      }
      std::this_thread::yield();
    }
    double elapsed = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    sent += batch;
    handled += last;
  }
  std::vector<Printer> table = loop.discovery->printers();
  bool correct = table.size() == static_cast<std::size_t>(printers);
  for (const Printer& p : table) {
    correct = correct && p.external_key == p.endpoint + "|" + p.name && p.default_page_size == "4x6" &&
              p.endpoint.rfind("http://10.0.", 0) == 0 && p.endpoint.size() > 15;
  }
  if (!correct) state.SkipWithError("the printer table is not what the answers announced");
  state.counters["handled_per_s"] = benchmark::Counter(static_cast<double>(handled) / seconds);
  state.counters["dropped_pct"] = benchmark::Counter(100.0 * static_cast<double>(sent - handled) / sent);
}
BENCHMARK(BM_ListenerDatagramsPerSecond)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The listener's work for one datagram (receive, read, table update under the
// mutex) on this thread, in CPU time: what one core could handle when the
// machine is busy with other things.
void BM_ListenerWorkPerDatagram(benchmark::State& state) {
  udp::UdpSocket listener;
  listener.bind("127.0.0.1", 0);
  listener.set_receive_timeout(1.0);
  Hosts hosts(100);
  std::vector<std::string> answers;
  for (int i = 0; i < 100; ++i) answers.push_back(answer_for(i));
  std::mutex mutex;
  PrinterTable table;
  auto now = [] { return 1000.0; };
  auto on_new = [](const Printer&) {};
  const int batch = 100;  // fits the socket's receive buffer
  long handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) hosts.send(i, answers[i], listener.local_port());
    state.ResumeTiming();
    for (int i = 0; i < batch; ++i) {
      auto datagram = listener.receive();
      if (!datagram) break;
      auto answer = parse_answer(datagram->data, datagram->source_address);
      if (!answer) continue;
      std::lock_guard lock(mutex);
      table.update(*answer, now, on_new);
      ++handled;
    }
  }
  if (table.size() != 100) state.SkipWithError("the printer table is not what the answers announced");
  state.SetItemsProcessed(handled);
}
BENCHMARK(BM_ListenerWorkPerDatagram)->Unit(benchmark::kMicrosecond);

// printers() of a running discovery whose table holds 1,000 printers.
void BM_PrintersOfThousand(benchmark::State& state) {
  auto clock = std::make_shared<CountingClock>();
  LoopbackDiscovery loop(clock);
  Hosts hosts(1000);
  for (int round = 0; round < 50 && loop.discovery->printers().size() < 1000; ++round) {
    for (int i = 0; i < 1000; ++i) {
      hosts.send(i, answer_for(i), loop.port());
      if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (loop.discovery->printers().size() != 1000) {
    state.SkipWithError("could not fill the table");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(loop.discovery->printers());
}
BENCHMARK(BM_PrintersOfThousand)->Unit(benchmark::kMicrosecond);

// The table alone: prune (nothing stale) and sorted listing of 1,000 records.
void BM_PrinterTableListThousand(benchmark::State& state) {
  PrinterTable table;
  for (int i = 0; i < 1000; ++i) {
    Printer p;
    p.name = (i % 2 ? "printer " : "Printer ") + std::to_string((i * 7919) % 1000);
    p.endpoint = "http://10.0.0." + std::to_string(i % 250) + ":9100";
    p.external_key = p.endpoint + "|" + p.name + "|" + std::to_string(i);
    p.last_seen = 1000.0;
    table.put(p);
  }
  for (auto _ : state) benchmark::DoNotOptimize(table.prune_and_list(1000.0, 25.0));
}
BENCHMARK(BM_PrinterTableListThousand)->Unit(benchmark::kMicrosecond);

// Reading one answer datagram, without sockets.
void BM_ParseAnswer(benchmark::State& state) {
  const std::string datagram = answer_for(42);
  for (auto _ : state) benchmark::DoNotOptimize(parse_answer(datagram, "10.0.0.7"));
}
BENCHMARK(BM_ParseAnswer);

}  // namespace

BENCHMARK_MAIN();
