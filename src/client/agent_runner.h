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
#include "client/print_job.h"
#include "client/service_failure.h"
#include "discovery/printer_discovery.h"
#include "platform/http/http.h"
#include "platform/sync/clock.h"

namespace marrowfen::client {

inline constexpr double MAX_RECONNECT_DELAY = 30.0;
inline constexpr double DEFAULT_INTERVAL = 2.0;
// Before its first job a run lets discovery answer: it waits until this long
// after discovery's first request (or, when no request goes out, after the
// sender's own wait for its listener), so a printer answering at once is known
// to the jobs already queued. Once a printer is listed the wait ends sooner,
// DISCOVERY_SETTLE_WAIT after the first request, so that the other printer
// services of the site, which answer the same request a moment apart, are
// known too. Both are measured on a steady clock.
inline constexpr double DISCOVERY_START_WAIT = 3.0;
inline constexpr double DISCOVERY_SETTLE_WAIT = 1.0;

// A clock whose time is the system's steady clock, which no correction of the
// wall clock moves; its waits are those of the stop event.
std::shared_ptr<Clock> steady_system_clock();

// What a front end is told of a run as it goes, on the agent's thread. Each
// must return at once: the agent goes on only once it returns. Any may be empty.
struct RunnerEvents {
  // The first failure of an outage that the run waits out.
  std::function<void()> outage_began;
  // The first pass that went through after an outage.
  std::function<void()> connection_restored;
  // A job's final status ("succeeded", "failed" or "unknown") and its detail.
  std::function<void(const std::string& status, const std::string& detail)> job_finished;
  // A job the service handed out, just before it is executed with `printers`,
  // the listing taken before it was fetched (the one it is routed among).
  std::function<void(const PrintJob& job, const std::vector<discovery::Printer>& printers)> job_received;
  // A request failure of a pass, before the run acts on it: `ends` when it
  // ends the run, otherwise one of an outage that the run waits out.
  std::function<void(const http::RequestFailure& failure, bool ends)> request_failed;
};

class AgentRunner {
 public:
  AgentRunner(std::shared_ptr<MarrowfenClient> client,
              std::shared_ptr<discovery::PrinterDiscovery> discovery,
              double interval = DEFAULT_INTERVAL,
              std::shared_ptr<Clock> clock = system_clock(),
              double discovery_start_wait = DISCOVERY_START_WAIT,
              http::Timeout printer_timeout = {SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT,
                                               SUBMIT_TOTAL_TIMEOUT},
              std::shared_ptr<Clock> steady_clock = nullptr);

  // Callable from any thread; returns at once.
  void stop();
  // Set before run_forever.
  void set_events(RunnerEvents events);
  // Runs until stopped or until a failure that ends the run, raised after the
  // final steps.
  void run_forever();

  // Executes one job with the printer listing taken before it was fetched.
  void _run_job(const PrintJob& job, const std::vector<discovery::Printer>& printers);

 private:
  struct Loop;   // the loop's own state, local to one run

  // One pass: the printer snapshot, the kept report, presence, the first
  // wait for discovery, the next job; then the outage rule or the pause.
  void _pass(Loop& loop);
  // The steps of a pass, in order.
  // Heartbeat and printer report when due or when the printers changed, and
  // the log line that goes with them.
  void _report_presence(Loop& loop, double now, const std::vector<discovery::Printer>& printers);
  // In the first pass only: lets discovery answer before the first job is
  // asked for. Returns whether it waited, in which case the next pass follows
  // at once and lists the printers afresh.
  bool _await_discovery_once(Loop& loop, const std::vector<discovery::Printer>& printers);
  // Asks for the next job and executes it. Returns whether one came.
  bool _fetch_and_run_job(const std::vector<discovery::Printer>& printers);
  // A request failure of a pass: an outage is logged and waited out with the
  // growing delay; anything else is logged and false returned (the caller
  // raises it).
  bool _ride_out(Loop& loop, const http::RequestFailure& failure);
  // After a pass that completed: "Connection to Marrowfen restored." when
  // an outage came before it.
  void _note_completed(Loop& loop);
  // Whichever way the run ends.
  void _final_steps();

  // Waits on the stop event, on the steady clock, until discovery's first
  // answers are in (DISCOVERY_SETTLE_WAIT after its first request once a
  // printer is listed) or overdue; `started` is when discovery was started,
  // on that clock.
  void _await_first_answers(double started);

  std::shared_ptr<MarrowfenClient> _client;
  std::shared_ptr<discovery::PrinterDiscovery> _discovery;
  double _interval;
  std::shared_ptr<Clock> _clock;
  std::shared_ptr<Clock> _steady_clock;   // of the start's wait for discovery
  double _discovery_start_wait;
  http::Timeout _printer_timeout;   // of each submission to a printer
  Event _stop;
  JobReports _reports;   // used by the loop's thread only
  RunnerEvents _events;
};

}  // namespace marrowfen::client
