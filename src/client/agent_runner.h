#pragma once
// The agent: keeps this computer present at the service, reports the local
// printers, fetches jobs one at a time and executes them; rides out outages.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/marrowfen_client.h"
#include "discovery/printer_discovery.h"
#include "platform/http/http.h"
#include "platform/sync/event.h"

namespace marrowfen::client {

inline constexpr double MAX_RECONNECT_DELAY = 30.0;
inline constexpr double DEFAULT_INTERVAL = 2.0;

// Whether a failure is an outage to wait out.
bool is_retryable_server_error(const std::exception& failure);

// What becomes of a kept job outcome that the service did not take when it was
// sent again: kept while the service is unreachable or answers 5xx or 429;
// the run ends on a 401, as on any status call; any other answer means the
// service has heard it and decided, so the outcome is dropped.
enum class KeptReportFate { Keep, EndRun, Drop };
KeptReportFate kept_report_fate(const http::RequestFailure& failure);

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
  // A job's final status that the service has not yet received; sent again at
  // the start of the next pass so no outcome is dropped during an outage.
  struct PendingReport {
    std::string job_id;      // as sent in the status path
    std::string shown_id;    // the id as written in log lines
    std::string status;
    std::string detail;
    bool owes_finished_line;   // "Print job ... finished ..." not yet written
  };

  // Reports a job's final status. When the report fails with a request
  // failure, keeps it as the pending report and rethrows; warns that it will
  // be sent again when the failure is an outage.
  void _report_final_status(const PendingReport& report);
  // Sends the pending report, if any, once; its failure never holds up the
  // rest of the pass, but for a 401, which is raised (kept_report_fate).
  void _send_pending_report();

  std::shared_ptr<MarrowfenClient> _client;
  std::shared_ptr<discovery::PrinterDiscovery> _discovery;
  double _interval;
  std::shared_ptr<Clock> _clock;
  Event _stop;
  std::optional<PendingReport> _pending_report;   // touched by the loop's thread only
};

}  // namespace marrowfen::client
