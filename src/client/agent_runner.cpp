#include "client/agent_runner.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "client/job_execution.h"
#include "discovery/printer_report.h"
#include "marrowfen/loggers.h"
#include "platform/http/http.h"

namespace marrowfen::client {

namespace {

constexpr double REPORT_PERIOD = 10.0;
constexpr double ACTIVITY_LOG_PERIOD = 60.0;
constexpr int FIRST_RECONNECT_DELAY = 1;
// How often the start's wait for discovery looks at the printer table.
constexpr double DISCOVERY_POLL_STEP = 0.05;

class SteadyClock : public Clock {
 public:
  double now() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

// What identifies a printer list for the service: its API form, which leaves
// out last_seen, so a printer that merely answers again changes nothing.
using Fingerprint = Json;

Fingerprint fingerprint_of(const std::vector<discovery::Printer>& printers) { return discovery::api_list(printers); }

}  // namespace

std::shared_ptr<Clock> steady_system_clock() {
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

AgentRunner::AgentRunner(std::shared_ptr<MarrowfenClient> client,
                         std::shared_ptr<discovery::PrinterDiscovery> discovery, double interval,
                         std::shared_ptr<Clock> clock, double discovery_start_wait, http::Timeout printer_timeout,
                         std::shared_ptr<Clock> steady_clock)
    : _client(std::move(client)),
      _discovery(std::move(discovery)),
      _interval(interval),
      _clock(clock ? std::move(clock) : system_clock()),
      // The system's wall clock goes with the system's steady clock; a clock
      // of the caller's own (a test's) serves for both unless one is given.
      _steady_clock(steady_clock ? std::move(steady_clock)
                                 : (_clock == system_clock() ? steady_system_clock() : _clock)),
      _discovery_start_wait(discovery_start_wait),
      _printer_timeout(printer_timeout),
      _reports(_client, _clock) {
  _client->session().set_stop(_stop.token());
}

void AgentRunner::stop() { _stop.request_stop(); }

void AgentRunner::set_events(RunnerEvents events) {
  _events = std::move(events);
  _reports.set_on_final(_events.job_finished);
}

void AgentRunner::set_journal(std::shared_ptr<journal::JobJournal> journal) { _reports.set_journal(std::move(journal)); }

struct AgentRunner::Loop {
  double last_report = 0;            // start of the last pass whose heartbeat and report succeeded
  double last_activity_log = 0;      // start of the last pass that logged a line about the connection
  std::optional<Fingerprint> reported_printers;   // none differs from every list
  int reconnect_delay = FIRST_RECONNECT_DELAY;
  bool disconnected = false;         // an outage since the last pass that completed
  bool first_answers_awaited = false;
  bool first_job_asked = false;
  double discovery_started = 0;
  std::optional<double> first_request_seen;   // on the steady clock
};

void AgentRunner::run_forever() {
  log::program_logger().info("Starting local Marrowfen printer discovery.");
  _discovery->start();
  Loop loop;
  loop.discovery_started = _steady_clock->now();
  try {
    // What an earlier run owes the service goes out before the first job.
    _reports.recover();
    while (!_stop.stop_requested()) _pass(loop);
  } catch (const Stopped&) {
    // The stop cut a request or a wait short: the run ends as after any stop.
  } catch (...) {
    _final_steps();
    throw;
  }
  _final_steps();
}

void AgentRunner::_pass(Loop& loop) {
  if (_events.progress) _events.progress(PASS_BOUND);
  const double now = _clock->now();
  const std::vector<discovery::Printer> printers = _discovery->printers();
  bool next_pass_at_once = false;
  try {
    _reports.send_kept();
    _report_presence(loop, now, printers);
    next_pass_at_once = _await_discovery_once(loop, printers) || _fetch_and_run_job(printers);
  } catch (const http::RequestFailure& failure) {
    if (!_ride_out(loop, failure)) throw;
    return;
  }
  _note_completed(loop);
  if (!next_pass_at_once) _clock->wait(_stop, _interval);
}

void AgentRunner::_report_presence(Loop& loop, double now, const std::vector<discovery::Printer>& printers) {
  auto& log = log::program_logger();
  Fingerprint fingerprint = fingerprint_of(printers);
  const bool printers_changed = !loop.reported_printers || *loop.reported_printers != fingerprint;
  if (now - loop.last_report < REPORT_PERIOD && !printers_changed) return;
  _client->heartbeat();
  _client->report_printers(printers);
  if (printers_changed) {
    if (printers.empty()) {
      log.info("Connected to Marrowfen; waiting for local printer discovery.");
    } else {
      log.info("Connected to Marrowfen; discovered %d local printer(s): %s", printers.size(),
               discovery::printer_summary(printers));
    }
    loop.reported_printers = std::move(fingerprint);
    loop.last_activity_log = now;
  } else if (now - loop.last_activity_log >= ACTIVITY_LOG_PERIOD) {
    log.info("Agent is running; connected to Marrowfen with %d local printer(s).", printers.size());
    loop.last_activity_log = now;
  } else {
    log.debug("Heartbeat sent; %d local printer(s) available.", printers.size());
  }
  loop.last_report = now;
}

bool AgentRunner::_await_discovery_once(Loop& loop, const std::vector<discovery::Printer>& printers) {
  // Jobs queued before the start would otherwise meet an empty printer table.
  // Until discovery's first answer the first job is not asked for: a pass of
  // its own then reports the printers and lists them afresh. The first job
  // goes at once when its printer is listed; otherwise it waits for that
  // printer as long as the other printer services of the site, answering the
  // same request a moment apart, may take, and goes with the printers listed
  // then. Every later job has the listing taken before its own long poll.
  if (loop.first_job_asked || _discovery_start_wait <= 0) return false;
  const auto any_printer = [](const std::vector<discovery::Printer>& listed) { return !listed.empty(); };
  if (!std::exchange(loop.first_answers_awaited, true) && printers.empty()) {
    _await_first_answers(loop, any_printer);
    return true;
  }
  loop.first_job_asked = true;
  const std::optional<PrintJob> job = job_from_answer(_client->next_job());
  if (!job) {
    // The end of a pass that brought no job, as for any other such pass.
    _note_completed(loop);
    _clock->wait(_stop, _interval);
    return true;
  }
  const std::string& requested_key = job->printer.external_key;
  const auto its_printer = [&](const std::vector<discovery::Printer>& listed) {
    if (requested_key.empty()) return !listed.empty();
    return std::any_of(listed.begin(), listed.end(),
                       [&](const discovery::Printer& p) { return p.external_key == requested_key; });
  };
  // A job that cannot be routed goes at once too: its road says so.
  if (job->unroutable_printer || its_printer(printers)) {
    _execute(*job, printers);
    return true;
  }
  _await_first_answers(loop, its_printer);
  _execute(*job, _discovery->printers());
  return true;
}

bool AgentRunner::_fetch_and_run_job(const std::vector<discovery::Printer>& printers) {
  const std::optional<PrintJob> job = job_from_answer(_client->next_job());
  if (!job) return false;
  _execute(*job, printers);
  return true;
}

void AgentRunner::_execute(const PrintJob& job, const std::vector<discovery::Printer>& printers) {
  if (_events.progress) _events.progress(JOB_BOUND);
  if (_events.job_received) _events.job_received(job, printers);
  execute_job(*_client, _reports, job, printers, _stop.token(), _printer_timeout);
}

bool AgentRunner::_ride_out(Loop& loop, const http::RequestFailure& failure) {
  auto& log = log::program_logger();
  if (!is_retryable_server_error(failure)) {
    log.error("Marrowfen request failed and cannot be retried: %s", failure);
    if (_events.request_failed) _events.request_failed(failure, true);
    return false;
  }
  log.warning("Marrowfen is temporarily unavailable: %s. Retrying in %d second(s).", failure, loop.reconnect_delay);
  if (_events.request_failed) _events.request_failed(failure, false);
  if (!loop.disconnected && _events.outage_began) _events.outage_began();
  loop.disconnected = true;
  _clock->wait(_stop, loop.reconnect_delay);
  loop.reconnect_delay = std::min(loop.reconnect_delay * 2, static_cast<int>(MAX_RECONNECT_DELAY));
  return true;
}

void AgentRunner::_note_completed(Loop& loop) {
  if (!loop.disconnected) return;
  log::program_logger().info("Connection to Marrowfen restored.");
  if (_events.connection_restored) _events.connection_restored();
  loop.disconnected = false;
  loop.reconnect_delay = FIRST_RECONNECT_DELAY;
}

void AgentRunner::_final_steps() {
  _reports.log_unreported();
  log::program_logger().info("Stopping Marrowfen Connect.");
  _discovery->stop();
}

void AgentRunner::_await_first_answers(Loop& loop,
                                       const std::function<bool(const std::vector<discovery::Printer>&)>& enough) {
  if (_discovery_start_wait <= 0) return;
  // The sender broadcasts within its wait for the listener or never.
  const double latest = loop.discovery_started + discovery::SENDER_READY_WAIT + _discovery_start_wait;
  while (true) {
    const double now = _steady_clock->now();
    if (!loop.first_request_seen && _discovery->first_request_sent()) loop.first_request_seen = now;
    const std::optional<double>& request_seen = loop.first_request_seen;
    double deadline = request_seen ? std::min(*request_seen + _discovery_start_wait, latest) : latest;
    const std::vector<discovery::Printer> printers = _discovery->printers();
    if (enough(printers)) return;
    // A printer has answered: the others of the site answer the same request
    // a moment apart.
    if (!printers.empty()) deadline = std::min(deadline, request_seen.value_or(now) + DISCOVERY_SETTLE_WAIT);
    if (now >= deadline) return;
    if (_steady_clock->wait(_stop, std::min(DISCOVERY_POLL_STEP, deadline - now))) return;
  }
}

}  // namespace marrowfen::client
