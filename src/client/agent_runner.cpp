#include "client/agent_runner.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "client/job_execution.h"
#include "discovery/printer_report.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/log/logging.h"
#include "platform/sync/interrupt.h"

namespace marrowfen::client {

namespace {

constexpr double REPORT_PERIOD = 10.0;
constexpr double ACTIVITY_LOG_PERIOD = 60.0;
constexpr int FIRST_RECONNECT_DELAY = 1;
// How often the start's wait for discovery looks at the printer table.
constexpr double DISCOVERY_POLL_STEP = 0.05;

log::Logger& logger() { return log::get_logger(log::LOGGER_NAME); }

// What identifies a printer list for the service: its API form, which leaves
// out last_seen, so a printer that merely answers again changes nothing.
using Fingerprint = Json;

Fingerprint fingerprint_of(const std::vector<discovery::Printer>& printers) { return discovery::api_list(printers); }

// The job's id as shown in log lines.
std::string id_text(const PrintJob& job) { return json::as_text(json::member(job, "id")); }

// The service could not be reached, or answered that it cannot take requests
// now: a final status that met this is kept and sent again. Any other answer
// means the service heard it and decided.
bool is_outage(const http::RequestFailure& failure) {
  switch (failure.kind()) {
    case http::FailureKind::TransportFailure:
    case http::FailureKind::ConnectTimedOut:
    case http::FailureKind::ResponseTimedOut:
      return true;
    case http::FailureKind::StatusFailure: {
      const int code = failure.status_code().value_or(0);
      return code == 429 || code >= 500;
    }
    case http::FailureKind::BodyNotJson:
    case http::FailureKind::OtherRequestFailure:
      return false;
  }
  return false;
}

bool is_unauthorized(const http::RequestFailure& failure) {
  return failure.kind() == http::FailureKind::StatusFailure && failure.status_code() == 401;
}

}  // namespace

bool is_retryable_server_error(const std::exception& failure) {
  const auto* request_failure = dynamic_cast<const http::RequestFailure*>(&failure);
  if (!request_failure) return false;
  switch (request_failure->kind()) {
    case http::FailureKind::TransportFailure:
    case http::FailureKind::ConnectTimedOut:
    case http::FailureKind::ResponseTimedOut:
      return true;
    case http::FailureKind::StatusFailure: {
      int code = request_failure->status_code().value_or(0);
      return code == 404 || code == 429 || code >= 500;
    }
    case http::FailureKind::BodyNotJson:
    case http::FailureKind::OtherRequestFailure:
      return false;
  }
  return false;
}

AgentRunner::AgentRunner(std::shared_ptr<MarrowfenClient> client,
                         std::shared_ptr<discovery::PrinterDiscovery> discovery, double interval,
                         std::shared_ptr<Clock> clock, double discovery_start_wait, http::Timeout printer_timeout)
    : _client(std::move(client)),
      _discovery(std::move(discovery)),
      _interval(interval),
      _clock(clock ? std::move(clock) : system_clock()),
      _discovery_start_wait(discovery_start_wait),
      _printer_timeout(printer_timeout) {}

void AgentRunner::stop() { _stop.set(); }

void AgentRunner::run_forever() {
  auto& log = logger();
  log.info("Starting local Marrowfen printer discovery.");
  _discovery->start();
  const double discovery_started = _clock->now();

  auto final_steps = [&] {
    if (_pending_report) {
      log.error("The outcome of print job %s (%s) could not be reported to Marrowfen.",
                _pending_report->shown_id, _pending_report->status);
    }
    log.info("Stopping Marrowfen Connect.");
    _discovery->stop();
  };

  try {
    double last_report = 0;
    double last_activity_log = 0;
    std::optional<Fingerprint> reported_printers;
    int reconnect_delay = FIRST_RECONNECT_DELAY;
    bool disconnected = false;
    bool first_answers_awaited = false;

    while (!_stop.is_set()) {
      const double now = _clock->now();
      const std::vector<discovery::Printer> printers = _discovery->printers();
      Fingerprint fingerprint = fingerprint_of(printers);
      bool next_pass_at_once = false;

      try {
        _send_pending_report();
        const bool printers_changed = !reported_printers || *reported_printers != fingerprint;
        if (now - last_report >= REPORT_PERIOD || printers_changed) {
          _client->heartbeat();
          _client->report_printers(printers);
          if (printers_changed) {
            if (printers.empty()) {
              log.info("Connected to Marrowfen; waiting for local printer discovery.");
            } else {
              log.info("Connected to Marrowfen; discovered %d local printer(s): %s", printers.size(),
                       discovery::printer_summary(printers));
            }
            reported_printers = std::move(fingerprint);
            last_activity_log = now;
          } else if (now - last_activity_log >= ACTIVITY_LOG_PERIOD) {
            log.info("Agent is running; connected to Marrowfen with %d local printer(s).", printers.size());
            last_activity_log = now;
          } else {
            log.debug("Heartbeat sent; %d local printer(s) available.", printers.size());
          }
          last_report = now;
        }

        // Jobs already queued would otherwise meet an empty printer table: the
        // first job is asked for only once discovery has had its first
        // answers, in a pass of its own that lists the printers afresh.
        if (!first_answers_awaited) {
          first_answers_awaited = true;
          if (printers.empty()) {
            _await_first_answers(discovery_started);
            next_pass_at_once = true;
          }
        }

        std::optional<Json> job = next_pass_at_once ? std::nullopt : _client->next_job();
        if (job && json::is_set(*job)) {
          next_pass_at_once = true;
          if (!job->is_object()) throw ValueError("Print job is not a JSON object: " + json::as_text(*job));
          const Json& filename = json::member(*job, "filename");
          const Json& copies = json::member(*job, "copies");
          log.info("Received print job %s: %s, %s copy/copies.", id_text(*job),
                   json::is_set(filename) ? json::as_text(filename) : std::string("unnamed file"),
                   json::is_set(copies) ? json::as_text(copies) : std::string("1"));
          _run_job(*job, printers);
        }
      } catch (const http::RequestFailure& failure) {
        if (!is_retryable_server_error(failure)) {
          log.error("Marrowfen request failed and cannot be retried: %s", failure);
          throw;
        }
        log.warning("Marrowfen is temporarily unavailable: %s. Retrying in %d second(s).", failure,
                    reconnect_delay);
        disconnected = true;
        _clock->wait(_stop, reconnect_delay);
        reconnect_delay = std::min(reconnect_delay * 2, static_cast<int>(MAX_RECONNECT_DELAY));
        continue;
      }

      if (disconnected) {
        log.info("Connection to Marrowfen restored.");
        disconnected = false;
        reconnect_delay = FIRST_RECONNECT_DELAY;
      }
      if (!next_pass_at_once) _clock->wait(_stop, _interval);
    }
  } catch (...) {
    final_steps();
    throw;
  }
  final_steps();
}

void AgentRunner::_await_first_answers(double started) {
  if (_discovery_start_wait <= 0) return;
  // The sender broadcasts within its wait for the listener or never.
  const double latest = started + discovery::SENDER_READY_WAIT + _discovery_start_wait;
  std::optional<double> request_seen;
  while (_discovery->printers().empty()) {
    const double now = _clock->now();
    if (!request_seen && _discovery->first_request_sent()) request_seen = now;
    const double deadline = request_seen ? std::min(*request_seen + _discovery_start_wait, latest) : latest;
    if (now >= deadline) return;
    if (_clock->wait(_stop, std::min(DISCOVERY_POLL_STEP, deadline - now))) return;
  }
}

void AgentRunner::_report_final_status(const PendingReport& report) {
  try {
    _client->status(report.job_id, report.status, report.detail);
  } catch (const http::RequestFailure& failure) {
    if (is_outage(failure)) {
      _pending_report = report;
      logger().warning(
          "Could not report the outcome of print job %s to Marrowfen; it will be sent again when the connection "
          "is back.",
          report.shown_id);
    }
    throw;
  }
  if (report.owes_finished_line) log_job_finished(report.shown_id, report.status, report.detail);
}

void AgentRunner::_send_pending_report() {
  if (!_pending_report) return;
  const PendingReport& report = *_pending_report;
  try {
    _client->status(report.job_id, report.status, report.detail);
  } catch (const http::RequestFailure& failure) {
    // Still unreachable: the pass meets the outage like any other call. A 401
    // ends the run as it does for any call, and the outcome is still owed.
    if (is_outage(failure) || is_unauthorized(failure)) throw;
    logger().warning("Marrowfen did not take the outcome of print job %s (%s): %s. It will not be sent again.",
                     report.shown_id, report.status, failure);
    _pending_report.reset();
    return;
  }
  if (report.owes_finished_line) log_job_finished(report.shown_id, report.status, report.detail);
  _pending_report.reset();
}

void AgentRunner::_run_job(const PrintJob& job, const std::vector<discovery::Printer>& printers) {
  const JobRecord record = read_job(job);
  const JobOutcome outcome = execute_job(*_client, record, printers, _printer_timeout);
  _report_final_status(
      {record.path_id.get(), record.shown_id, outcome.status, outcome.detail, outcome.owes_finished_line});
}

}  // namespace marrowfen::client
