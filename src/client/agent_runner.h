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
#include "journal/job_journal.h"
#include "platform/http/http.h"
#include "platform/sync/clock.h"
#include "platform/sync/stop.h"

namespace marrowfen::client {

inline constexpr double MAX_RECONNECT_DELAY = 30.0;
inline constexpr double DEFAULT_INTERVAL = 2.0;
// Before its first job a run lets discovery answer: the first job is asked for
// once a printer has answered, or at the latest this long after discovery's
// first request (or, when no request goes out, after the sender's own wait for
// its listener). That job goes at once when its printer is listed; otherwise it
// waits for its printer until DISCOVERY_SETTLE_WAIT after the first request
// when some printer has answered (the other printer services of the site
// answer the same request a moment apart), until the bound above when none
// has. All measured on a steady clock.
inline constexpr double DISCOVERY_START_WAIT = 3.0;
inline constexpr double DISCOVERY_SETTLE_WAIT = 1.0;

// How long the loop may go without a sign of life, by the bounds of its own
// steps: a pass without a job (a kept report, heartbeat and printer report of
// 15 s each, a 35 s long poll, each with its connect time, and the longest
// wait between them) ends well within PASS_BOUND, and a job's execution (a
// download of at most 15 minutes, a submission of at most 10 minutes and its
// status reports) within JOB_BOUND.
inline constexpr double PASS_BOUND = 300.0;
inline constexpr double JOB_BOUND = DOWNLOAD_TOTAL_TIMEOUT + SUBMIT_TOTAL_TIMEOUT + PASS_BOUND;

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
  // A job's final status (succeeded, failed or unknown) and its detail.
  std::function<void(JobStatus status, const std::string& detail)> job_finished;
  // The loop is alive and goes into a step that ends within `seconds` by its
  // own bounds: PASS_BOUND at the start of each pass, JOB_BOUND before each
  // job is executed. A watchdog that hears nothing more once that time is up
  // has a hung agent before it.
  std::function<void(double seconds)> progress;
  // A job the service handed out, just before it is executed with `printers`,
  // the listing it is routed among.
  std::function<void(const PrintJob& job, const std::vector<discovery::Printer>& printers)> job_received;
  // A request failure of a pass, before the run acts on it: `ends` when it
  // ends the run, otherwise one of an outage that the run waits out.
  std::function<void(const http::RequestFailure& failure, bool ends)> request_failed;
};

// Serves one run. Its stop is the agent's one stop: the loop and its waits, the
// start's wait for discovery, every request of the client's session and each
// submission to a printer observe it, so a stop cuts a request in flight short
// (a long poll within a tenth of a second) and the run ends, after its final
// steps, by returning.
class AgentRunner {
 public:
  // Ties the client's session to this runner's stop.
  AgentRunner(std::shared_ptr<MarrowfenClient> client,
              std::shared_ptr<discovery::PrinterDiscovery> discovery,
              double interval = DEFAULT_INTERVAL,
              std::shared_ptr<Clock> clock = system_clock(),
              double discovery_start_wait = DISCOVERY_START_WAIT,
              http::Timeout printer_timeout = {SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT,
                                               SUBMIT_TOTAL_TIMEOUT},
              std::shared_ptr<Clock> steady_clock = nullptr);

  // Callable from any thread; returns at once. A request in flight is cut
  // short; a job whose PDF the printer holds is reported `unknown` first.
  void stop();
  // Set before run_forever.
  void set_events(RunnerEvents events);
  // The agent's job journal, set before run_forever: the run starts by
  // reporting the outcomes it still owes the service (after discovery has
  // started, before the first job), and each job's steps go into it. Without
  // one, the run's outcomes live in memory only.
  void set_journal(std::shared_ptr<journal::JobJournal> journal);
  // Runs until stopped, returning after the final steps, or until a failure
  // that ends the run, raised after them.
  void run_forever();

 private:
  struct Loop;   // the loop's own state, local to one run

  // One pass: the printer snapshot, the kept report, presence, the first
  // wait for discovery, the next job; then the outage rule or the pause.
  void _pass(Loop& loop);
  // The steps of a pass, in order.
  // Heartbeat and printer report when due or when the printers changed, and
  // the log line that goes with them.
  void _report_presence(Loop& loop, double now, const std::vector<discovery::Printer>& printers);
  // Until the first job: lets discovery answer before the first job is asked
  // for (until its first answer), then asks for the first job itself and runs
  // it at once when its printer is listed, or once that printer answers
  // (within the start's bounds), with the printers listed afresh. Returns
  // whether it took the pass's job step (after a poll without a job, the
  // pause after the pass included), in which case the next pass follows at
  // once and lists the printers afresh.
  bool _await_discovery_once(Loop& loop, const std::vector<discovery::Printer>& printers);
  // Asks for the next job and executes it with the printer listing taken
  // before it was fetched. Returns whether one came.
  bool _fetch_and_run_job(const std::vector<discovery::Printer>& printers);
  // Executes one job, after the sign of life that bounds it.
  void _execute(const PrintJob& job, const std::vector<discovery::Printer>& printers);
  // A request failure of a pass: an outage is logged and waited out with the
  // growing delay; anything else is logged and false returned (the caller
  // raises it).
  bool _ride_out(Loop& loop, const http::RequestFailure& failure);
  // After a pass that completed: "Connection to Marrowfen restored." when
  // an outage came before it.
  void _note_completed(Loop& loop);
  // Whichever way the run ends.
  void _final_steps();

  // Waits on the stop event, on the steady clock, until the listing is
  // `enough`, or until the start's bounds: DISCOVERY_SETTLE_WAIT after
  // discovery's first request once some printer is listed, the start wait
  // after it otherwise (or after the sender's own wait when no request went
  // out), counted from when discovery was started.
  void _await_first_answers(Loop& loop,
                            const std::function<bool(const std::vector<discovery::Printer>&)>& enough);

  std::shared_ptr<MarrowfenClient> _client;
  std::shared_ptr<discovery::PrinterDiscovery> _discovery;
  double _interval;
  std::shared_ptr<Clock> _clock;
  std::shared_ptr<Clock> _steady_clock;   // of the start's wait for discovery
  double _discovery_start_wait;
  http::Timeout _printer_timeout;   // of each submission to a printer
  StopSource _stop;
  JobReports _reports;   // used by the loop's thread only
  RunnerEvents _events;
};

}  // namespace marrowfen::client
