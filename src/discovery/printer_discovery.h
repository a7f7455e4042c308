#pragma once
// The table of printers heard recently, and the two discovery threads that fill it.

#include <memory>
#include <string>
#include <vector>

#include "discovery/printer.h"
#include "platform/sync/clock.h"

namespace marrowfen::discovery {

inline constexpr int DISCOVERY_PORT = 46001;
inline constexpr int DEFAULT_RESPONSE_PORT = 46002;
inline constexpr const char* BROADCAST_ADDRESS = "255.255.255.255";
inline constexpr double DEFAULT_STALE_SECONDS = 25.0;
inline constexpr double BROADCAST_PERIOD = 5.0;
// The names of the two threads. Linux keeps only their first 15 characters.
inline constexpr const char* RECEIVE_THREAD_NAME = "marrowfen-discovery-receive";
inline constexpr const char* SEND_THREAD_NAME = "marrowfen-discovery-send";
// How long the sender waits for the listener, and stop() for each thread.
inline constexpr double SENDER_READY_WAIT = 2.0;
inline constexpr double THREAD_STOP_WAIT = 2.0;
inline constexpr double LISTENER_RECEIVE_TIMEOUT = 1.0;

// Where requests go and which port is probed. The defaults are the real values;
// tests point them at loopback.
struct DiscoveryNetwork {
  std::string broadcast_address = BROADCAST_ADDRESS;
  int discovery_port = DISCOVERY_PORT;
  int probe_port = DEFAULT_RESPONSE_PORT;
  std::string listen_address = "0.0.0.0";
  double broadcast_period = BROADCAST_PERIOD;
  // How long the listener waits for one datagram before it looks at its stop
  // event again: bounds how long stop() waits for it.
  double receive_timeout = LISTENER_RECEIVE_TIMEOUT;
};

class PrinterDiscovery {
 public:
  explicit PrinterDiscovery(double stale_seconds = DEFAULT_STALE_SECONDS,
                            DiscoveryNetwork network = {},
                            std::shared_ptr<Clock> clock = system_clock());
  ~PrinterDiscovery();
  PrinterDiscovery(const PrinterDiscovery&) = delete;
  PrinterDiscovery& operator=(const PrinterDiscovery&) = delete;

  void start();
  void stop();
  // Prunes records older than stale_seconds and lists the rest sorted by the
  // Unicode lower-case form of their names (stable).
  std::vector<Printer> printers();
  // Whether the sender of the current start has made its first broadcast
  // (whether or not the datagrams went out). Stays false when it gave up.
  bool first_request_sent() const;

  // Shared with the threads, which keep it alive on their own.
  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace marrowfen::discovery
