#pragma once
// The agent: keeps this computer present at the service, reports the local
// printers, fetches jobs one at a time and executes them; rides out outages.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/job_execution.h"
#include "client/marrowfen_client.h"
#include "discovery/printer_discovery.h"
#include "platform/http/http.h"
#include "platform/sync/clock.h"

namespace marrowfen::client {

inline constexpr double MAX_RECONNECT_DELAY = 30.0;
inline constexpr double DEFAULT_INTERVAL = 2.0;
// Before its first job a run lets discovery answer: it waits until a printer is
// listed or this long after discovery's first request (or, when no request goes
// out, after the sender's own wait for its listener), so a printer answering at
// once is known to the jobs already queued.
inline constexpr double DISCOVERY_START_WAIT = 3.0;

// Whether a failure is an outage to wait out.
bool is_retryable_server_error(const std::exception& failure);

// What a front end is told of a run as it goes, on the agent's thread. Each
// must return at once: the agent goes on only once it returns. Any may be empty.
struct RunnerEvents {
  // The first failure of an outage that the run waits out.
  std::function<void()> outage_began;
  // The first pass that went through after an outage.
  std::function<void()> connection_restored;
  // A job's final status ("succeeded", "failed" or "unknown") and its detail.
  std::function<void(const std::string& status, const std::string& detail)> job_finished;
};

class AgentRunner {
 public:
  AgentRunner(std::shared_ptr<MarrowfenClient> client,
              std::shared_ptr<discovery::PrinterDiscovery> discovery,
              double interval = DEFAULT_INTERVAL,
              std::shared_ptr<Clock> clock = system_clock(),
              double discovery_start_wait = DISCOVERY_START_WAIT,
              http::Timeout printer_timeout = {SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT,
                                               SUBMIT_TOTAL_TIMEOUT});

  // Callable from any thread; returns at once.
  void stop();
  // Set before run_forever.
  void set_events(RunnerEvents events) { _events = std::move(events); }
  // Runs until stopped or until a failure that ends the run, raised after the
  // final steps.
  void run_forever();

  // Executes one job with the printer listing taken before it was fetched.
  void _run_job(const PrintJob& job, const std::vector<discovery::Printer>& printers);

 private:
  // A job's final status that the service has not yet received; sent again at
  // the start of the next pass so no outcome is dropped during an outage.
  struct PendingReport {
    Json job_id;
    std::string shown_id;    // the id as written in log lines
    std::string status;
    std::string detail;
    bool owes_finished_line;   // "Print job ... finished ..." not yet written
  };

  // Reports a job's final status and rethrows a request failure. When the
  // service could not be reached (or answered 5xx/429), keeps the report as the
  // pending one and warns that it will be sent again.
  void _report_final_status(const PendingReport& report);
  // Sends the pending report, if any. The service not reachable (or 5xx/429)
  // or a 401: rethrown, the report kept. Any other refusal: dropped with a
  // warning, and the pass carries on.
  void _send_pending_report();
  // Waits on the stop event until discovery lists a printer or its first
  // answers are overdue; `started` is when discovery was started.
  void _await_first_answers(double started);

  std::shared_ptr<MarrowfenClient> _client;
  std::shared_ptr<discovery::PrinterDiscovery> _discovery;
  double _interval;
  std::shared_ptr<Clock> _clock;
  double _discovery_start_wait;
  http::Timeout _printer_timeout;   // of each submission to a printer
  Event _stop;
  std::optional<PendingReport> _pending_report;   // touched by the loop's thread only
  RunnerEvents _events;
};

}  // namespace marrowfen::client
