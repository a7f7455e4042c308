#include "client/agent_session.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "client/marrowfen_client.h"
#include "client/owed_outcomes.h"
#include "client/test_label.h"

namespace marrowfen::client {

void AgentRelay::status_changed(const AgentStatus& status) {
  std::lock_guard lock(_mutex);
  if (_listener != nullptr) _listener->status_changed(status);
}

void AgentRelay::job_finished(JobStatus status, const std::string& detail) {
  std::lock_guard lock(_mutex);
  if (_listener != nullptr) _listener->job_finished(status, detail);
}

void AgentRelay::job_received(const JobEntry& entry) {
  std::lock_guard lock(_mutex);
  if (_listener != nullptr) _listener->job_received(entry);
}

void AgentRelay::request_failed(FailureReason reason, bool ends) {
  std::lock_guard lock(_mutex);
  if (_listener != nullptr) _listener->request_failed(reason, ends);
}

void AgentRelay::close() {
  std::lock_guard lock(_mutex);
  _listener = nullptr;
}

namespace {

// The detail of a job whose final status never came.
constexpr const char* OUTCOME_NOT_SEEN =
    "Marrowfen Connect did not learn how this job ended; the activity log under Details tells what happened.";

}  // namespace

AgentSession::AgentSession(AgentOptions options, std::shared_ptr<Clock> clock)
    : _options(std::move(options)), _clock(clock ? std::move(clock) : system_clock()) {}

AgentSession::~AgentSession() { let_go(); }

std::optional<config::AgentConfig> AgentSession::stored_config() {
  try {
    config::AgentConfig stored = config::AgentConfig::load();
    (void)stored.token();
    return stored;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool AgentSession::take_config(const config::AgentConfig& config) {
  _config = config;
  return _set_state(AgentState::running);
}

bool AgentSession::start_agent(AgentListener& listener) {
  let_go();
  if (!_config) return false;
  _ending_reason.reset();
  _outage_reason.reset();
  auto relay = std::make_shared<AgentRelay>(listener);
  AgentOptions options = _options;
  // One journal for all the agents of one configuration, so that an agent
  // started anew while the one before is still finishing shares it.
  if (!_options.journal && (!_journal || _journal_key != _config->credential_key())) {
    _journal = open_agent_journal(*_config, _options.journal_dir);
    _journal_key = _config->credential_key();
  }
  if (!options.journal) options.journal = _journal;
  options.on_change = [relay](const AgentStatus& status) { relay->status_changed(status); };
  options.on_job_finished = [relay](JobStatus status, const std::string& detail) {
    relay->job_finished(status, detail);
  };
  options.runner_events.job_received = [relay, clock = _clock](const PrintJob& job,
                                                                const std::vector<discovery::Printer>& printers) {
    relay->job_received(received_job_entry(job, printers, clock->now()));
  };
  options.runner_events.request_failed = [relay](const http::RequestFailure& failure, bool ends) {
    relay->request_failed(client::failure_reason(failure), ends);
  };
  _agent = start_agent_thread(*_config, std::move(options));
  if (!_agent) {
    // The token went missing between reading or storing it and now: to the
    // user this is an agent that stopped at once.
    relay->close();
    _set_state(AgentState::failed);
    return false;
  }
  _relay = std::move(relay);
  return true;
}

bool AgentSession::note(const AgentStatus& status) {
  if (!_config || !_agent || _state == AgentState::failed) return false;
  switch (status.state) {
    case AgentState::running:
      _outage_reason.reset();
      return _set_state(status.state);
    case AgentState::reconnecting:
      return _set_state(status.state);
    case AgentState::failed:
      _close_open_job();
      return _set_state(AgentState::failed, status.failure);
    case AgentState::ready:
    case AgentState::stopped:
      // Not yet running, or ended by this session's own stop.
      break;
  }
  return false;
}

void AgentSession::note_job_received(JobEntry entry) {
  if (!_agent) return;
  _close_open_job();
  _open_job = _jobs.add(std::move(entry));
}

void AgentSession::note_job_finished(JobStatus status, const std::string& detail) {
  if (!_agent) return;
  if (!_open_job) {
    JobEntry entry;
    entry.time = _clock->now();
    _open_job = _jobs.add(std::move(entry));
  }
  _jobs.finish(*_open_job, status, detail);
  _open_job.reset();
}

bool AgentSession::note_request_failure(FailureReason reason, bool ends) {
  if (!_agent || _state == AgentState::failed) return false;
  const std::optional<FailureReason> before = failure_reason();
  if (ends) _ending_reason = reason;
  else _outage_reason = reason;
  return failure_reason() != before;
}

std::optional<FailureReason> AgentSession::failure_reason() const {
  switch (_state) {
    case AgentState::failed:
      return _ending_reason.value_or(FailureReason::other);
    case AgentState::reconnecting:
      return _outage_reason;
    case AgentState::ready:
    case AgentState::running:
    case AgentState::stopped:
      break;
  }
  return std::nullopt;
}

std::uint64_t AgentSession::begin_test_label(const discovery::Printer& printer) {
  JobEntry entry;
  entry.time = _clock->now();
  entry.file_name = TEST_LABEL_FILE_NAME;
  entry.printer = printer.name;
  entry.copies = "1";
  entry.test_label = true;
  return _jobs.add(std::move(entry));
}

bool AgentSession::finish_test_label(std::uint64_t number, const SubmissionOutcome& outcome) {
  return _jobs.finish(number, outcome.status, outcome.detail);
}

void AgentSession::_close_open_job() {
  if (!_open_job) return;
  _jobs.finish(*_open_job, JobStatus::unknown, OUTCOME_NOT_SEEN);
  _open_job.reset();
}

void AgentSession::stop() {
  if (_agent) _agent->stop();
}

void AgentSession::stop_for_exit(double seconds) {
  _test_label_stop.request_stop();
  if (!_agent) return;
  // The stop cuts the request in flight short, and a submission the printer
  // has not answered is reported `unknown` within the report's own few seconds.
  _agent->stop();
  _agent->join(seconds);
}

void AgentSession::let_go() {
  if (_relay) _relay->close();
  _relay.reset();
  // Its job's outcome, if one is under way, reaches nobody now.
  _close_open_job();
  stop();
  _agent.reset();
}

void AgentSession::set_aside(double seconds) {
  if (!_config) return;
  const std::shared_ptr<AgentControl> agent = _agent;
  let_go();
  if (agent) agent->join(seconds);
  _config.reset();
  _set_state(AgentState::stopped);
}

std::optional<std::string> AgentSession::sign_out(double seconds) {
  if (!_config) return std::nullopt;
  // A test label under way ends with the account it was printed under.
  _test_label_stop.request_stop();
  _test_label_stop = StopSource();
  // The agent ends before its token is revoked, so that the service still
  // takes the report of a job the stop cut short; let go of first, it tells
  // its listener nothing more on its way out.
  const std::shared_ptr<AgentControl> agent = _agent;
  let_go();
  if (agent) agent->join(seconds);
  // Its journal goes with it, once what it owes the service had a last try;
  // one that no agent of this process opened is opened for that.
  std::shared_ptr<journal::JobJournal> journal = agent ? agent->journal() : _journal;
  if (!journal) journal = _options.journal ? _options.journal : open_agent_journal(*_config, _options.journal_dir);
  report_owed_and_discard(*journal, *_config);
  _journal.reset();
  try {
    MarrowfenClient(*_config).revoke();
  } catch (const std::runtime_error&) {
    // The token is gone or the service did not take the logout: signing out
    // locally goes on regardless.
  }
  std::optional<std::string> failure;
  try {
    _config->clear();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  _config.reset();
  _jobs.clear();
  _set_state(AgentState::stopped);
  return failure;
}

std::shared_ptr<discovery::PrinterDiscovery> AgentSession::discovery() const {
  return _agent ? _agent->discovery() : nullptr;
}

std::vector<discovery::Printer> AgentSession::printers() const {
  if (!_agent) return {};
  return _agent->discovery()->printers();
}

bool AgentSession::_set_state(AgentState state, std::string failure) {
  _failure = std::move(failure);
  if (state == _state) return false;
  _state = state;
  return true;
}

}  // namespace marrowfen::client
