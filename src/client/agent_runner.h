#pragma once
// The agent: keeps this computer present at the service, reports the local
// printers, fetches jobs one at a time and executes them; rides out outages.

#include <exception>
#include <memory>
#include <vector>

#include "client/marrowfen_client.h"
#include "discovery/printer_discovery.h"
#include "platform/sync/event.h"

namespace marrowfen::client {

inline constexpr double MAX_RECONNECT_DELAY = 30.0;
inline constexpr double DEFAULT_INTERVAL = 2.0;

// Whether a failure is an outage to wait out.
bool is_retryable_server_error(const std::exception& failure);

class AgentRunner {
 public:
  AgentRunner(std::shared_ptr<MarrowfenClient> client,
              std::shared_ptr<discovery::PrinterDiscovery> discovery,
              double interval = DEFAULT_INTERVAL,
              std::shared_ptr<Clock> clock = system_clock());

  // Callable from any thread; returns at once.
  void stop();
  // Runs until stopped or until a failure that ends the run, raised after the
  // final steps.
  void run_forever();

  // Executes one job with the printer listing taken before it was fetched.
  void _run_job(const PrintJob& job, const std::vector<discovery::Printer>& printers);

 private:
  std::shared_ptr<MarrowfenClient> _client;
  std::shared_ptr<discovery::PrinterDiscovery> _discovery;
  double _interval;
  std::shared_ptr<Clock> _clock;
  Event _stop;
};

}  // namespace marrowfen::client
